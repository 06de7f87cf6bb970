/*
 * Checks how the command-line tool reads settings that it shares with the manager: the store it
 * picks as root, the Auto-Connect bit of a port and the preference for IPv6. The tests write
 * values through QSettings into a sandbox, close or sync that object, and then call the tool's
 * function, which has to find them in the file. The sandbox is created once and emptied before
 * each test row, so no row sees the values of another.
 */
#include <cli/src/clisettings.h>

#include <core/local/serversettings.h>
#include <core/util/settingskeys.h>

#include <tests/support/testsettings.h>

#include <QCoreApplication>
#include <QTest>

#include <memory>

#include <unistd.h>

class TestCliSettings : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void managerApplicationName();
    void rootUsesSystemStore();
    void autoConnectPort_data();
    void autoConnectPort();
    void ipv6Preference_data();
    void ipv6Preference();

private:
    std::unique_ptr<TestSettingsSandbox> m_sandbox;
};

void TestCliSettings::initTestCase()
{
    // The sandbox has to exist before the first QSettings object, or the tests would touch the
    // machine's real settings.
    m_sandbox = std::make_unique<TestSettingsSandbox>();
    QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
    QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::cliApplication));
}

void TestCliSettings::init()
{
    // Qt Test calls init() before each data row as well, which is what makes the "absent" rows
    // truly absent.
    m_sandbox->clear();
}

void TestCliSettings::managerApplicationName()
{
    QCOMPARE(settingsApplicationName(), QLatin1String(SettingsKeys::managerApplication));
}

void TestCliSettings::rootUsesSystemStore()
{
    // The tool's choice of store depends on the user it runs as, and this test covers root alone.
    if (::getuid() != 0)
        QSKIP("the administrator case needs root");
    QSettings manager(QSettings::SystemScope, QLatin1String(SettingsKeys::organization),
                      QLatin1String(SettingsKeys::managerApplication));
    manager.setValue(QStringLiteral("options/globalSelectionList"), false);
    // The object is still open while the tool's function reads, so the value is written out by
    // hand.
    manager.sync();
    QVERIFY(!isGlobalSelectionList());

    // Both start with the opposite of the expected value, so a function that left them alone would
    // fail the test.
    QSettings::Scope scope = QSettings::UserScope;
    QSettings::Format format = QSettings::IniFormat;
    settingsScopeAndFormat(scope, format);
    QCOMPARE(scope, QSettings::SystemScope);
    QCOMPARE(format, QSettings::NativeFormat);
}

void TestCliSettings::autoConnectPort_data()
{
    QTest::addColumn<QVariant>("mask"); // invalid: key absent
    QTest::addColumn<QString>("group");  // the server group the mask is stored in
    QTest::addColumn<QString>("server");
    QTest::addColumn<uint>("port");
    QTest::addColumn<bool>("expected");

    const QString server = QStringLiteral("10.0.0.7");
    // Mask 5 is binary 101: bit 0 stands for port 1 and bit 2 for port 3, and port 2 is off.
    QTest::newRow("port 1 of mask 5") << QVariant(5u) << server << server << 1u << true;
    QTest::newRow("port 2 of mask 5") << QVariant(5u) << server << server << 2u << false;
    QTest::newRow("port 3 of mask 5") << QVariant(5u) << server << server << 3u << true;
    // The bit is (port - 1) modulo 32: port 0 wraps round to bit 31, and port 33 gives 32 modulo
    // 32, bit 0.
    QTest::newRow("port 0 falls on bit 31") << QVariant(0x80000000u) << server << server << 0u << true;
    QTest::newRow("port 33 wraps to bit 0") << QVariant(1u) << server << server << 33u << true;
    // The thousands carry the hub's port: 3002 counts as port 3, bit 2, which is mask 4. 2001
    // counts as port 2, bit 1, which that mask lacks.
    QTest::newRow("device behind a hub on port 3") << QVariant(4u) << server << server << 3002u << true;
    QTest::newRow("device behind a hub on port 2") << QVariant(4u) << server << server << 2001u << false;
    // A value stored as a string must convert to the same mask: 2 is bit 1, port 2.
    QTest::newRow("mask stored as text") << QVariant(QStringLiteral("2")) << server << server << 2u << true;
    QTest::newRow("key absent") << QVariant() << server << server << 1u << false;
    QTest::newRow("other server's group") << QVariant(1u) << server << QStringLiteral("10.0.0.8") << 1u << false;
    QTest::newRow("IPv6 server group") << QVariant(2u) << QStringLiteral("fd00::7") << QStringLiteral("fd00::7") << 2u
                                       << true;
}

void TestCliSettings::autoConnectPort()
{
    QFETCH(QVariant, mask);
    QFETCH(QString, group);
    QFETCH(QString, server);
    QFETCH(uint, port);
    QFETCH(bool, expected);

    // The block ends the settings object before the tool reads, which writes the mask out. An
    // invalid mask writes nothing, so the key is missing.
    if (mask.isValid()) {
        QSettings manager(QSettings::SystemScope, QLatin1String(SettingsKeys::organization),
                          QLatin1String(SettingsKeys::managerApplication));
        manager.beginGroup(QLatin1String(SettingsKeys::slots));
        manager.beginGroup(group);
        manager.setValue(QLatin1String(SettingsKeys::autoConnect), mask);
    }
    QCOMPARE(isAutoConnectPort(server, port), expected);
}

void TestCliSettings::ipv6Preference_data()
{
    QTest::addColumn<QString>("application");
    QTest::addColumn<QVariant>("ipProtocolSupport"); // invalid: absent
    QTest::addColumn<QVariant>("dnsPreferIPv6");
    QTest::addColumn<bool>("expected");

    const QString tool = QLatin1String(SettingsKeys::cliApplication);
    const QString manager = QLatin1String(SettingsKeys::managerApplication);
    QTest::newRow("nothing stored") << tool << QVariant() << QVariant() << false;
    QTest::newRow("IPv6 only in the tool's store") << tool << QVariant(2u) << QVariant() << true;
    // The same values that would prefer IPv6 in the tool's own store must have no effect in the
    // manager's.
    QTest::newRow("IPv6 only in the manager's store") << manager << QVariant(2u) << QVariant(true) << false;
    QTest::newRow("IPv4 only ignores the preference") << tool << QVariant(1u) << QVariant(true) << false;
    // With both protocols allowed (3), dnsPreferIPv6 decides; the rows with 1 and 2 settle it
    // alone.
    QTest::newRow("both protocols, prefer IPv6") << tool << QVariant(3u) << QVariant(true) << true;
    QTest::newRow("both protocols, no preference") << tool << QVariant(3u) << QVariant(false) << false;
}

void TestCliSettings::ipv6Preference()
{
    QFETCH(QString, application);
    QFETCH(QVariant, ipProtocolSupport);
    QFETCH(QVariant, dnsPreferIPv6);
    QFETCH(bool, expected);

    {
        QSettings settings(QSettings::SystemScope, QLatin1String(SettingsKeys::organization), application);
        settings.beginGroup(QLatin1String(SettingsKeys::options));
        // An invalid variant leaves its key out, so the row tests the default and not a stored
        // zero.
        if (ipProtocolSupport.isValid())
            settings.setValue(QLatin1String(SettingsKeys::ipProtocolSupport), ipProtocolSupport);
        if (dnsPreferIPv6.isValid())
            settings.setValue(QLatin1String(SettingsKeys::dnsPreferIPv6), dnsPreferIPv6);
    }
    QCOMPARE(preferIPv6(), expected);
}

QTEST_GUILESS_MAIN(TestCliSettings)
#include "tst_clisettings.moc"
