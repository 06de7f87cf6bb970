/*
 * Feeds command strings to parseCommandString and compares the fields it writes into CLI_OPTIONS
 * with expected text, mostly one data row per input. describe flattens the options into one line,
 * while describeRanges does the same for the address list that find commands fill, which lives
 * behind the global findRanges() and not in the options. Because that list outlives a single
 * parse, init empties it before each row. parseNumber16 is also tested directly. The certificate
 * rows depend on a key and certificate that initTestCase makes with openssl, and are skipped when
 * that program is not installed.
 */
#include <cli/src/clioptions.h>
#include <cli/src/commandstring.h>

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The fields a command string writes, as one line that a row can spell out.
QString describe(const CLI_OPTIONS &options)
{
    // The two strings go in through one arg() call, so a percent marker inside the command is not
    // taken for the server's place. Each later arg() fills the lowest marker left, so the calls
    // must stay in the order vid, pid, port.
    QString text = QStringLiteral("%1 server=%2 vid=%3 pid=%4 port=%5")
                       .arg(options.command, options.server)
                       .arg(options.vendorId)
                       .arg(options.productId)
                       .arg(options.usbPort);
    // Commands other than set are expected to leave settingName empty, so their line ends at the
    // port. A stray setting would lengthen the line and fail the comparison.
    if (!options.settingName.isEmpty()) {
        // The prefix keeps apart values that toString() alone would show alike: an invalid
        // variant, an empty byte array and an empty string all print as nothing. The tests need
        // the difference, since "bytes:" is the result for removing a pin and "<invalid>" the one
        // for a refused value.
        const QVariant &value = options.settingValue;
        const QString shown = !value.isValid() ? QStringLiteral("<invalid>")
            : value.typeId() == QMetaType::QByteArray
            ? QStringLiteral("bytes:") + QString::fromLatin1(value.toByteArray())
            : QStringLiteral("text:") + value.toString();
        // The scope is printed only beside a setting, so a row without one does not check
        // systemScope.
        text += QStringLiteral(" %1=%2 %3")
                    .arg(options.settingName, shown,
                         options.systemScope ? QStringLiteral("system") : QStringLiteral("user"));
    }
    return text;
}

QString describeRanges()
{
    QStringList parts;
    for (const FindRange &range : findRanges())
        parts << range.first.toString() + QLatin1Char('-') + range.second.toString();
    return parts.join(QLatin1Char(' '));
}

} // namespace

// Qt Test finds the private slots through the meta-object and pairs each test with the slot of the
// same name plus "_data". The class is defined in a .cpp file, so the generated .moc file has to
// be included after it.
class TestCommandString : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void numbers_data();
    void numbers();
    void accepted_data();
    void accepted();
    void refused_data();
    void refused();
    void notASwitchValue_data();
    void notASwitchValue();
    void findRanges_data();
    // Inside the class this name hides the global findRanges(), so member functions must write
    // ::findRanges() to reach the list. describeRanges is a free function and needs no prefix.
    void findRanges();
    void certificateSetting_data();
    void certificateSetting();
    void secondStringKeepsEarlierFields();

private:
    // Holds server.pem and server.key for the whole run and is deleted together with the test
    // object.
    QTemporaryDir m_dir;
    // Stays empty when openssl is not found, which is what certificateSetting tests before it
    // skips.
    QString m_certFile;
    // Base64 text of the certificate's SHA-256 digest, the form in which the parser is expected to
    // deliver the pin.
    QByteArray m_certPin;
};

// Makes a throwaway self-signed certificate and computes its pin independently of the parser. A
// missing openssl is no failure here, so the tests that need no certificate still run; a failed
// check, however, stops the run before any test function.
void TestCommandString::initTestCase()
{
    QVERIFY(m_dir.isValid());
    if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
        return;
    // Set before openssl runs, so a non-empty name means only that the program was found. The
    // checks below establish that the file holds a certificate.
    m_certFile = m_dir.filePath(QStringLiteral("server.pem"));
    QProcess openssl;
    // -subj and -nodes keep openssl from asking for a name or a passphrase, which would leave the
    // process waiting for input until the timeout. The key file is needed too: it serves as the
    // file without a certificate.
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                   QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                   QStringLiteral("-nodes"), QStringLiteral("-subj"), QStringLiteral("/CN=ryx-test"),
                   QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-keyout"),
                   m_dir.filePath(QStringLiteral("server.key")), QStringLiteral("-out"), m_certFile});
    // Also false when the process could not start. The limit is in milliseconds, so a hanging
    // openssl costs 20 seconds at most.
    QVERIFY(openssl.waitForFinished(20000));
    QCOMPARE(openssl.exitCode(), 0);
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(m_certFile);
    // Exactly one certificate is required, as the pin is taken from the first and fromPath returns
    // an empty list for a file it cannot use.
    QCOMPARE(certificates.size(), 1);
    m_certPin = certificates.first().digest(QCryptographicHash::Sha256).toBase64();
}

// Runs before every data row as well as before each plain test. Without it the ranges of one find
// row would show up in the expected text of the next.
void TestCommandString::init()
{
    ::findRanges().clear();
}

// Rows fix the accepted form: decimal digits, or hex digits after 0x or 0X, from 0 to 65535.
// Refused words must also return 0.
void TestCommandString::numbers_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("value");

    QTest::newRow("decimal") << QStringLiteral("6001") << true << 6001;
    // Guards against number parsing that detects the base itself: a leading zero would then mean
    // octal, and 0403 would give 259 instead of 403.
    QTest::newRow("leading zero is decimal") << QStringLiteral("0403") << true << 403;
    QTest::newRow("hex lower") << QStringLiteral("0x10") << true << 16;
    QTest::newRow("hex upper prefix and digits") << QStringLiteral("0XFFFF") << true << 0xffff;
    QTest::newRow("zero") << QStringLiteral("0") << true << 0;
    QTest::newRow("largest decimal") << QStringLiteral("65535") << true << 65535;
    QTest::newRow("decimal above 16 bits") << QStringLiteral("65536") << false << 0;
    QTest::newRow("hex above 16 bits") << QStringLiteral("0x10000") << false << 0;
    // This is 2 to the power 64 plus 1. Arithmetic that wrapped at 64 bits would see 1 and accept
    // it, so the range check has to hold for words of any length.
    QTest::newRow("long word does not wrap") << QStringLiteral("18446744073709551617") << false << 0;
    QTest::newRow("hex digit without prefix") << QStringLiteral("1a") << false << 0;
    QTest::newRow("prefix alone") << QStringLiteral("0x") << false << 0;
    QTest::newRow("sign") << QStringLiteral("-1") << false << 0;
    QTest::newRow("plus sign") << QStringLiteral("+1") << false << 0;
    QTest::newRow("empty") << QString() << false << 0;
}

void TestCommandString::numbers()
{
    QFETCH(QString, word);
    QFETCH(bool, ok);
    QFETCH(int, value);
    // Starts as the opposite of the expected flag, so the test fails if parseNumber16 returns
    // without writing it.
    bool parsed = !ok;
    QCOMPARE(int(parseNumber16(word, parsed)), value);
    QCOMPARE(parsed, ok);
}

// The number of words after the server decides their meaning: one is a port, two are vendor and
// product, three are vendor, product and port. Fields that a command does not mention keep their
// zero or empty defaults.
void TestCommandString::accepted_data()
{
    QTest::addColumn<QString>("commandString");
    QTest::addColumn<QString>("expected");

    QTest::newRow("activate port") << QStringLiteral("activate srv 2")
                                   << QStringLiteral("activate server=srv vid=0 pid=0 port=2");
    QTest::newRow("hex port") << QStringLiteral("activate 10.0.0.7 0x10")
                              << QStringLiteral("activate server=10.0.0.7 vid=0 pid=0 port=16");
    // The command word is matched without regard to case and stored in lower case, so DeActivate
    // comes out as deactivate.
    QTest::newRow("upper-case command word") << QStringLiteral("DeActivate srv 3")
                                             << QStringLiteral("deactivate server=srv vid=0 pid=0 port=3");
    QTest::newRow("vendor and product are decimal without 0x")
        << QStringLiteral("activate srv 0403 6001") << QStringLiteral("activate server=srv vid=403 pid=6001 port=0");
    // With 0x the same digits give other ids: 0x0403 is 4 * 256 + 3 = 1027 and 0x6001 is 6 * 4096
    // + 1 = 24577, against 403 and 6001 in the row above.
    QTest::newRow("vendor, product and port")
        << QStringLiteral("eject srv 0x0403 0x6001 4") << QStringLiteral("eject server=srv vid=1027 pid=24577 port=4");
    QTest::newRow("plugin") << QStringLiteral("plugin ::1 1") << QStringLiteral("plugin server=::1 vid=0 pid=0 port=1");
    QTest::newRow("plugout") << QStringLiteral("plugout srv 1")
                             << QStringLiteral("plugout server=srv vid=0 pid=0 port=1");
    QTest::newRow("state port") << QStringLiteral("state srv 5")
                                << QStringLiteral("state server=srv vid=0 pid=0 port=5");
    QTest::newRow("state ids and port")
        << QStringLiteral("state srv 1 2 3") << QStringLiteral("state server=srv vid=1 pid=2 port=3");
    QTest::newRow("getlist") << QStringLiteral("getlist host.example")
                             << QStringLiteral("getlist server=host.example vid=0 pid=0 port=0");
    QTest::newRow("find alone") << QStringLiteral("find") << QStringLiteral("find server= vid=0 pid=0 port=0");
    QTest::newRow("find6") << QStringLiteral("find6") << QStringLiteral("find6 server= vid=0 pid=0 port=0");

    // The stored setting name and value are normalised: the typed key maps to
    // options/certVerification and TRUE becomes the text "true". This setting takes no server.
    QTest::newRow("set certVerification in upper case")
        << QStringLiteral("set certVerification=TRUE")
        << QStringLiteral("set server= vid=0 pid=0 port=0 options/certVerification=text:true system");
    QTest::newRow("set command word in upper case")
        << QStringLiteral("SET certverification=off")
        << QStringLiteral("set server= vid=0 pid=0 port=0 options/certVerification=text:false system");
    QTest::newRow("set autoconnect yes")
        << QStringLiteral("set autoconnect=Yes srv 2")
        << QStringLiteral("set server=srv vid=0 pid=0 port=2 autoConnect=text:true system");
    QTest::newRow("set autoconnect 0 by ids")
        << QStringLiteral("set autoconnect=0 srv 0x1 0x2 3")
        << QStringLiteral("set server=srv vid=1 pid=2 port=3 autoConnect=text:false system");
    QTest::newRow("blanks around the key")
        << QStringLiteral("set autoconnect =on srv 2")
        << QStringLiteral("set server=srv vid=0 pid=0 port=2 autoConnect=text:true system");
    // Unlike switch words, a port key must not be lower-cased. The typed keys userportkey,
    // autoconnectportkey and portkey all end in usbPortKey, and only the first is stored in user
    // scope.
    QTest::newRow("user port key keeps its case")
        << QStringLiteral("set userportkey=AbC srv 2")
        << QStringLiteral("set server=srv vid=0 pid=0 port=2 usbPortKey=text:AbC user");
    QTest::newRow("quoted key keeps its blank")
        << QStringLiteral("set userportkey='a b' srv 2")
        << QStringLiteral("set server=srv vid=0 pid=0 port=2 usbPortKey=text:a b user");
    // Only the first equals sign separates key from value, so a=b stays whole.
    QTest::newRow("value holds equals signs")
        << QStringLiteral("set userportkey=a=b srv 2")
        << QStringLiteral("set server=srv vid=0 pid=0 port=2 usbPortKey=text:a=b user");
    // The value ends at the blank straight after the equals sign, so srv is still read as the
    // server and not as the port key.
    QTest::newRow("blank after equals is an empty key")
        << QStringLiteral("set userportkey= srv 2")
        << QStringLiteral("set server=srv vid=0 pid=0 port=2 usbPortKey=text: user");
    QTest::newRow("empty quoted key")
        << QStringLiteral("set userportkey='' srv 2")
        << QStringLiteral("set server=srv vid=0 pid=0 port=2 usbPortKey=text: user");
    QTest::newRow("auto-connect port key is system-wide")
        << QStringLiteral("set autoconnectportkey='k 1' srv 3")
        << QStringLiteral("set server=srv vid=0 pid=0 port=3 usbPortKey=text:k 1 system");
    QTest::newRow("portkey is system-wide")
        << QStringLiteral("set portkey=k srv 1 2 3")
        << QStringLiteral("set server=srv vid=1 pid=2 port=3 usbPortKey=text:k system");
    // An empty value here is a valid but empty byte array, which differs from the invalid value
    // that an unreadable certificate file leaves.
    QTest::newRow("empty cert removes the pin")
        << QStringLiteral("set cert= srv")
        << QStringLiteral("set server=srv vid=0 pid=0 port=0 certSha256=bytes: system");
}

void TestCommandString::accepted()
{
    QFETCH(QString, commandString);
    QFETCH(QString, expected);
    CLI_OPTIONS options;
    QVERIFY(parseCommandString(commandString, options));
    QCOMPARE(describe(options), expected);
}

// For these strings parseCommandString itself must return false. Wrong setting values that still
// parse belong to notASwitchValue.
void TestCommandString::refused_data()
{
    QTest::addColumn<QString>("commandString");

    QTest::newRow("empty") << QString();
    QTest::newRow("unknown command word") << QStringLiteral("connect srv 2");
    QTest::newRow("port not a number") << QStringLiteral("activate srv two");
    QTest::newRow("port above 16 bits") << QStringLiteral("activate srv 70000");
    QTest::newRow("activate without port") << QStringLiteral("activate srv");
    QTest::newRow("activate with six words") << QStringLiteral("activate srv 1 2 3 4");
    // activate accepts this same word count, but state needs a port once ids are given.
    QTest::newRow("state with ids but no port") << QStringLiteral("state srv 0403 6001");
    QTest::newRow("bad product id") << QStringLiteral("state srv 0403 0xg 1");
    QTest::newRow("getlist without server") << QStringLiteral("getlist");
    QTest::newRow("getlist with port") << QStringLiteral("getlist srv 1");
    QTest::newRow("find6 with a word") << QStringLiteral("find6 ::1");
    QTest::newRow("set without equals") << QStringLiteral("set autoconnect srv 2");
    QTest::newRow("set alone") << QStringLiteral("set");
    QTest::newRow("set with empty key") << QStringLiteral("set =true srv 2");
    QTest::newRow("set unknown key") << QStringLiteral("set colour=red srv 2");
    QTest::newRow("certVerification with a server") << QStringLiteral("set certVerification=true srv");
    QTest::newRow("autoconnect without port") << QStringLiteral("set autoconnect=true srv");
    QTest::newRow("autoconnect with six words") << QStringLiteral("set autoconnect=true srv 1 2");
    QTest::newRow("cert without server") << QStringLiteral("set cert=");
    // The open quote takes in everything up to the end of the string, so no words are left for the
    // server and port.
    QTest::newRow("unclosed quote swallows server and port") << QStringLiteral("set userportkey='a b srv 2");
    QTest::newRow("port key with bad port") << QStringLiteral("set userportkey=k srv x");
}

void TestCommandString::refused()
{
    QFETCH(QString, commandString);
    CLI_OPTIONS options;
    QVERIFY(!parseCommandString(commandString, options));
}

// The value column is the word that the refusal text must quote, empty when nothing followed the
// equals sign.
void TestCommandString::notASwitchValue_data()
{
    QTest::addColumn<QString>("commandString");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("value");

    QTest::newRow("autoconnect with empty value")
        << QStringLiteral("set autoconnect= srv 2")
        << QStringLiteral("set server=srv vid=0 pid=0 port=2 autoConnect=<invalid> system") << QString();
    QTest::newRow("autoconnect not a switch")
        << QStringLiteral("set autoconnect=maybe srv 2")
        << QStringLiteral("set server=srv vid=0 pid=0 port=2 autoConnect=<invalid> system") << QStringLiteral("maybe");
    // Of the digits only 0 and 1 count as switch words, so 2 is refused instead of being taken as
    // true.
    QTest::newRow("certVerification not a switch")
        << QStringLiteral("set certVerification=2")
        << QStringLiteral("set server= vid=0 pid=0 port=0 options/certVerification=<invalid> system")
        << QStringLiteral("2");
    QTest::newRow("certVerification empty")
        << QStringLiteral("set certVerification=")
        << QStringLiteral("set server= vid=0 pid=0 port=0 options/certVerification=<invalid> system") << QString();
}

// A word that is no switch value is no usage error: the value stays
// invalid, so that the set command fails, and the text names the word.
void TestCommandString::notASwitchValue()
{
    QFETCH(QString, commandString);
    QFETCH(QString, expected);
    QFETCH(QString, value);
    CLI_OPTIONS options;
    // Parsing must succeed even so; the failure is carried by the invalid value and by
    // settingRefusal, not by the return value.
    QVERIFY(parseCommandString(commandString, options));
    QCOMPARE(describe(options), expected);
    QCOMPARE(options.settingRefusal,
             QStringLiteral("\"%1\" is not a switch value: use true, on, yes, 1, false, off, no or 0.").arg(value));
}

// The ranges column is checked for failing rows too, and so shows what a refused string leaves
// behind in the list.
void TestCommandString::findRanges_data()
{
    QTest::addColumn<QString>("commandString");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("ranges");

    // A lone address is stored as a range whose two ends are equal.
    QTest::newRow("range and single address")
        << QStringLiteral("find 192.168.0.10-192.168.0.20 10.0.0.5") << true
        << QStringLiteral("192.168.0.10-192.168.0.20 10.0.0.5-10.0.0.5");
    QTest::newRow("one-address range") << QStringLiteral("find 10.0.0.1-10.0.0.1") << true
                                       << QStringLiteral("10.0.0.1-10.0.0.1");
    // Ranges stay in typed order and are not sorted by address.
    QTest::newRow("order kept") << QStringLiteral("find 10.0.0.9 10.0.0.1") << true
                                << QStringLiteral("10.0.0.9-10.0.0.9 10.0.0.1-10.0.0.1");
    QTest::newRow("reversed range") << QStringLiteral("find 10.0.0.9-10.0.0.1") << false << QString();
    QTest::newRow("earlier ranges stay") << QStringLiteral("find 10.0.0.1 10.0.0.9-10.0.0.1") << false
                                         << QStringLiteral("10.0.0.1-10.0.0.1");
    QTest::newRow("three parts") << QStringLiteral("find 10.0.0.1-10.0.0.2-10.0.0.3") << false << QString();
    QTest::newRow("open range") << QStringLiteral("find 10.0.0.1-") << false << QString();
    QTest::newRow("IPv6 address") << QStringLiteral("find ::1") << false << QString();
    QTest::newRow("IPv6 in a range") << QStringLiteral("find 10.0.0.1-::1") << false << QString();
    QTest::newRow("host name") << QStringLiteral("find server.example") << false << QString();
}

void TestCommandString::findRanges()
{
    QFETCH(QString, commandString);
    QFETCH(bool, ok);
    QFETCH(QString, ranges);
    CLI_OPTIONS options;
    QCOMPARE(parseCommandString(commandString, options), ok);
    QCOMPARE(describeRanges(), ranges);
}

// File names are relative to m_dir. Nothing creates absent.pem, while server.key exists but holds
// only the private key, so the two failing rows cover a missing file and one with no certificate
// in it.
void TestCommandString::certificateSetting_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("valid");

    QTest::newRow("PEM certificate") << QStringLiteral("server.pem") << true;
    QTest::newRow("missing file") << QStringLiteral("absent.pem") << false;
    QTest::newRow("file without certificate") << QStringLiteral("server.key") << false;
}

void TestCommandString::certificateSetting()
{
    QFETCH(QString, file);
    QFETCH(bool, valid);
    if (m_certFile.isEmpty())
        QSKIP("needs openssl to make a certificate");

    CLI_OPTIONS options;
    // The path is quoted because a temporary directory may have blanks in its name. The parse must
    // succeed for bad files as well, so this check comes before the split on valid.
    QVERIFY(parseCommandString(QStringLiteral("set cert='%1' srv").arg(m_dir.filePath(file)), options));
    QCOMPARE(options.settingName, QStringLiteral("certSha256"));
    QCOMPARE(options.server, QStringLiteral("srv"));
    QVERIFY(options.systemScope);
    if (valid) {
        // The type is checked first, since toByteArray() would also convert a plain string and
        // hide a value stored as text.
        QCOMPARE(options.settingValue.typeId(), int(QMetaType::QByteArray));
        QCOMPARE(options.settingValue.toByteArray(), m_certPin);
    } else {
        // Left invalid so that the set command fails instead of removing
        // the stored pin; the reason goes beside it.
        QVERIFY(!options.settingValue.isValid());
        QVERIFY(!options.settingRefusal.isEmpty());
    }
}

// Reusing one options object shows that a parse writes only the fields its string names and resets
// nothing.
void TestCommandString::secondStringKeepsEarlierFields()
{
    CLI_OPTIONS options;
    QVERIFY(parseCommandString(QStringLiteral("activate srv 0x0403 0x6001 2"), options));
    QVERIFY(parseCommandString(QStringLiteral("deactivate other 3"), options));
    // Command, server and port come from the second string, while ids 1027 and 24577 remain from
    // the first. A caller that wants a clean result has to pass fresh options.
    QCOMPARE(describe(options), QStringLiteral("deactivate server=other vid=1027 pid=24577 port=3"));

    QVERIFY(parseCommandString(QStringLiteral("find 10.0.0.1"), options));
    QVERIFY(parseCommandString(QStringLiteral("find 10.0.0.2"), options));
    // Find ranges add up across calls in the same way, since nothing clears the global list
    // between the two parses.
    QCOMPARE(describeRanges(), QStringLiteral("10.0.0.1-10.0.0.1 10.0.0.2-10.0.0.2"));
}

// Runs the tests with a QCoreApplication, so no display is needed; QProcess gets the application
// object it expects.
QTEST_GUILESS_MAIN(TestCommandString)
#include "tst_commandstring.moc"
