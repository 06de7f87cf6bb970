#pragma once

// Self-signed test certificates made with the openssl tool: one valid now
// (with its key and a request for more), and any others with chosen dates.
//
//   DatedCertificates certificates;
//   QVERIFY(certificates.create());
//   QVERIFY(certificates.makeDated("expired.pem", "20200101000000Z", "20200102000000Z"));
//   QSslCertificate::fromPath(certificates.path("current.pem"));

#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class DatedCertificates
{
public:
    QString path(const char *name) const { return m_dir.filePath(QLatin1String(name)); }
    QString folder() const { return m_dir.path(); }

    // The tool's standard output in output when it is not null.
    bool runOpenssl(const QStringList &arguments, QByteArray *output = nullptr) const
    {
        QProcess openssl;
        openssl.setWorkingDirectory(m_dir.path());
        openssl.start(QStringLiteral("openssl"), arguments);
        const bool ok = openssl.waitForFinished(30000) && openssl.exitStatus() == QProcess::NormalExit
                        && openssl.exitCode() == 0;
        if (!ok)
            qWarning("openssl %s: %s", qPrintable(arguments.join(QLatin1Char(' '))),
                     openssl.readAllStandardError().constData());
        if (output)
            *output = openssl.readAllStandardOutput();
        return ok;
    }

    // key.pem, current.pem (valid for a day) and request.csr, and the CA
    // tool's files for makeDated.
    bool create() const
    {
        if (!m_dir.isValid())
            return false;
        if (!runOpenssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                         QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
                         QStringLiteral("1"), QStringLiteral("-subj"), QStringLiteral("/CN=test"),
                         QStringLiteral("-keyout"), path("key.pem"), QStringLiteral("-out"), path("current.pem")})
            || !runOpenssl({QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-key"), path("key.pem"),
                            QStringLiteral("-subj"), QStringLiteral("/CN=dated"), QStringLiteral("-out"),
                            path("request.csr")}))
            return false;
        return writeFile("ca.cnf", "[ca]\ndefault_ca = dated\n"
                                   "[dated]\ndatabase = index.txt\nnew_certs_dir = .\nserial = serial\n"
                                   "default_md = sha256\npolicy = anything\nunique_subject = no\n"
                                   "[anything]\ncommonName = supplied\n")
            && writeFile("index.txt", "") && writeFile("serial", "01\n");
    }

    // Through the CA tool: this openssl has no start-date option for req or x509.
    bool makeDated(const char *name, const char *startDate, const char *endDate) const
    {
        return runOpenssl({QStringLiteral("ca"), QStringLiteral("-batch"), QStringLiteral("-config"), path("ca.cnf"),
                           QStringLiteral("-selfsign"), QStringLiteral("-keyfile"), path("key.pem"),
                           QStringLiteral("-cert"), path("current.pem"), QStringLiteral("-in"), path("request.csr"),
                           QStringLiteral("-startdate"), QLatin1String(startDate), QStringLiteral("-enddate"),
                           QLatin1String(endDate), QStringLiteral("-notext"), QStringLiteral("-out"), path(name)});
    }

private:
    bool writeFile(const char *name, const char *text) const
    {
        QFile file(path(name));
        return file.open(QIODevice::WriteOnly) && file.write(text) == qint64(qstrlen(text));
    }

    QTemporaryDir m_dir;
};
