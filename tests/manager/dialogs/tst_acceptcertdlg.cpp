/*
 * Checks the certificate warning dialog against certificates that the openssl program makes at the
 * start of the run. initTestCase() fills a temporary directory with keys, a small CA and the
 * certificates; the later cases load them by file name, build the dialog and read its widgets. The
 * fingerprints expected are those that openssl prints, so they do not come from the code under
 * test. The order matters: the cases need the files, and QtTest runs none of them once
 * initTestCase() has failed.
 */
#include <manager/src/cacceptcertdlg.h>

#include "dialogpicture.h"

#include "ui_acceptcertdlg.h"

#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QPushButton>
#include <QTest>
#include <QTimer>

namespace {

// openssl's own time format for -startdate and -enddate.
QString opensslTime(const QDateTime &time)
{
    // Two digits each from year to second, then Z for UTC: a time of 14:07:09 UTC ends in 140709Z.
    // Without toUTC() the Z would stand behind a local time, and the validity would shift by the
    // zone offset.
    return time.toUTC().toString(QStringLiteral("yyMMddHHmmss")) + QLatin1Char('Z');
}

} // namespace

class TestAcceptCertDlg : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Certificates made fresh each run, so "now" lies where each row needs it:
    // a self-signed one valid for a month, and two of a throw-away CA, one
    // expired yesterday, one valid from tomorrow on.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QFile config(file("ca.cnf"));
        QVERIFY(config.open(QIODevice::WriteOnly));
        // The three paths point into the temporary directory, so openssl keeps its records there
        // and not in the working directory. "unique_subject = no" lets two certificates for
        // /CN=server stand in the database, which the two sign() calls below need.
        config.write("[ca]\ndefault_ca = throwaway\n"
                     "[throwaway]\n"
                     "database = " + file("index.txt").toLocal8Bit() + "\n"
                     "new_certs_dir = " + m_dir.path().toLocal8Bit() + "\n"
                     "serial = " + file("serial").toLocal8Bit() + "\n"
                     "default_md = sha256\nunique_subject = no\npolicy = anything\n"
                     "[anything]\ncommonName = supplied\n");
        // Closing writes out what QFile still buffers; openssl reads the file from another
        // process.
        config.close();
        // "openssl ca" reads its database before it signs, so the file has to exist, even if it is
        // empty.
        QFile(file("index.txt")).open(QIODevice::WriteOnly);
        QFile serial(file("serial"));
        QVERIFY(serial.open(QIODevice::WriteOnly));
        // The serial number of the first certificate, in hex. openssl writes the next one back
        // after signing, so the two certificates get different numbers.
        serial.write("1000\n");
        serial.close();

        // -nodes leaves the private keys without a passphrase; openssl would otherwise stop and
        // ask for one.
        const QStringList newKey{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                                 QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
        openssl(QStringList{"req", "-x509"} + newKey
                + QStringList{"-keyout", file("self.key"), "-out", file("self.crt"), "-subj", "/CN=self", "-days", "30"});
        openssl(QStringList{"req", "-x509"} + newKey
                + QStringList{"-keyout", file("ca.key"), "-out", file("ca.crt"), "-subj", "/CN=Throwaway CA", "-days", "3"});
        openssl(QStringList{"req"} + newKey
                + QStringList{"-keyout", file("server.key"), "-out", file("server.csr"), "-subj", "/CN=server"});
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // "openssl ca" signs these two because it takes explicit start and end times. Each limit
        // lies at least a whole day from now, so a slow run cannot carry a certificate over the
        // edge of its validity.
        sign("expired.crt", now.addDays(-3), now.addDays(-1));
        sign("future.crt", now.addDays(1), now.addDays(3));
    }

    void dialog_data()
    {
        QTest::addColumn<QString>("certificateFile"); // empty: a null certificate
        QTest::addColumn<QList<QSslError::SslError>>("errors");
        // The whole text of the error view, cut at its newlines, so a surplus line fails a row
        // just as a missing one does.
        QTest::addColumn<QStringList>("lines");
        // Accept stays enabled for a certificate within its dates, even a self-signed one, and is
        // disabled for an expired, a future or a null one.
        QTest::addColumn<bool>("acceptEnabled");

        const QString heading = QStringLiteral("srv uses an invalid certificate.");
        QTest::newRow("self-signed, valid now")
            << "self.crt" << QList<QSslError::SslError>{QSslError::SelfSignedCertificate}
            << QStringList{heading, "The certificate is self-signed, and untrusted."} << true;
        QTest::newRow("expired yesterday")
            << "expired.crt" << QList<QSslError::SslError>{QSslError::CertificateExpired}
            << QStringList{heading, "The certificate has expired."} << false;
        QTest::newRow("valid from tomorrow")
            << "future.crt" << QList<QSslError::SslError>{QSslError::CertificateNotYetValid}
            << QStringList{heading, "The certificate is not yet valid."} << false;
        QTest::newRow("null certificate") << "" << QList<QSslError::SslError>{QSslError::UnspecifiedError}
                                          << QStringList{heading, "Untrusted certificate"} << false;
        // The same error and text as in the row above, yet Accept is enabled: the certificate
        // decides here, not the error.
        QTest::newRow("unspecified error only") << "self.crt" << QList<QSslError::SslError>{QSslError::UnspecifiedError}
                                                << QStringList{heading, "Untrusted certificate"} << true;
        QTest::newRow("no error: the heading alone")
            << "self.crt" << QList<QSslError::SslError>{} << QStringList{heading} << true;
    }

    void dialog()
    {
        QFETCH(QString, certificateFile);
        QFETCH(QList<QSslError::SslError>, errors);
        QFETCH(QStringList, lines);
        QFETCH(bool, acceptEnabled);

        QSslCertificate certificate;
        if (!certificateFile.isEmpty()) {
            const QList<QSslCertificate> read = QSslCertificate::fromPath(file(certificateFile.toLatin1()));
            // fromPath() gives an empty list when it can read nothing; this check ends the case
            // before first() is called on such a list.
            QCOMPARE(read.size(), 1);
            certificate = read.first();
        }
        QList<QSslError> sslErrors;
        for (QSslError::SslError error : errors)
            sslErrors.append(QSslError(error, certificate));

        CAcceptCertDlg dialog(QStringLiteral("srv"), sslErrors, certificate);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Security Warning"));
        QCOMPARE(dialog.ui->errorTE->toPlainText().split(QLatin1Char('\n')), lines);
        QCOMPARE(dialog.ui->acceptButton->isEnabled(), acceptEnabled);
        QVERIFY(dialog.ui->declineButton->isEnabled());
        QCOMPARE(dialog.ui->acceptButton->text(), QStringLiteral("Accept"));
        QCOMPARE(dialog.ui->declineButton->text(), QStringLiteral("Decline"));

        // Both views open at their top.
        QCOMPARE(dialog.ui->errorTE->textCursor().position(), 0);
        QCOMPARE(dialog.ui->certTE->textCursor().position(), 0);

        const QString shown = dialog.ui->certTE->toPlainText();
        // The pattern is tied to the end of the text, so the two fingerprints must be the last
        // thing shown. Both groups may be empty, which lets the null certificate match too, with
        // two empty captures.
        const QRegularExpressionMatch prints = QRegularExpression(
            QStringLiteral("SHA-256\\s*([0-9A-F:]*)\\s*SHA-1\\s*([0-9A-F:]*)\\s*$")).match(shown);
        QVERIFY2(prints.hasMatch(), qPrintable(shown));
        if (certificateFile.isEmpty()) {
            QCOMPARE(prints.captured(1), QString());
            QCOMPARE(prints.captured(2), QString());
            QVERIFY(shown.startsWith(QStringLiteral("Certificate:\nFingerprints:")));
            return;
        }
        QCOMPARE(prints.captured(1), opensslFingerprint(certificateFile, "-sha256"));
        QCOMPARE(prints.captured(2), opensslFingerprint(certificateFile, "-sha1"));
        // The text form lost its own "Certificate:" line start, and the
        // subject shows as openssl names it.
        QVERIFY(shown.startsWith(QStringLiteral("Certificate:\n")));
        QVERIFY(!shown.contains(QStringLiteral("Certificate:Certificate:")));
        QVERIFY(shown.contains(QStringLiteral("Subject:")));
    }

    // The name comes from the server: markup in it is text.
    void serverNameIsText()
    {
        // Were the name taken as HTML, the tags would vanish and toPlainText() would begin with "x
        // uses".
        CAcceptCertDlg dialog(QStringLiteral("<b>x</b>"), {}, QSslCertificate());
        QCOMPARE(dialog.ui->errorTE->toPlainText(), QStringLiteral("<b>x</b> uses an invalid certificate."));
    }

    void buttons()
    {
        // value(0) gives a null certificate when the file cannot be read, where first() would need
        // a filled list.
        const QSslCertificate certificate = QSslCertificate::fromPath(file("self.crt")).value(0);
        CAcceptCertDlg accepting(QStringLiteral("srv"), {}, certificate);
        // exec() blocks in an event loop of its own, so the click is queued first and runs once
        // that loop turns. A click that failed to close the dialog would leave exec() waiting.
        QTimer::singleShot(0, accepting.ui->acceptButton, &QPushButton::click);
        QCOMPARE(accepting.exec(), int(QDialog::Accepted));
        CAcceptCertDlg declining(QStringLiteral("srv"), {}, certificate);
        QTimer::singleShot(0, declining.ui->declineButton, &QPushButton::click);
        QCOMPARE(declining.exec(), int(QDialog::Rejected));
    }

    void picture()
    {
        const QSslCertificate certificate = QSslCertificate::fromPath(file("self.crt")).value(0);
        CAcceptCertDlg dialog(QStringLiteral("192.168.1.20"), {QSslError(QSslError::SelfSignedCertificate, certificate)},
                              certificate);
        QVERIFY(saveDialogPicture(dialog, QStringLiteral("acceptcertdlg")));
    }

private:
    QString file(const char *name) const { return m_dir.filePath(QLatin1String(name)); }

    // Returns true only when openssl ended normally with exit code 0 within 30 seconds. On failure
    // its error output goes to the log and *output stays as it was; on success *output gets the
    // trimmed standard output.
    static bool run(const QStringList &arguments, QString *output = nullptr)
    {
        QProcess process;
        process.start(QStringLiteral("openssl"), arguments);
        // waitForFinished() is also false when the program could not be started. After a time-out
        // the QProcess destructor kills the program.
        if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            qWarning("openssl %s: %s", qPrintable(arguments.join(QLatin1Char(' '))),
                     process.readAllStandardError().constData());
            return false;
        }
        if (output)
            *output = QString::fromLatin1(process.readAllStandardOutput()).trimmed();
        return true;
    }

    // QVERIFY returns from this function alone, so the caller goes on with its next step; the
    // failure is recorded all the same.
    void openssl(const QStringList &arguments) { QVERIFY(run(arguments)); }

    // Both certificates come from one request and so share key and subject. -batch answers the
    // questions openssl would ask before signing, and -notext keeps the readable dump out of the
    // file.
    void sign(const char *name, const QDateTime &start, const QDateTime &end)
    {
        openssl({"ca", "-batch", "-config", file("ca.cnf"), "-cert", file("ca.crt"), "-keyfile", file("ca.key"), "-in",
                 file("server.csr"), "-out", file(name), "-notext", "-startdate", opensslTime(start), "-enddate",
                 opensslTime(end)});
    }

    // The independent oracle: "sha256 Fingerprint=AB:CD:..." as openssl prints it.
    QString opensslFingerprint(const QString &name, const char *digest) const
    {
        QString line;
        // QVERIFY cannot be used in a function that returns a value. This text equals no
        // fingerprint, so the caller's comparison fails instead.
        if (!run({"x509", "-noout", "-fingerprint", QLatin1String(digest), "-in", m_dir.filePath(name)}, &line))
            return QStringLiteral("openssl failed");
        // Takes what follows the first "=": "sha256 Fingerprint=AB:CD" gives "AB:CD".
        return line.section(QLatin1Char('='), 1).toUpper();
    }

    // Its destructor deletes the directory with the keys and certificates in it.
    QTemporaryDir m_dir;
};

QTEST_MAIN(TestAcceptCertDlg)
#include "tst_acceptcertdlg.moc"
