/*
 * Checks the certificate helpers against what OpenSSL itself reads and prints. initTestCase
 * prepares the certificate files once, and the later tests only load them, so none of them works
 * without it. Conversions are compared with the PEM file and the pin with the output of the
 * openssl tool, so the helpers are not measured against themselves. Several slots bear the name of
 * the helper they test and hide it inside the class, hence the leading :: on those calls.
 */
#include <core/net/certificates.h>
#include <core/net/sockethelpers.h>

#include <tests/support/datedcertificates.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <thread>

#include <openssl/pem.h>
#include <openssl/x509.h>

namespace {

// Gives back the one reference that the pointer holds; unique_ptr does not call it for null.
struct X509Deleter
{
    void operator()(X509 *certificate) const { X509_free(certificate); }
};
using X509Pointer = std::unique_ptr<X509, X509Deleter>;

// Null both for a file that cannot be opened and for one without a readable PEM certificate, so
// callers check the result. The caller owns the certificate.
X509Pointer loadX509(const QString &fileName)
{
    BIO *file = BIO_new_file(QFile::encodeName(fileName).constData(), "r");
    if (!file)
        return nullptr;
    X509Pointer certificate(PEM_read_bio_X509(file, nullptr, nullptr, nullptr));
    // The certificate keeps no tie to the BIO, so this can go on both outcomes of the read.
    BIO_free(file);
    return certificate;
}

QByteArray repeated(int count, char byte)
{
    return QByteArray(count, byte);
}

// Rising bytes from 0 make a swapped or lost byte visible: 20 of them end in 0x13.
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
    // One set of files for all tests; its folder has to last as long as the test object.
    DatedCertificates m_certificates;

    QString path(const char *name) const { return m_certificates.path(name); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_certificates.create());
        // Validity times are YYYYMMDDHHMMSSZ in UTC. This one ended on 2 January 2020; the next
        // starts on 31 December 2099, so it counts as not yet valid until then.
        QVERIFY(m_certificates.makeDated("expired.pem", "20200101000000Z", "20200102000000Z"));
        QVERIFY(m_certificates.makeDated("future.pem", "20991231000000Z", "21000101000000Z"));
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
        // The QByteArray is built up to the first null byte, so this also needs the text to be
        // terminated. It must equal the file to the last line break.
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

        QByteArray output;
        QVERIFY(m_certificates.runOpenssl({QStringLiteral("x509"), QStringLiteral("-in"), path("current.pem"),
                                           QStringLiteral("-noout"), QStringLiteral("-fingerprint"),
                                           QStringLiteral("-sha256")},
                                          &output));
        // "sha256 Fingerprint=AB:CD:..."
        const QByteArray expected = output.mid(output.indexOf('=') + 1).trimmed();
        // Everything after the '=' without the closing newline. Without a '=' indexOf gives -1,
        // mid(0) keeps the whole output and the comparison fails.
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

        const X509Pointer certificate = fileName.isEmpty() ? nullptr : loadX509(m_certificates.folder() + QLatin1Char('/') + fileName);
        // Tells a file that failed to load from the row that wants a null certificate.
        QVERIFY(fileName.isEmpty() || certificate);
        const QSslCertificate converted = ::certificateFromX509(certificate.get());

        const QList<QSslError> errors = ::verifyCertificate(converted);
        QVERIFY(!errors.isEmpty());
        if (fileName.isEmpty()) {
            // A null certificate gives exactly one error, which carries no certificate; the
            // self-signed row only has to give some error.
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

        // Stays null for the row without a file name, which must count as not valid.
        QSslCertificate certificate;
        if (!fileName.isEmpty()) {
            QFile file(m_certificates.folder() + QLatin1Char('/') + fileName);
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

        // 32 pairs and 31 colons, 95 characters.
        QByteArray allAb;
        for (int i = 0; i < 32; ++i)
            allAb += i == 0 ? "AB" : ":AB";
        QTest::newRow("32 bytes of 0xAB") << repeated(32, '\xab') << allAb;
        QTest::newRow("20 bytes")
            << sequence(20) << QByteArray("00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13");
        // Lengths other than 20 and 32 give the error text, one byte too many included; an empty
        // digest gives an empty text instead.
        QTest::newRow("16 bytes") << repeated(16, '\x01') << QByteArray("*ERR*");
        QTest::newRow("33 bytes") << repeated(33, '\x01') << QByteArray("*ERR*");
        QTest::newRow("empty") << QByteArray() << QByteArray();
    }

    void fingerprintText()
    {
        QFETCH(QByteArray, digest);
        QFETCH(QByteArray, expected);

        char buffer[FingerprintTextSize];
        // With the buffer full of 'z', a missing terminator shows as extra characters.
        std::memset(buffer, 'z', sizeof buffer);
        const char *text = ::fingerprintText(digest, buffer);
        // As const char * QCOMPARE would compare the texts; the casts make it compare the
        // addresses, since the caller's own buffer must come back.
        QCOMPARE(static_cast<const void *>(text), static_cast<const void *>(buffer));
        QCOMPARE(QByteArray(text), expected);
        QCOMPARE(QByteArray(::fingerprintText(digest)), expected);
    }

    void fingerprintTextWithoutBufferPerThread()
    {
        // Only the pointer is kept. If the threads shared one buffer, the other thread's 22:22
        // text would have replaced this one by the time it is read.
        const char *mine = ::fingerprintText(repeated(20, '\x11'));
        QByteArray theirs;
        std::thread other([&] { theirs = ::fingerprintText(repeated(32, '\x22')); });
        // Joined before the checks: they read theirs, and a failing one returns from the slot,
        // where destroying a joinable thread would end the program.
        other.join();
        QVERIFY(theirs.startsWith("22:22"));
        QVERIFY(QByteArray(mine).startsWith("11:11"));
        // 20 bytes make 40 digits and 19 colons.
        QCOMPARE(qstrlen(mine), 59u);
    }
};

QTEST_GUILESS_MAIN(TestCertificates)
#include "tst_certificates.moc"
