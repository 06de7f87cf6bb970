#pragma once

// The modal "Add Server" dialog: a server's name or address and its two
// ports, typed in by hand. It only collects and checks the input; the caller
// resolves the name and adds the server after OK.
//   CAddIpAddrDlg dialog(this);
//   dialog.m_portEdit->setText(QString::number(9200));
//   if (dialog.exec() == QDialog::Accepted) add(dialog.m_ipAddrEdit->text(), dialog.port(), dialog.sslPort());

#include "ui_addipaddrdlg.h"

#include <QDialog>
#include <QString>

class CAddIpAddrDlg : public QDialog, public Ui::AddIpAddrDlg
{
    Q_OBJECT

public:
    explicit CAddIpAddrDlg(QWidget *parent = nullptr, Qt::WindowFlags flags = {});

    // The field as a decimal number; 0 when it is empty or no number.
    int port() const;
    int sslPort() const;

public Q_SLOTS:
    // OK needs an address and at least one non-zero port; the argument is
    // not used. Not run by the constructor, so a fresh dialog has OK enabled.
    void onTextChanged(const QString &text);
};
