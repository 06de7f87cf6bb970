#pragma once

// The tree of IP ranges of the options dialog: one checkable CRangesTreeItem
// per range, edited in place through a CIpRangeDelegate.

#include <QTreeWidget>

class CRangesTreeItem;

class CRangesTreeWidget : public QTreeWidget
{
    Q_OBJECT

public:
    explicit CRangesTreeWidget(QWidget *parent = nullptr);

    // The range row of a model index of this tree; null for any other.
    CRangesTreeItem *rangeItem(const QModelIndex &index) const;

public Q_SLOTS:
    // A checked row 0.0.0.0 - 0.0.0.0, current and open for editing.
    void add();
    void remove();
    // The current row's range from its text.
    void setCurrentItemRange();
};
