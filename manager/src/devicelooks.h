#pragma once

// State texts and status colours of the device list's rows. Texts are
// translated in the context QObject; colours come from the application
// palette, so a changed palette shows at the next update.
//   row->setText(1, usbStateText(state, false));
//   row->setForeground(1, statusBrush(reachable, invalidKey, state, occupied));

#include <QBrush>
#include <QColor>
#include <QString>

class QTreeWidget;

// "Activating", "Activated", "Activated/Stopped", "Deactivated",
// "Available" for states 0 to 7, "<>" for any other; with html the angle
// brackets of that fallback are escaped.
QString usbStateText(int state, bool html);

// "green" for Activated, else the palette's active text colour.
QColor usbStateColor(int state);

// Solid brush of a device row's status column: red for an error, else the
// state's colour; the disabled text colour for a row that is unreachable or
// has an invalid key.
QBrush statusBrush(bool reachable, bool invalidKey, int state, bool error);

// The tree shows a status column: more than one column, and column 1 is
// headed "Status" (the selection-list dialog's lists have none).
bool hasStatusColumn(const QTreeWidget *tree);
