#pragma once

// The port keys of all ports of one server, up to 20 rows; the caller reads
// and stores them and sets the title and description of the variant.
//   SetPortKeysDlg dialog(ports, address, window);
//   dialog.setPortKeys(loadPortKeys(address, scope, format, false));
//   if (dialog.exec() == QDialog::Accepted) (void)storePortKeys(dialog.getPortKeys(), ...);

#include <QByteArray>
#include <QDialog>
#include <QHostAddress>
#include <QList>

class QLineEdit;

namespace Ui {
class SetPortKeysDlg;
}

class SetPortKeysDlg : public QDialog
{
    Q_OBJECT

public:
    SetPortKeysDlg(uint portCount, const QHostAddress &serverAddress, QWidget *parent);
    ~SetPortKeysDlg() override;

    // Key i (from 1) into the edit of port i, up to its first NUL; keys past
    // the twentieth are dropped, edits without a key keep their text.
    void setPortKeys(const QList<QByteArray> &keys);
    // One key per port 1 to the port count, at most 64 bytes each; empty
    // for the ports above 20, which have no row.
    QList<QByteArray> getPortKeys() const;

    QLineEdit *keyEdit(uint port) const;

protected:
    void changeEvent(QEvent *event) override;

private:
    void retranslateRows();

    Ui::SetPortKeysDlg *m_ui;
    quint32 m_portCount;
    QHostAddress m_serverAddress;
};
