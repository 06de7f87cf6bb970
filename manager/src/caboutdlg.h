#pragma once

// The about box: the program's name, version and mode, the copyright with
// the build year, and the support and company contacts.
//   CAboutDlg dialog(window->isVisible() ? window : nullptr);
//   dialog.exec();

#include <QDialog>
#include <QString>

namespace Ui {
class CAboutDlg;
}

class CAboutDlg : public QDialog
{
public:
    explicit CAboutDlg(QWidget *parent = nullptr, Qt::WindowFlags flags = {});
    ~CAboutDlg() override;

    // "admin mode" or "user mode".
    static QString modeText();

private:
    Ui::CAboutDlg *m_ui;
};
