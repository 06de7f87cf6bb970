#pragma once

// A row of the IP-range tree: its range as addresses beside the text
// "start - end" that the user sees and edits.

#include <QHostAddress>
#include <QTreeWidgetItem>

class CRangesTreeItem : public QTreeWidgetItem
{
public:
    using QTreeWidgetItem::QTreeWidgetItem;
    ~CRangesTreeItem() override;

    // The halves of the text at "-"; a half that does not parse gives a null
    // address. The text may be the editor's fixed-width one.
    void setRangeFromText(const QString &text);

    QHostAddress start;
    QHostAddress end;
};
