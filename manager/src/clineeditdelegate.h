#pragma once

// Renaming a row of the device list in place: a plain line edit for one
// column only, with a length limit, that reports when editing starts and
// ends, so that the main window can hold its refresh meanwhile.
//   view->setItemDelegate(new CLineEditDelegate(0, 255, view));

#include <QAbstractItemDelegate>
#include <QStyledItemDelegate>

#include <cstdint>

class CLineEditDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    CLineEditDelegate(int column, int maxLength, QObject *parent = nullptr);

    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                          const QModelIndex &index) const override;
    void setEditorData(QWidget *editor, const QModelIndex &index) const override;
    void setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const override;

Q_SIGNALS:
    void editingStarted();
    void editingFinished();
    void textEdited(QString text);

public Q_SLOTS:
    void editorClosed(QWidget *editor, QAbstractItemDelegate::EndEditHint hint);

private:
    int m_maxLength;
    uint8_t m_column;
};
