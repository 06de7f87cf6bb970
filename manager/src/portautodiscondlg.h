#pragma once

// The Auto-Disconnect settings of one port; whoever opens it sets and reads
// the form's portCB, prolongCB and timeoutSB. The prolongation box follows
// the minutes by the popup time read when the dialog is built.
//   PortAutoDisconDlg dialog(3, window);
//   dialog.ui()->timeoutSB->setValue(5);

#include <QDialog>

namespace Ui {
class PortAutoDisconDlg;
}

class PortAutoDisconDlg : public QDialog
{
    Q_OBJECT

public:
    PortAutoDisconDlg(uint port, QWidget *parent);
    ~PortAutoDisconDlg() override;

    Ui::PortAutoDisconDlg *ui() const { return m_ui; }

private:
    Ui::PortAutoDisconDlg *m_ui;
};
