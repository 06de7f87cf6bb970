/*
 * Keeps each edited row's addresses in step with its text: the delegate signals a finished edit,
 * the current row then parses its text, and add() opens a new row in that same editor.
 */
#include "crangestreewidget.h"

#include "addresslists.h"
#include "ciprangedelegate.h"
#include "crangestreeitem.h"

CRangesTreeWidget::CRangesTreeWidget(QWidget *parent)
    : QTreeWidget(parent)
{
    auto *delegate = new CIpRangeDelegate(this);
    connect(delegate, &CIpRangeDelegate::dataHasBeenSet, this, &CRangesTreeWidget::setCurrentItemRange);
    setItemDelegate(delegate);
    setEditTriggers(QAbstractItemView::CurrentChanged | QAbstractItemView::DoubleClicked
                    | QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed);
}

CRangesTreeItem *CRangesTreeWidget::rangeItem(const QModelIndex &index) const
{
    return dynamic_cast<CRangesTreeItem *>(itemFromIndex(index));
}

void CRangesTreeWidget::add()
{
    const QHostAddress any(QHostAddress::Any);
    CRangesTreeItem *item = newRangeItem(this, {any, any}, true);
    setCurrentItem(item);
    editItem(item, 0);
}

void CRangesTreeWidget::remove()
{
    const QList<QTreeWidgetItem *> selected = selectedItems();
    // selectedItems() returned a list of its own, so rows leaving the tree as they are deleted do
    // not disturb the loop.
    qDeleteAll(selected);
}

void CRangesTreeWidget::setCurrentItemRange()
{
    if (auto *item = dynamic_cast<CRangesTreeItem *>(currentItem()))
        item->setRangeFromText(item->text(0));
}
