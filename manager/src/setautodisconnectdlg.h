#pragma once

// The Auto-Disconnect settings of all ports of one server, up to 20 rows:
// the switch, the minutes and the prolongation of each port.
//   SetAutoDisconnectDlg dialog(ports, address, window);
//   dialog.getValues();
//   for (uint port : portsInUse) if (!dialog.isPortChecked(port)) dialog.setPortEnabled(port, false);
//   if (dialog.exec() == QDialog::Accepted && !dialog.setValues()) ... // warn

#include <QDialog>
#include <QHostAddress>

class QCheckBox;
class QLayout;
class QSpinBox;

namespace Ui {
class SetAutoDisconnectDlg;
}

// Takes every spacer out of the layout and deletes it; other items stay.
void removeSpacerItems(QLayout *layout);

class SetAutoDisconnectDlg : public QDialog
{
    Q_OBJECT

public:
    SetAutoDisconnectDlg(uint portCount, const QHostAddress &server, QWidget *parent);
    ~SetAutoDisconnectDlg() override;

    // The rows from the stored settings; nothing for a null address.
    void getValues();
    // Stores every row (greyed ones included) and the masks; the stored
    // bits of ports 21 and above stay, and so do their timeouts. False when
    // the change is not stored. Nothing for a null address.
    [[nodiscard]] bool setValues();

    // Ports 1 to 20; false for any other.
    bool isPortChecked(unsigned port) const;
    void setPortEnabled(unsigned port, bool enabled);

    QCheckBox *portBox(unsigned port) const;
    QSpinBox *timeoutBox(unsigned port) const;
    QCheckBox *prolongationBox(unsigned port) const;

public Q_SLOTS:
    // A row's minutes changed: offer prolongation by the popup time.
    void timeoutHasChanged(int i);

private:
    template <class T>
    T *rowWidget(const char *prefix, unsigned port) const;

    Ui::SetAutoDisconnectDlg *m_ui;
    int m_portCount;
    QHostAddress m_server;
    int m_popupSeconds;
};
