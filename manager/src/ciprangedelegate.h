#pragma once

// The editor of a range row: a masked line edit with a CIpRangeValidator.
// Committing sets the text and the range of the row it was opened on.

#include <QStyledItemDelegate>

class CIpRangeDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                          const QModelIndex &index) const override;
    void setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const override;

Q_SIGNALS:
    void dataHasBeenSet();
};
