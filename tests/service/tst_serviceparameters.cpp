/*
 * Runs the service's handling of parameter changes end to end: a request frame goes to the running
 * service through its port, the four-byte reply is compared, and the settings store is then read
 * back to see what was written. The data functions supply rows of server, port, key and value
 * together with the store expected afterwards. The tests share one fixture, which each starts
 * itself and cleanup stops, so no service outlives its row. Settings that must exist beforehand
 * are written between the start and the request. Every test needs root and skips itself otherwise.
 */
#include "servicefixture.h"

#include <service/src/servicesettings.h>

#include <core/local/cryxservicerequest.h>
#include <core/local/localpayloadcodec.h>
#include <core/local/ryxframe.h>
#include <core/net/certificates.h>
#include <core/records/addressutils.h>
#include <core/util/storedsecret.h>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTest>

namespace {

using Cmd = CRyxServiceRequest::ServiceCommand;

// Sender's uid for the rights test. It must differ from 0, because a root sender holds the
// administrator right.
constexpr uid_t Nobody = 65534;
// The three expected replies are four bytes each, which is why the requests below pass 4 as their
// last argument.
const QByteArray Stored = QByteArray::fromHex("00000000");
const QByteArray Refused = QByteArray::fromHex("00000001");
// Differs from Refused, so a test can tell a sender without rights from an administrator whose
// value was turned down.
const QByteArray MissingRights = QByteArray::fromHex("0000002c");

// Builds the record that names the target of a request. An empty server text gives a null
// QHostAddress, which is how the row without a server is made. The port is not checked here, so 0
// and 65536 reach the service unchanged.
DEVICE_INFO serverRecord(const QString &server, uint32_t port)
{
    DEVICE_INFO info;
    info.server = toVaraAddress(QHostAddress(server), 9200);
    info.portNumber = port;
    info.interfaceNumber = -1;
    return info;
}

// Encodes the record, key and value as one payload and wraps it in a CmdSetParameter frame. No
// value is checked on the way, so bad keys and values are left for the service to judge.
QByteArray setFrame(const DEVICE_INFO &info, const QString &key, const QVariant &value)
{
    return RyxFrame::encode(Cmd::CmdSetParameter, LocalPayloadCodec::encodeSetParameter(info, key, value));
}

// Gives the text form of a certificate pin: 32 equal bytes, which become 44 base64 characters.
// Different fill bytes keep the pins of different rows distinguishable.
QByteArray pinText(char fill)
{
    return QByteArray(32, fill).toBase64();
}

// The whole store as text, to show that a refusal changed nothing.
QString settingsDump()
{
    // A new settings object is opened for each dump, so the text reflects the store at the time of
    // the call.
    const auto settings = managerSettings();
    QStringList lines;
    const QStringList keys = settings->allKeys();
    for (const QString &key : keys)
        lines << key + QLatin1Char('=') + settings->value(key).toString();
    return lines.join(QLatin1Char('\n'));
}

} // namespace

class TestServiceParameters : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup();

    void fromAdministrator_data();
    void fromAdministrator();
    void portKeyIsStoredSecret_data();
    void portKeyIsStoredSecret();
    void unwritableSettings();
    void fromOtherUser_data();
    void fromOtherUser();

private:
    ServiceFixture m_fixture;
};

void TestServiceParameters::cleanup()
{
    // Runs after each row, also when a check failed or the row was skipped, so it can be reached
    // without a preceding start.
    m_fixture.stop();
}

void TestServiceParameters::fromAdministrator_data()
{
    // Rows must stream their values in this column order and with these exact types, which is why
    // the ports are written with a u suffix. QFETCH later finds each value by its column name.
    QTest::addColumn<QString>("server");
    QTest::addColumn<uint>("port");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QVariantMap>("before");
    QTest::addColumn<QByteArray>("reply");
    // Values as text; an invalid value: the key is absent.
    QTest::addColumn<QVariantMap>("after");

    const QString v4 = QStringLiteral("192.0.2.10");
    const QString v6 = QStringLiteral("2001:db8::10");
    const QString none;
    const QVariantMap nothing;
    const QString autoConnect = QStringLiteral("autoConnect");
    const QString certSha256 = QStringLiteral("certSha256");
    const QVariant absent;

    // Port n owns bit n - 1 of the server's mask. Port 3 adds 4 to the stored 1 and gives 5, so
    // port 1's setting has to survive the change.
    QTest::newRow("autoConnect true for port 3 on mask 1 gives 5")
        << v4 << 3u << autoConnect << QVariant(true) << QVariantMap{{"slots/192.0.2.10/autoConnect", 1u}} << Stored
        << QVariantMap{{"slots/192.0.2.10/autoConnect", 5u}};
    // Clearing takes away only the port's own bit: 5 without port 1's bit 1 leaves 4, and port 3
    // stays on.
    QTest::newRow("autoConnect false for port 1 on mask 5 gives 4")
        << v4 << 1u << autoConnect << QVariant(false) << QVariantMap{{"slots/192.0.2.10/autoConnect", 5u}} << Stored
        << QVariantMap{{"slots/192.0.2.10/autoConnect", 4u}};
    // Port 2003 counts as port 2, so the mask becomes 2. The row starts without a mask, which
    // therefore has to count as 0.
    QTest::newRow("autoConnect of hub port 2003 sets port 2's bit")
        << v4 << 2003u << autoConnect << QVariant(true) << nothing << Stored
        << QVariantMap{{"slots/192.0.2.10/autoConnect", 2u}};
    // The mask has 32 bits, so port 32 takes the highest one, 0x80000000. The value must be
    // handled as unsigned, since it does not fit a signed 32-bit int.
    QTest::newRow("autoConnect of port 32 wraps to bit 31")
        << v4 << 32u << autoConnect << QVariant(true) << nothing << Stored
        << QVariantMap{{"slots/192.0.2.10/autoConnect", 0x80000000u}};
    // Port 0 has no bit of its own, as bit numbers start from port 1. Together with the row for
    // 65536 it marks both ends of the accepted range.
    QTest::newRow("autoConnect for port 0 is refused")
        << v4 << 0u << autoConnect << QVariant(true) << nothing << Refused
        << QVariantMap{{"slots/192.0.2.10/autoConnect", absent}};
    QTest::newRow("autoConnect for port 65536 is refused")
        << v4 << 65536u << autoConnect << QVariant(true) << nothing << Refused
        << QVariantMap{{"slots/192.0.2.10/autoConnect", absent}};
    QTest::newRow("autoConnect for no server is refused")
        << none << 1u << autoConnect << QVariant(true) << nothing << Refused
        << QVariantMap{{"slots/0.0.0.0/autoConnect", absent}};
    // Key names are case-sensitive. Both spellings are checked, so neither a literal write nor a
    // silently corrected one gets through.
    QTest::newRow("AutoConnect with a capital A is refused")
        << v4 << 1u << QStringLiteral("AutoConnect") << QVariant(true) << nothing << Refused
        << QVariantMap{{"slots/192.0.2.10/AutoConnect", absent}, {"slots/192.0.2.10/autoConnect", absent}};

    QTest::newRow("usbPortKey for port 0 is refused")
        << v4 << 0u << QStringLiteral("usbPortKey") << QVariant(QStringLiteral("s3cret")) << nothing << Refused
        << QVariantMap{{"slots/192.0.2.10/usbPortKey0", absent}};
    // 65 ASCII characters are 65 bytes, one above the limit. The accepted side of the limit is
    // covered by the 64-byte row of the port key test.
    QTest::newRow("usbPortKey above 64 bytes is refused")
        << v4 << 5u << QStringLiteral("usbPortKey") << QVariant(QString(65, QLatin1Char('k'))) << nothing << Refused
        << QVariantMap{{"slots/192.0.2.10/usbPortKey5", absent}};

    // Port 0 is accepted here, unlike for autoConnect and usbPortKey, because a pin belongs to the
    // whole server and its settings path holds no port.
    QTest::newRow("certSha256 for a server without a group creates it")
        << v4 << 0u << certSha256 << QVariant(pinText('\x11')) << nothing << Stored
        << QVariantMap{{"slots/192.0.2.10/certSha256", pinText('\x11')}};
    QTest::newRow("certSha256 of an IPv6 server goes to its IPv6 group")
        << v6 << 0u << certSha256 << QVariant(pinText('\x22')) << nothing << Stored
        << QVariantMap{{"slots/2001:db8::10/certSha256", pinText('\x22')}};
    // The word INSECURE is accepted although it is no 32-byte pin. What is stored is the base64
    // form of the marker from insecureCertificatePin(), not the word itself.
    QTest::newRow("certSha256 INSECURE is stored as the encoded marker")
        << v4 << 0u << certSha256 << QVariant(QStringLiteral("INSECURE")) << nothing << Stored
        << QVariantMap{{"slots/192.0.2.10/certSha256", insecureCertificatePin().toBase64()}};
    // Forgetting a pin leaves the key in place with empty text. The expected value is a valid
    // empty string, which differs from the invalid variant used for an absent key.
    QTest::newRow("certSha256 empty forgets the pin")
        << v4 << 0u << certSha256 << QVariant(QByteArray())
        << QVariantMap{{"slots/192.0.2.10/certSha256", pinText('\x11')}} << Stored
        << QVariantMap{{"slots/192.0.2.10/certSha256", QString()}};
    // The text is proper base64 but decodes to 20 bytes instead of 32. The earlier pin must still
    // be there afterwards, so a bad value cannot wipe a good one.
    QTest::newRow("certSha256 of 20 bytes is refused")
        << v4 << 0u << certSha256 << QVariant(QByteArray(20, '\x33').toBase64())
        << QVariantMap{{"slots/192.0.2.10/certSha256", pinText('\x11')}} << Refused
        << QVariantMap{{"slots/192.0.2.10/certSha256", pinText('\x11')}};
    QTest::newRow("certSha256 that is not base64 is refused")
        << v4 << 0u << certSha256 << QVariant(QByteArray("not*base64*at*all*but*long*enough*to*be*a*pin*")) << nothing
        << Refused << QVariantMap{{"slots/192.0.2.10/certSha256", absent}};

    // Keys that start with options/ are written outside the slots groups, so the server in the
    // record plays no part in the path.
    QTest::newRow("options/useSSL true is stored in group options")
        << v4 << 0u << QStringLiteral("options/useSSL") << QVariant(true) << nothing << Stored
        << QVariantMap{{"options/useSSL", QStringLiteral("true")}};
    QTest::newRow("options/certVerification false is stored in group options")
        << v4 << 0u << QStringLiteral("options/certVerification") << QVariant(false)
        << QVariantMap{{"options/certVerification", true}} << Stored
        << QVariantMap{{"options/certVerification", QStringLiteral("false")}};
    // The bare name must not be taken as short for options/useSSL, so both places are checked for
    // absence.
    QTest::newRow("useSSL without its group is refused")
        << v4 << 0u << QStringLiteral("useSSL") << QVariant(true) << nothing << Refused
        << QVariantMap{{"useSSL", absent}, {"options/useSSL", absent}};
}

// Through the request port, as root: the dispatch's check passes.
void TestServiceParameters::fromAdministrator()
{
    QFETCH(QString, server);
    QFETCH(uint, port);
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QFETCH(QVariantMap, before);
    QFETCH(QByteArray, reply);
    QFETCH(QVariantMap, after);
    if (::geteuid() != 0)
        QSKIP("the administrator right is root's or that of a member of ryxusers");

    QVERIFY(m_fixture.start());
    {
        // The inner scope destroys the settings object before the request is sent. QSettings
        // writes pending changes in its destructor, so the service finds the prepared values in
        // the file.
        const auto settings = managerSettings();
        for (auto it = before.cbegin(); it != before.cend(); ++it)
            settings->setValue(it.key(), it.value());
    }
    // Taken after the preparation and before the request, so it holds the prepared values and
    // nothing the request caused.
    const QString unchanged = settingsDump();

    QCOMPARE(m_fixture.exchange(setFrame(serverRecord(server, port), key, value), 4), reply);

    const auto settings = managerSettings();
    // Brings in what was written to the file from outside this object before the comparison.
    settings->sync();
    const QString mismatch = ServiceTest::settingsMismatch(*settings, after);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    // The expected map names only a few keys. Comparing the whole dump also catches a refused
    // request that wrote somewhere else.
    if (reply == Refused)
        QCOMPARE(settingsDump(), unchanged);
}

void TestServiceParameters::portKeyIsStoredSecret_data()
{
    QTest::addColumn<uint>("port");
    QTest::addColumn<QString>("portKey");
    QTest::addColumn<QString>("storedAs");

    QTest::newRow("port 5") << 5u << QStringLiteral("s3cret-5") << QStringLiteral("slots/192.0.2.10/usbPortKey5");
    QTest::newRow("hub port 2003 is port 2's key")
        << 2003u << QStringLiteral("hub-key") << QStringLiteral("slots/192.0.2.10/usbPortKey2");
    // The limit counts UTF-8 bytes, not characters: 32 characters of two bytes each make exactly
    // 64 bytes, which is still accepted.
    QTest::newRow("64 bytes of UTF-8")
        << 1u << QString(32, QChar(0x00E9)) << QStringLiteral("slots/192.0.2.10/usbPortKey1");
    QTest::newRow("empty clears the key") << 7u << QString() << QStringLiteral("slots/192.0.2.10/usbPortKey7");
}

void TestServiceParameters::portKeyIsStoredSecret()
{
    QFETCH(uint, port);
    QFETCH(QString, portKey);
    QFETCH(QString, storedAs);
    if (::geteuid() != 0)
        QSKIP("the administrator right is root's or that of a member of ryxusers");

    QVERIFY(m_fixture.start());
    // The temporary settings object is destroyed at the end of this statement, which writes the
    // old key out before the request. The test then shows that the old key is replaced, also when
    // the new one is empty.
    managerSettings()->setValue(storedAs, QStringLiteral("old key"));
    QCOMPARE(m_fixture.exchange(setFrame(serverRecord(QStringLiteral("192.0.2.10"), port),
                                         QStringLiteral("usbPortKey"), portKey),
                                4),
             Stored);

    const auto settings = managerSettings();
    settings->sync();
    const QVariant stored = settings->value(storedAs);
    // A byte array holding base64: never the key in the clear.
    QCOMPARE(stored.typeId(), QMetaType::QByteArray);
    // Every byte array contains the empty one, so this check would fail for the row that clears
    // the key.
    if (!portKey.isEmpty())
        QVERIFY(!stored.toByteArray().contains(portKey.toUtf8()));
    // Reading back must give the original text, so the stored form has to be reversible. For the
    // cleared key it must give an empty string.
    QCOMPARE(readStoredSecret(stored), portKey);
}

void TestServiceParameters::unwritableSettings()
{
    if (::geteuid() != 0)
        QSKIP("the administrator right is root's or that of a member of ryxusers");
    QVERIFY(m_fixture.start());
    // A folder where the file should be: not even root can write it.
    const QString file = managerSettings()->fileName();
    // The removal has to succeed, so the file must already exist once the fixture has started.
    // While it is there, mkpath could not create a folder under the same name.
    QVERIFY(QFile::remove(file));
    QVERIFY(QDir().mkpath(file));

    // Both requests are valid and would be stored in a writable file, so Refused can only come
    // from the failed write. One goes to a slots group and the other to options, so both
    // destinations have to report the failure.
    QCOMPARE(m_fixture.exchange(setFrame(serverRecord(QStringLiteral("192.0.2.10"), 3), QStringLiteral("autoConnect"),
                                         true),
                                4),
             Refused);
    QCOMPARE(m_fixture.exchange(setFrame(serverRecord(QStringLiteral("192.0.2.10"), 0),
                                         QStringLiteral("options/useSSL"), true),
                                4),
             Refused);
}

void TestServiceParameters::fromOtherUser_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("target");

    // Each value would be accepted from an administrator, so a refusal can be put down to the
    // sender alone. The targets are the paths such a request would write, with port 2 giving
    // usbPortKey2.
    QTest::newRow("autoConnect") << QStringLiteral("autoConnect") << QVariant(true)
                                 << QStringLiteral("slots/192.0.2.10/autoConnect");
    QTest::newRow("usbPortKey") << QStringLiteral("usbPortKey") << QVariant(QStringLiteral("s3cret"))
                                << QStringLiteral("slots/192.0.2.10/usbPortKey2");
    QTest::newRow("certSha256") << QStringLiteral("certSha256") << QVariant(pinText('\x44'))
                                << QStringLiteral("slots/192.0.2.10/certSha256");
    QTest::newRow("options/certVerification") << QStringLiteral("options/certVerification") << QVariant(true)
                                              << QStringLiteral("options/certVerification");
}

void TestServiceParameters::fromOtherUser()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QFETCH(QString, target);
    if (::geteuid() != 0)
        QSKIP("a peer of another uid needs root to be made");

    QVERIFY(m_fixture.start());
    const QByteArray frame = setFrame(serverRecord(QStringLiteral("192.0.2.10"), 2), key, value);
    QCOMPARE(ServiceTest::sendAsUser(Nobody, m_fixture.requestPort, frame, 4), MissingRights);
    const auto settings = managerSettings();
    settings->sync();
    // The reply alone does not prove that nothing was written, so the target key is looked up as
    // well.
    QVERIFY(!settings->contains(target));
}

QTEST_GUILESS_MAIN(TestServiceParameters)
#include "tst_serviceparameters.moc"
