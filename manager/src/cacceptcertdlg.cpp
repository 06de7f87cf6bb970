/*
 * Fills the warning dialog once, in its constructor: the errors go into one view, the certificate
 * text and its two fingerprints into another, then both views return to the top and Accept is
 * enabled or not. The user's answer is the dialog's result; nothing here stores the certificate.
 */
#include "cacceptcertdlg.h"

#include "ui_acceptcertdlg.h"

#include <core/net/certificates.h>

#include <QCryptographicHash>
#include <QTextCursor>

namespace {

// A null certificate has no DER bytes, and the digest of no bytes is not
// empty: its fingerprint text must be.
QString certificateFingerprint(const QSslCertificate &certificate, QCryptographicHash::Algorithm algorithm)
{
    if (certificate.isNull())
        return QString();
    return QString::fromLatin1(fingerprintText(certificate.digest(algorithm)));
}

void showTop(QPlainTextEdit *view)
{
    view->moveCursor(QTextCursor::Start);
    view->ensureCursorVisible();
}

void showTop(QTextEdit *view)
{
    view->moveCursor(QTextCursor::Start);
    view->ensureCursorVisible();
}

} // namespace

CAcceptCertDlg::CAcceptCertDlg(const QString &serverName, const QList<QSslError> &errors,
                               const QSslCertificate &certificate, QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::AcceptCertDlg)
{
    ui->setupUi(this);
    setWindowTitle(tr("Security Warning"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    // The name comes from the server or from DNS: no markup of its own.
    ui->errorTE->appendHtml(QStringLiteral("<b>") + tr("%1 uses an invalid certificate.").arg(serverName.toHtmlEscaped())
                            + QStringLiteral("</b>"));
    for (const QSslError &error : errors) {
        // UnspecifiedError names no cause, so a fixed text replaces Qt's. Each error gets its own
        // paragraph.
        if (error.error() == QSslError::UnspecifiedError)
            ui->errorTE->appendPlainText(tr("Untrusted certificate"));
        else
            ui->errorTE->appendPlainText(error.errorString() + QLatin1Char('.'));
    }

    QString text = certificate.toText();
    // If the text opens with this heading, its 12 characters are cut, so that it does not appear
    // twice below the bold one; a text without it stays whole.
    const QString heading = QStringLiteral("Certificate:");
    if (text.startsWith(heading))
        text.remove(0, heading.size());
    ui->certTE->append(QStringLiteral("<b>Certificate:</b>"));
    // Inserted as plain text, so that markup in a certificate's fields shows as characters instead
    // of being rendered.
    ui->certTE->insertPlainText(text);

    const QString sha256 = certificateFingerprint(certificate, QCryptographicHash::Sha256);
    const QString sha1 = certificateFingerprint(certificate, QCryptographicHash::Sha1);
    ui->certTE->append(QStringLiteral("<b>Fingerprints:</b>"));
    ui->certTE->append(QStringLiteral("<table>"
                                      "<tr><th align=\"left\">SHA-256</th><td width=\"20\"></td><td>%1</td></tr>"
                                      "<tr><th align=\"left\">SHA-1</th><td width=\"20\"></td><td>%2</td></tr>"
                                      "</table>")
                           .arg(sha256, sha1));

    // Comes after all appending, which can leave the views scrolled to their end.
    showTop(ui->errorTE);
    showTop(ui->certTE);

    ui->acceptButton->setText(tr("Accept"));
    // Checked once, when the dialog is built. The listed errors do not count here: an untrusted
    // but current certificate can be accepted.
    ui->acceptButton->setEnabled(isCertificateCurrentlyValid(certificate));
    ui->declineButton->setText(tr("Decline"));
}

CAcceptCertDlg::~CAcceptCertDlg()
{
    delete ui;
}
