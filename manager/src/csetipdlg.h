#pragma once

// The modal "Set IP Address" dialog: a new IPv4 address, prefix length and
// router for a server that still has a link-local address. The set-IP flow
// fills it from the server's SNMP values, runs it and reads it on OK.
//   CSetIpDlg dialog(this);
//   dialog.setIpAddress(address); dialog.setPrefixLength(20); dialog.enableOKButton();
//   if (dialog.exec() == QDialog::Accepted) send(dialog.ipAddress(), dialog.netmask(), dialog.gateway());

#include "ui_setipdlg.h"

#include <QDialog>
#include <QHostAddress>
#include <QString>
#include <QWidget>

#include <optional>

// The default prefix length by the first octet: 8 below 128, 16 up to 191,
// 24 up to 223, else 8 (also for an address that is no IPv4 address).
uint classfulPrefixLength(const QHostAddress &address);

class CSetIpDlg : public QDialog, public Ui::SetIpDlg
{
    Q_OBJECT

public:
    struct Choice
    {
        QHostAddress address;
        QHostAddress netmask;
        QHostAddress gateway;
    };
    // Filled from the server at address, run modally; what the user chose on
    // OK, nothing on Cancel or when the dialog went with its parent.
    static std::optional<Choice> ask(QWidget *parent, const QHostAddress &address);

    explicit CSetIpDlg(QWidget *parent = nullptr, Qt::WindowFlags flags = {});

    // An address without an IPv4 form leaves the field empty.
    void setIpAddress(const QHostAddress &address);
    // Null unless all four octets are given.
    QHostAddress ipAddress() const;
    void setGateway(const QHostAddress &address);
    QHostAddress gateway() const;
    void setPrefixLength(uint prefixLength);
    // 0 when the field is empty or no number.
    int prefixLength() const;
    // Null for a prefix length above 32.
    QHostAddress netmask() const;
    // The fields from what the server reports over SNMP (its address, else
    // the one given), the address selected, sized for a modal run. Blocks
    // for the SNMP time-out and one retry at most, under a wait cursor.
    void fillFromServer(const QHostAddress &address);

public Q_SLOTS:
    // Each change of the address resets the prefix length to its classful
    // default; the argument is not used, the field is read again.
    void setGenericPrefixLen(const QString &ipStr);
    // OK needs a non-zero IPv4 address and a non-zero netmask; the arguments
    // are not used.
    void enableOKButton(const QString &str);
    void enableOKButton();
};
