#pragma once

// The Auto-Connect switches of all ports of one server, up to 20 rows.
//   SetAutoConnectDlg dialog(ports, address, window);
//   dialog.getValues();
//   if (dialog.exec() == QDialog::Accepted && !dialog.setValues()) ... // warn

#include <QDialog>
#include <QHostAddress>

class QCheckBox;

namespace Ui {
class SetAutoConnectDlg;
}

class SetAutoConnectDlg : public QDialog
{
    Q_OBJECT

public:
    SetAutoConnectDlg(uint portCount, const QHostAddress &server, QWidget *parent);
    ~SetAutoConnectDlg() override;

    // Ticks the rows from the stored mask; nothing for a null address.
    void getValues();
    // Stores the rows' mask, keeping the stored bits of ports 21 and above;
    // false when the change is not stored. Nothing for a null address.
    [[nodiscard]] bool setValues();

    QCheckBox *portBox(uint port) const;

private:
    Ui::SetAutoConnectDlg *m_ui;
    int m_portCount;
    QHostAddress m_server;
};
