#pragma once

// The placement rules of the main window: where a dialog goes when it is
// centred over the window, and whether a stored window position is used.
// Coordinates are QRect's, with inclusive right and bottom.
//   dialog->move(centeredPosition(window->frameGeometry(), dialog->frameGeometry(), screen->geometry()));

#include <QPoint>
#include <QRect>

// The dialog's centre on the window's, pushed back onto the screen where it
// would leave it on the left or top, else on the right or bottom.
QPoint centeredPosition(const QRect &window, const QRect &widget, const QRect &screen);

// A stored position is used only when it lies on the screen, edges included.
bool isUsableWindowPosition(const QPoint &position, const QRect &screen);
