#include "ciprangedelegate.h"

#include "ciprangevalidator.h"
#include "crangestreeitem.h"
#include "crangestreewidget.h"

#include <QLineEdit>

QWidget *CIpRangeDelegate::createEditor(QWidget *parent, const QStyleOptionViewItem &, const QModelIndex &) const
{
    auto *editor = new QLineEdit(parent);
    editor->setInputMask(QStringLiteral("000.000.000.000 - 000.000.000.000"));
    editor->setValidator(new CIpRangeValidator(const_cast<CIpRangeDelegate *>(this)));
    return editor;
}

void CIpRangeDelegate::setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const
{
    auto *lineEdit = qobject_cast<QLineEdit *>(editor);
    if (!lineEdit) {
        QStyledItemDelegate::setModelData(editor, model, index);
        return;
    }
    QString text = lineEdit->text();
    if (const QValidator *validator = lineEdit->validator())
        validator->fixup(text);
    model->setData(index, text, Qt::EditRole);
    // Qt commits an open editor after the current row has moved on: the row
    // to update is the one of the index, not the current one.
    if (auto *tree = qobject_cast<CRangesTreeWidget *>(parent())) {
        if (CRangesTreeItem *item = tree->rangeItem(index))
            item->setRangeFromText(text);
    }
    Q_EMIT const_cast<CIpRangeDelegate *>(this)->dataHasBeenSet();
}
