/*
 * Lets one column be edited in a line edit and tells its owner about the course of the edit. An
 * edit emits editingStarted() when the editor is made, textEdited() if it is committed, and
 * editingFinished() when it closes.
 */
#include "clineeditdelegate.h"

#include <QLineEdit>

CLineEditDelegate::CLineEditDelegate(int column, int maxLength, QObject *parent)
    : QStyledItemDelegate(parent)
    , m_maxLength(maxLength)
    , m_column(static_cast<uint8_t>(column))
{
    // closeEditor comes after a cancel as well as after a commit, so editingFinished() also
    // follows an edit that changed nothing.
    connect(this, &QAbstractItemDelegate::closeEditor, this, &CLineEditDelegate::editorClosed);
}

QWidget *CLineEditDelegate::createEditor(QWidget *parent, const QStyleOptionViewItem & /*option*/,
                                         const QModelIndex &index) const
{
    // Without an editor widget the view opens no edit, which keeps the other columns read-only.
    if (index.column() != m_column)
        return nullptr;
    // The signal is the delegate's, createEditor() is const by Qt's contract.
    Q_EMIT const_cast<CLineEditDelegate *>(this)->editingStarted();
    auto *editor = new QLineEdit(parent);
    editor->setMaxLength(m_maxLength);
    return editor;
}

void CLineEditDelegate::setEditorData(QWidget *editor, const QModelIndex &index) const
{
    if (index.column() != m_column)
        return;
    if (auto *lineEdit = qobject_cast<QLineEdit *>(editor))
        lineEdit->setText(index.data(Qt::DisplayRole).toString());
}

void CLineEditDelegate::setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const
{
    if (index.column() != m_column)
        return;
    auto *lineEdit = qobject_cast<QLineEdit *>(editor);
    if (!lineEdit)
        return;
    const QString text = lineEdit->text();
    model->setData(index, text, Qt::EditRole);
    // Emitted after setData(), so a slot that reads the model finds what the model made of the new
    // text.
    Q_EMIT const_cast<CLineEditDelegate *>(this)->textEdited(text);
}

void CLineEditDelegate::editorClosed(QWidget * /*editor*/, QAbstractItemDelegate::EndEditHint /*hint*/)
{
    Q_EMIT editingFinished();
}
