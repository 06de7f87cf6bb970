#include <core/net/certificates.h>
#include <core/net/sockethelpers.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <thread>

#include <openssl/pem.h>
#include <openssl/x509.h>

namespace {

struct X509Deleter
{
    void operator()(X509 *certificate) const { X509_free(certificate); }
};
using X509Pointer = std::unique_ptr<X509, X509Deleter>;

X509Pointer loadX509(const QString &fileName)
{
    BIO *file = BIO_new_file(QFile::encodeName(fileName).constData(), "r");
    if (!file)
        return nullptr;
    X509Pointer certificate(PEM_read_bio_X509(file, nullptr, nullptr, nullptr));
    BIO_free(file);
    return certificate;
}

QByteArray runOpenssl(const QStringList &arguments, const QString &workingDirectory, bool *ok)
{
    QProcess openssl;
    openssl.setWorkingDirectory(workingDirectory);
    openssl.start(QStringLiteral("openssl"), arguments);
    *ok = openssl.waitForFinished(30000) && openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0;
    if (!*ok)
        qWarning("openssl %s: %s", qPrintable(arguments.join(QLatin1Char(' '))),
                 openssl.readAllStandardError().constData());
    return openssl.readAllStandardOutput();
}

QByteArray repeated(int count, char byte)
{
    return QByteArray(count, byte);
}

QByteArray sequence(int count)
{
    QByteArray result;
    for (int i = 0; i < count; ++i)
        result.append(char(i));
    return result;
}

} // namespace

class TestCertificates : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    QString path(const char *name) const { return m_dir.filePath(QLatin1String(name)); }

    // A self-signed certificate with chosen dates, through the CA tool:
    // this openssl has no start-date option for req or x509.
    bool makeDatedCertificate(const char *name, const char *startDate, const char *endDate)
    {
        bool ok = false;
        runOpenssl({QStringLiteral("ca"), QStringLiteral("-batch"), QStringLiteral("-config"), path("ca.cnf"),
                    QStringLiteral("-selfsign"), QStringLiteral("-keyfile"), path("key.pem"), QStringLiteral("-cert"),
                    path("current.pem"), QStringLiteral("-in"), path("request.csr"), QStringLiteral("-startdate"),
                    QLatin1String(startDate), QStringLiteral("-enddate"), QLatin1String(endDate),
                    QStringLiteral("-notext"), QStringLiteral("-out"), path(name)},
                   m_dir.path(), &ok);
        return ok;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        bool ok = false;
        runOpenssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                    QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("1"),
                    QStringLiteral("-subj"), QStringLiteral("/CN=test"), QStringLiteral("-keyout"), path("key.pem"),
                    QStringLiteral("-out"), path("current.pem")},
                   m_dir.path(), &ok);
        QVERIFY(ok);
        runOpenssl({QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-key"), path("key.pem"),
                    QStringLiteral("-subj"), QStringLiteral("/CN=dated"), QStringLiteral("-out"),
                    path("request.csr")},
                   m_dir.path(), &ok);
        QVERIFY(ok);

        QFile config(path("ca.cnf"));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write("[ca]\ndefault_ca = dated\n"
                     "[dated]\ndatabase = index.txt\nnew_certs_dir = .\nserial = serial\n"
                     "default_md = sha256\npolicy = anything\nunique_subject = no\n"
                     "[anything]\ncommonName = supplied\n");
        config.close();
        QFile index(path("index.txt"));
        QVERIFY(index.open(QIODevice::WriteOnly));
        index.close();
        QFile serial(path("serial"));
        QVERIFY(serial.open(QIODevice::WriteOnly));
        serial.write("01\n");
        serial.close();

        QVERIFY(makeDatedCertificate("expired.pem", "20200101000000Z", "20200102000000Z"));
        QVERIFY(makeDatedCertificate("future.pem", "20991231000000Z", "21000101000000Z"));
    }

    void certificateFromX509()
    {
        QVERIFY(::certificateFromX509(nullptr).isNull());
        QVERIFY(!pemFromX509(nullptr));

        const X509Pointer certificate = loadX509(path("current.pem"));
        QVERIFY(certificate);
        QFile file(path("current.pem"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray pemFile = file.readAll();

        const std::unique_ptr<char[]> pem = pemFromX509(certificate.get());
        QVERIFY(pem);
        QCOMPARE(QByteArray(pem.get()), pemFile);

        const QSslCertificate converted = ::certificateFromX509(certificate.get());
        QVERIFY(!converted.isNull());
        QCOMPARE(converted, QSslCertificate(pemFile, QSsl::Pem));
    }

    void certificatePinMatchesOpenssl()
    {
        QVERIFY(certificatePin(nullptr).isEmpty());

        const X509Pointer certificate = loadX509(path("current.pem"));
        QVERIFY(certificate);
        const QByteArray pin = certificatePin(certificate.get());
        QCOMPARE(pin.size(), CertificatePinSize);

        bool ok = false;
        const QByteArray output = runOpenssl({QStringLiteral("x509"), QStringLiteral("-in"), path("current.pem"),
                                              QStringLiteral("-noout"), QStringLiteral("-fingerprint"),
                                              QStringLiteral("-sha256")},
                                             m_dir.path(), &ok);
        QVERIFY(ok);
        // "sha256 Fingerprint=AB:CD:..."
        const QByteArray expected = output.mid(output.indexOf('=') + 1).trimmed();
        QCOMPARE(QByteArray(::fingerprintText(pin)), expected);
    }

    void verifyCertificate_data()
    {
        QTest::addColumn<QString>("fileName");

        QTest::newRow("self-signed") << QStringLiteral("current.pem");
        QTest::newRow("null certificate") << QString();
    }

    void verifyCertificate()
    {
        QFETCH(QString, fileName);

        const X509Pointer certificate = fileName.isEmpty() ? nullptr : loadX509(m_dir.filePath(fileName));
        QVERIFY(fileName.isEmpty() || certificate);
        const QSslCertificate converted = ::certificateFromX509(certificate.get());

        const QList<QSslError> errors = ::verifyCertificate(converted);
        QVERIFY(!errors.isEmpty());
        if (fileName.isEmpty()) {
            QCOMPARE(errors.size(), 1);
            QCOMPARE(errors.first().error(), QSslError::UnspecifiedError);
            QVERIFY(errors.first().certificate().isNull());
        }
        QCOMPARE(verifyPeerCertificate(certificate.get()), 0);
    }

    void isCertificateCurrentlyValid_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<bool>("valid");

        QTest::newRow("valid for a day from now") << QStringLiteral("current.pem") << true;
        QTest::newRow("expired") << QStringLiteral("expired.pem") << false;
        QTest::newRow("not yet valid") << QStringLiteral("future.pem") << false;
        QTest::newRow("null certificate") << QString() << false;
    }

    void isCertificateCurrentlyValid()
    {
        QFETCH(QString, fileName);
        QFETCH(bool, valid);

        QSslCertificate certificate;
        if (!fileName.isEmpty()) {
            QFile file(m_dir.filePath(fileName));
            QVERIFY(file.open(QIODevice::ReadOnly));
            certificate = QSslCertificate(file.readAll(), QSsl::Pem);
            QVERIFY(!certificate.isNull());
        }
        QCOMPARE(::isCertificateCurrentlyValid(certificate), valid);
    }

    void fingerprintText_data()
    {
        QTest::addColumn<QByteArray>("digest");
        QTest::addColumn<QByteArray>("expected");

        QByteArray allAb;
        for (int i = 0; i < 32; ++i)
            allAb += i == 0 ? "AB" : ":AB";
        QTest::newRow("32 bytes of 0xAB") << repeated(32, '\xab') << allAb;
        QTest::newRow("20 bytes")
            << sequence(20) << QByteArray("00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13");
        QTest::newRow("16 bytes") << repeated(16, '\x01') << QByteArray("*ERR*");
        QTest::newRow("33 bytes") << repeated(33, '\x01') << QByteArray("*ERR*");
        QTest::newRow("empty") << QByteArray() << QByteArray();
    }

    void fingerprintText()
    {
        QFETCH(QByteArray, digest);
        QFETCH(QByteArray, expected);

        char buffer[FingerprintTextSize];
        std::memset(buffer, 'z', sizeof buffer);
        const char *text = ::fingerprintText(digest, buffer);
        QCOMPARE(static_cast<const void *>(text), static_cast<const void *>(buffer));
        QCOMPARE(QByteArray(text), expected);
        QCOMPARE(QByteArray(::fingerprintText(digest)), expected);
    }

    void fingerprintTextWithoutBufferPerThread()
    {
        const char *mine = ::fingerprintText(repeated(20, '\x11'));
        QByteArray theirs;
        std::thread other([&] { theirs = ::fingerprintText(repeated(32, '\x22')); });
        other.join();
        QVERIFY(theirs.startsWith("22:22"));
        QVERIFY(QByteArray(mine).startsWith("11:11"));
        QCOMPARE(qstrlen(mine), 59u);
    }
};

QTEST_GUILESS_MAIN(TestCertificates)
#include "tst_certificates.moc"
