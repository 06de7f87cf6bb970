/*
 * Pins down how secrets are kept in settings: a pass phrase is built from a key constant and the
 * hardware address of the first non-loopback interface, key and IV are derived from it, and the
 * text is encrypted with AES-256-CBC. The cipher tests use fixed phrases and so do not depend on
 * the host, and one of them compares the result with the openssl tool. The settings tests go
 * through the host's own phrase, including after a new interface has taken first place. The
 * sandbox is cleared before every data row, so no row sees settings left by another.
 */
#include <core/util/settingskeys.h>
#include <core/util/storedsecret.h>

#include <tests/core/net/privatenetwork.h>
#include <tests/support/testsettings.h>

#include <QNetworkInterface>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QtTest>

#include <cstdlib>

namespace {

const QString BuiltInKey = QStringLiteral("Vq9=tL2w");
const QString Phrase = QStringLiteral("02Vq:FC9=00tL002w01");

// An invalid QVariant removes the key, which is how a row asks for a missing setting. The
// QSettings object writes its changes out when it is destroyed on return, so a reader created
// afterwards sees them.
void setKeyConstant(const QVariant &value)
{
    QSettings settings(QSettings::SystemScope, QString::fromLatin1(SettingsKeys::organization),
                       QString::fromLatin1(SettingsKeys::managerApplication));
    settings.beginGroup(QString::fromLatin1(SettingsKeys::options));
    if (value.isValid())
        settings.setValue(QString::fromLatin1(SettingsKeys::storedSecretKey), value);
    else
        settings.remove(QString::fromLatin1(SettingsKeys::storedSecretKey));
}

// A cipher text that the writer would refuse to produce, made with the raw call.
QByteArray rawCipherText(const QByteArray &plainText, const QByteArray &passPhrase)
{
    // The call hands over a malloc'ed buffer that the caller must free. QByteArray copies the
    // bytes first, so freeing it before the return is fine. A failed call gives an empty array,
    // which callers have to tell apart from a real cipher text.
    unsigned char *cipherText = nullptr;
    int cipherLength = 0;
    if (aesEncryptString(plainText.constData(), passPhrase.constData(), &cipherText, &cipherLength) != 0)
        return QByteArray();
    const QByteArray result(reinterpret_cast<const char *>(cipherText), cipherLength);
    std::free(cipherText);
    return result;
}

struct OpensslRun
{
    // False by default, so returning {} reports a failure.
    bool ok = false;
    QByteArray output;
};

OpensslRun runOpenssl(const QString &program, const QStringList &arguments, const QByteArray &input)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(5000))
        return {};
    process.write(input);
    // Closing the channel gives the tool its end of input; without it, a run that reads standard
    // input would wait until the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        qWarning() << "openssl failed:" << process.readAllStandardError();
        return {};
    }
    return {true, process.readAllStandardOutput()};
}

} // namespace

class Tst_storedsecret : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();

    void encryption_data();
    void encryption();
    void refusedCipherText_data();
    void refusedCipherText();
    void matchesOpensslTool_data();
    void matchesOpensslTool();
    void readsBothForms_data();
    void readsBothForms();
    void keyConstantSetting_data();
    void keyConstantSetting();
    void passPhraseFollowsFirstInterface();
    void readsAfterANewFirstInterface_data();
    void readsAfterANewFirstInterface();
    void passPhraseOrder_data();
    void passPhraseOrder();

private:
    TestSettingsSandbox m_sandbox;
};

void Tst_storedsecret::init()
{
    // Qt Test calls init() before each data row, not just once per test function.
    m_sandbox.clear();
}

void Tst_storedsecret::encryption_data()
{
    QTest::addColumn<QString>("plainText");
    QTest::addColumn<int>("cipherLength");

    // The text is stored with a closing NUL and zero-filled to a multiple of 16: 15 + 1 bytes fit
    // one block, 16 + 1 need two. A cipherLength of 0 means that the writer refuses the text.
    QTest::newRow("1-byte text") << QStringLiteral("a") << 16;
    QTest::newRow("15-byte text") << QString(15, QLatin1Char('b')) << 16;
    QTest::newRow("16-byte text") << QString(16, QLatin1Char('c')) << 32;
    QTest::newRow("31-byte text") << QString(31, QLatin1Char('d')) << 32;
    // Eight characters of two UTF-8 bytes each make 16 bytes, so the NUL spills into a second
    // block.
    QTest::newRow("length counts UTF-8 bytes") << QString(8, QChar(0x00fc)) << 32;
    QTest::newRow("255-byte text, 256-byte cipher text") << QString(255, QLatin1Char('e')) << 256;
    // 256 + 1 bytes would need 272 bytes of cipher text, more than the 256 the reader accepts, so
    // the writer has to refuse it up front.
    QTest::newRow("256-byte text would not read back") << QString(256, QLatin1Char('f')) << 0;
    QTest::newRow("empty text") << QString() << 0;
}

void Tst_storedsecret::encryption()
{
    QFETCH(QString, plainText);
    QFETCH(int, cipherLength);

    const QByteArray cipherText = encryptString(plainText, Phrase);
    QCOMPARE(cipherText.size(), cipherLength);
    // Key and IV depend only on the pass phrase and the salt.
    QCOMPARE(encryptString(plainText, Phrase), cipherText);
    // A refused text left an empty cipher text, and that must decrypt to an empty string.
    QCOMPARE(decryptString(cipherText, Phrase), cipherLength ? plainText : QString());
}

void Tst_storedsecret::refusedCipherText_data()
{
    QTest::addColumn<QByteArray>("cipherText");
    QTest::addColumn<QString>("passPhrase");

    const QString text = QStringLiteral("port key 4711");
    QTest::newRow("empty input") << QByteArray() << Phrase;
    QTest::newRow("wrong pass phrase") << encryptString(text, Phrase) << QStringLiteral("another host");
    // 20 bytes and the NUL fill 32 bytes of cipher text; cutting one off leaves 31.
    QTest::newRow("length not a multiple of 16")
        << encryptString(QString(20, QLatin1Char('g')), Phrase).chopped(1) << Phrase;

    const QByteArray tooLong = rawCipherText(QByteArray(256, 'h'), Phrase.toUtf8());
    // A failed raw call would give an empty array, which is refused too, and the row would then
    // pass without testing the length limit.
    QVERIFY(tooLong.size() == 272);
    QTest::newRow("272-byte cipher text") << tooLong << Phrase;

    // In CBC the last cipher byte of block 1 flips the last plain byte of
    // block 2, which is zero padding behind the NUL of this 17-byte text.
    QByteArray badPadding = encryptString(QString(17, QLatin1Char('i')), Phrase);
    QVERIFY(badPadding.size() == 32);
    // In CBC, cipher byte 15 is XORed into plain byte 31, so that byte's 0x00 comes out as 0x01.
    // Block 1 itself decrypts to scrambled bytes.
    badPadding[15] = char(badPadding.at(15) ^ 0x01);
    QTest::newRow("non-zero byte after the NUL") << badPadding << Phrase;
}

void Tst_storedsecret::refusedCipherText()
{
    QFETCH(QByteArray, cipherText);
    QFETCH(QString, passPhrase);

    // A refusal has no error code of its own: the caller just gets an empty string.
    QCOMPARE(decryptString(cipherText, passPhrase), QString());
}

void Tst_storedsecret::matchesOpensslTool_data()
{
    QTest::addColumn<QString>("plainText");
    QTest::addColumn<QString>("passPhrase");

    QTest::newRow("short text") << QStringLiteral("s3cret") << BuiltInKey;
    QTest::newRow("one full block") << QStringLiteral("0123456789abcdef") << Phrase;
    QTest::newRow("multi-byte text and phrase")
        << QStringLiteral("P\u00e4\u00dfw\u00f6rt \u20ac") << QStringLiteral("Schl\u00fcssel");
}

// Rebuilds the cipher text with the openssl tool in two steps, key derivation and then encryption,
// and compares after each. A mismatch in the first step points at the salt, digest or phrase
// encoding, one in the second at the padding or cipher mode.
void Tst_storedsecret::matchesOpensslTool()
{
    QFETCH(QString, plainText);
    QFETCH(QString, passPhrase);

    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty())
        QSKIP("the openssl tool is not installed");

    // Eight salt bytes in hex. Key and IV can match only if deriveAesKey() uses the same ones;
    // changing them there would make stored secrets unreadable.
    const QString saltHex = QStringLiteral("d12e9a4c07b3f860");
    // With -P the tool prints salt, key and IV and exits without encrypting anything.
    const OpensslRun derived = runOpenssl(
        openssl,
        {QStringLiteral("enc"), QStringLiteral("-aes-256-cbc"), QStringLiteral("-md"),
         QStringLiteral("md5"), QStringLiteral("-S"), saltHex,
         QStringLiteral("-pass"), QStringLiteral("pass:") + passPhrase, QStringLiteral("-P")},
        QByteArray());
    QVERIFY(derived.ok);
    QByteArray keyHex;
    QByteArray ivHex;
    for (const QByteArray &line : derived.output.split('\n')) {
        const qsizetype equals = line.indexOf('=');
        // Trimmed because the tool pads the name, as in "iv =". The empty piece after the last
        // newline matches neither name.
        const QByteArray name = line.left(equals).trimmed();
        if (name == "key")
            keyHex = line.mid(equals + 1).trimmed().toLower();
        else if (name == "iv")
            ivHex = line.mid(equals + 1).trimmed().toLower();
    }

    unsigned char key[32];
    unsigned char iv[16];
    int keyLength = 0;
    int ivLength = 0;
    const QByteArray phraseBytes = passPhrase.toUtf8();
    QCOMPARE(deriveAesKey(phraseBytes.constData(), key, &keyLength, iv, &ivLength), 0);
    QCOMPARE(keyLength, 32);
    QCOMPARE(ivLength, 16);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(key), 32).toHex(), keyHex);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(iv), 16).toHex(), ivHex);

    QByteArray input = plainText.toUtf8();
    input.append('\0');
    // Repeats the library's own padding, as -nopad makes the tool take whole blocks only. The
    // 6-byte text becomes 7 with the NUL and gets 9 zeros; the 16-byte one becomes 17 and gets 15.
    // The outer modulo keeps an input that already fits from growing by a block.
    input.append(QByteArray((16 - input.size() % 16) % 16, '\0'));
    // Passing key and IV directly keeps the salt header out of the output, and -A keeps the base64
    // on one line.
    const OpensslRun encrypted = runOpenssl(
        openssl,
        {QStringLiteral("enc"), QStringLiteral("-aes-256-cbc"), QStringLiteral("-K"),
         QString::fromLatin1(keyHex), QStringLiteral("-iv"), QString::fromLatin1(ivHex),
         QStringLiteral("-nopad"), QStringLiteral("-base64"), QStringLiteral("-A")},
        input);
    QVERIFY(encrypted.ok);
    const QByteArray expected = encrypted.output.trimmed();

    QCOMPARE(encryptString(plainText, passPhrase).toBase64(), expected);
    QCOMPARE(decryptString(QByteArray::fromBase64(expected), passPhrase), plainText);
}

void Tst_storedsecret::readsBothForms_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("secret");

    const QString secret = QStringLiteral("proxy pass");
    const QByteArray foreign = encryptString(secret, QStringLiteral("another host")).toBase64();

    // An encrypted secret is stored as a byte array holding base64, a plain one as a string.
    QTest::newRow("byte-array value") << storedSecretValue(secret) << secret;
    QTest::newRow("plain text value") << QVariant(secret) << secret;
    QTest::newRow("empty secret") << storedSecretValue(QString()) << QString();
    QTest::newRow("missing key") << QVariant() << QString();
    // A value from another host decrypts to nothing usable: empty, never its
    // base64 text.
    QTest::newRow("cipher text from another host") << QVariant(foreign) << QString();
}

void Tst_storedsecret::readsBothForms()
{
    QFETCH(QVariant, stored);
    QFETCH(QString, secret);

    {
        // This scope ends the writer before the reader is opened, so its changes are flushed
        // first.
        QSettings settings(QSettings::UserScope, QStringLiteral("ryx-tests"), QStringLiteral("storedsecret"));
        if (stored.isValid())
            settings.setValue(QStringLiteral("secret"), stored);
    }
    const QSettings settings(QSettings::UserScope, QStringLiteral("ryx-tests"), QStringLiteral("storedsecret"));
    const QVariant read = settings.value(QStringLiteral("secret"));
    if (stored.isValid())
        QCOMPARE(read.typeId(), stored.typeId());
    QCOMPARE(readStoredSecret(read), secret);
}

void Tst_storedsecret::keyConstantSetting_data()
{
    QTest::addColumn<QVariant>("setting");
    QTest::addColumn<bool>("sameAsBuiltIn");

    // A missing and an empty setting both fall back to the built-in key constant.
    QTest::newRow("no setting") << QVariant() << true;
    QTest::newRow("empty setting") << QVariant(QString()) << true;
    QTest::newRow("other key constant") << QVariant(QStringLiteral("Zx7+kP4m")) << false;
}

void Tst_storedsecret::keyConstantSetting()
{
    QFETCH(QVariant, setting);
    QFETCH(bool, sameAsBuiltIn);

    setKeyConstant(BuiltInKey);
    const QString builtInPhrase = encryptionPassword();

    setKeyConstant(setting);
    QCOMPARE(encryptionPassword() == builtInPhrase, sameAsBuiltIn);
    const QVariant stored = storedSecretValue(QStringLiteral("usb port key"));

    // A file written under one key constant reads back under the built-in one
    // only when they are the same.
    setKeyConstant(BuiltInKey);
    QCOMPARE(readStoredSecret(stored) == QLatin1String("usb port key"), sameAsBuiltIn);
}

// Every stored secret of every installation depends on this order.
void Tst_storedsecret::passPhraseOrder_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("hardwareAddress");
    QTest::addColumn<QString>("phrase");

    // The key is cut into pieces of 2, 2, 2, 1 and 1 characters, and one piece goes between each
    // two neighbouring octets: octet, piece, octet and so on, ending with the last octet.
    QTest::newRow("built-in key, six octets")
        << QStringLiteral("Vq9=tL2w") << QStringLiteral("00:11:22:AA:BB:CC") << QStringLiteral("00Vq119=22tLAA2BBwCC");
    QTest::newRow("no hardware address") << QStringLiteral("Vq9=tL2w") << QString() << QStringLiteral("Vq9=tL2w");
    // Anything but six octets leaves the key constant alone as the phrase.
    QTest::newRow("five octets") << QStringLiteral("Vq9=tL2w") << QStringLiteral("00:11:22:AA:BB")
                                 << QStringLiteral("Vq9=tL2w");
    // The split keeps the empty part, so there are still six octets and the first two key pieces
    // end up side by side.
    QTest::newRow("an empty octet still counts")
        << QStringLiteral("Vq9=tL2w") << QStringLiteral("00::22:AA:BB:CC") << QStringLiteral("00Vq9=22tLAA2BBwCC");
}

void Tst_storedsecret::passPhraseOrder()
{
    QFETCH(QString, key);
    QFETCH(QString, hardwareAddress);
    QFETCH(QString, phrase);
    QCOMPARE(passPhraseFor(key, hardwareAddress), phrase);
}

void Tst_storedsecret::passPhraseFollowsFirstInterface()
{
    QString hardwareAddress;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &networkInterface : interfaces) {
        // The first non-loopback interface decides, even if it has no hardware address; the search
        // does not go on to a later one.
        if (!(networkInterface.flags() & QNetworkInterface::IsLoopBack)) {
            hardwareAddress = networkInterface.hardwareAddress();
            break;
        }
    }
    // Splitting an empty address gives one empty part, not six, and so leads to the fallback
    // below.
    const QStringList octets = hardwareAddress.split(QLatin1Char(':'));

    const QString phrase = encryptionPassword();
    if (octets.size() != 6) {
        QCOMPARE(phrase, BuiltInKey);
        return;
    }
    // Eight key characters and six octets of two digits: 8 + 12 = 20.
    QCOMPARE(phrase.size(), 20);
    qsizetype from = 0;
    for (const QString &octet : octets) {
        const qsizetype at = phrase.indexOf(octet, from);
        QVERIFY2(at >= 0, qPrintable(octet));
        // Searching on from behind the last match makes the octets appear in order and keeps
        // repeated ones, such as several 00, from matching the same place.
        from = at + octet.size();
    }
}

void Tst_storedsecret::readsAfterANewFirstInterface_data()
{
    QTest::addColumn<QString>("writerAddress"); // empty: the key constant alone
    QTest::addColumn<bool>("readable");

    QTest::newRow("written under the interface that came first") << QStringLiteral("02:00:00:00:00:40") << true;
    QTest::newRow("written under another interface of this host") << QStringLiteral("02:00:00:00:00:41") << true;
    QTest::newRow("written when the first interface had no address") << QString() << true;
    QTest::newRow("copied from another host") << QStringLiteral("02:00:00:00:00:99") << false;
}

// A veth pair that sorts first changes the writer's pass phrase; what this
// host wrote before still reads, another host's secret still does not.
void Tst_storedsecret::readsAfterANewFirstInterface()
{
    QFETCH(QString, writerAddress);
    QFETCH(bool, readable);
    RYX_RUN_IN_PRIVATE_NETWORK();

    QString output;
    QVERIFY2(PrivateNetwork::addVethPair(40, QStringLiteral("02:00:00:00:00:40"), QStringLiteral("02:00:00:00:00:41"),
                                         &output),
             qPrintable(output));
    const QString before = encryptionPassword();
    const QString secret = QStringLiteral("usb port key 4");
    // Built by hand as a host with writerAddress first would have written it; an empty address
    // gives the key constant alone.
    const QVariant stored(encryptString(secret, passPhraseFor(BuiltInKey, writerAddress)).toBase64());
    // Where writerAddress is the current first interface, the hand-made value must equal what the
    // real writer stores, which shows that the construction is right.
    if (writerAddress == QLatin1String("02:00:00:00:00:40"))
        QCOMPARE(stored, storedSecretValue(secret));

    // Interfaces come in index order: the new pair is the first one now.
    QVERIFY2(PrivateNetwork::addVethPair(10, QStringLiteral("02:00:00:00:00:10"), QStringLiteral("02:00:00:00:00:11"),
                                         &output),
             qPrintable(output));
    // Without this change the rows would not show that reading copes with a phrase other than the
    // current one.
    QVERIFY(encryptionPassword() != before);
    QCOMPARE(readStoredSecret(stored), readable ? secret : QString());
    // Writers keep to the first interface: the next write is under the new one.
    const QString newFirst = passPhraseFor(BuiltInKey, QStringLiteral("02:00:00:00:00:10"));
    // Comparing cipher texts works because the same text and phrase always encrypt to the same
    // bytes.
    QCOMPARE(storedSecretValue(secret), QVariant(encryptString(secret, newFirst).toBase64()));
}

QTEST_GUILESS_MAIN(Tst_storedsecret)
#include "tst_storedsecret.moc"
