#pragma once

// A program path: a line edit, a browse button with a file dialog and a
// clear button. editingFinished() comes once an edit ends, whether the path
// was typed, chosen or cleared, but not while the focus only moves on to
// the editor's own buttons.
//   auto *path = new CEditFileWidget(group);
//   path->m_lineEdit->setMaxLength(4096);
//   connect(path, &CEditFileWidget::editingFinished, dialog, &Dialog::commitPath);

#include "ui_editfilewidget.h"

#include <QString>
#include <QWidget>

class CEditFileWidget : public QWidget, public Ui::EditFileWidget
{
    Q_OBJECT

public:
    explicit CEditFileWidget(QWidget *parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~CEditFileWidget() override;

    // Where the file dialog opens; without it, the folder of the path.
    QString startFolder;

Q_SIGNALS:
    void editingFinished();
    void textChanged();

public Q_SLOTS:
    void textHasChanged(const QString &text);
    void chooseFile();
    void deleteFile();
    void editingHasFinished();
};
