#pragma once

// The "Security Warning" question for a server certificate that failed
// verification: the server, the errors, the certificate as text with its
// SHA-256 and SHA-1 fingerprints. Accepted means the user trusts it.
//   CAcceptCertDlg dialog(name, errors, certificate, this);
//   if (dialog.exec() == QDialog::Accepted) trust(certificate);

#include <QDialog>
#include <QList>
#include <QSslCertificate>
#include <QSslError>
#include <QString>

namespace Ui {
class AcceptCertDlg;
}

class CAcceptCertDlg : public QDialog
{
    Q_OBJECT

public:
    // Accept stays disabled for a certificate outside its validity period.
    CAcceptCertDlg(const QString &serverName, const QList<QSslError> &errors, const QSslCertificate &certificate,
                   QWidget *parent = nullptr);
    ~CAcceptCertDlg() override;
    CAcceptCertDlg(const CAcceptCertDlg &) = delete;
    CAcceptCertDlg &operator=(const CAcceptCertDlg &) = delete;

    Ui::AcceptCertDlg *ui;
};
