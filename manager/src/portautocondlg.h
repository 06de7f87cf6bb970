#pragma once

// The Auto-Connect switch of one port; whoever opens it ticks and reads
// the form's portAutoConCB.
//   PortAutoConDlg dialog(3, window);
//   dialog.ui()->portAutoConCB->setChecked(on);

#include <QDialog>

namespace Ui {
class PortAutoConDlg;
}

class PortAutoConDlg : public QDialog
{
    Q_OBJECT

public:
    PortAutoConDlg(uint port, QWidget *parent);
    ~PortAutoConDlg() override;

    Ui::PortAutoConDlg *ui() const { return m_ui; }

private:
    Ui::PortAutoConDlg *m_ui;
};
