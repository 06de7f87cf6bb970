/*
 * Checks how stored settings become a proxy for a server, which addresses are exempt from it, and
 * how the result becomes a QNetworkProxy. The settings tests write an option map with
 * storeOptions() and then call the function under test, which has to find the values in the
 * settings by itself. The application names must be set before the first write, and init() empties
 * the store before each row, so no row sees the options of an earlier one. proxyFromInfo() works
 * on a structure filled by hand and needs no settings.
 */
#include <core/net/proxyinfo.h>
#include <core/util/settingskeys.h>
#include <core/util/storedsecret.h>

#include <tests/support/testsettings.h>

#include <QCoreApplication>
#include <QSettings>
#include <QTest>

class TestProxyInfo : public QObject
{
    Q_OBJECT

private:
    // Lives as long as the test object, so it exists before the first slot runs.
    TestSettingsSandbox m_sandbox;

    // Writes the options into the group the code under test reads. The local QSettings is
    // destroyed on return, which writes pending values out before the caller goes on. An empty map
    // stores nothing, which is how the "nothing stored" row gets its state.
    static void storeOptions(const QVariantMap &options)
    {
        QSettings settings(QSettings::SystemScope, QCoreApplication::organizationName(),
                           QCoreApplication::applicationName());
        settings.beginGroup(QLatin1String(SettingsKeys::options));
        for (auto it = options.cbegin(); it != options.cend(); ++it)
            settings.setValue(it.key(), it.value());
    }

    // A SOCKS proxy of the given type with encrypted credentials.
    static QVariantMap proxyOptions(unsigned type, const QString &exceptions = QString())
    {
        // The type stays a full unsigned number, so a row can store a value above one byte, such
        // as 0x105. The exceptions key is written even when the list is empty.
        return {
            {QLatin1String(SettingsKeys::RYXProxyType), type},
            {QLatin1String(SettingsKeys::RYXProxyHost), QStringLiteral("proxy.example.org")},
            {QLatin1String(SettingsKeys::RYXProxyPort), 1080u},
            {QLatin1String(SettingsKeys::RYXProxyUser), storedSecretValue(QStringLiteral("alice"))},
            {QLatin1String(SettingsKeys::RYXProxyPass), storedSecretValue(QStringLiteral("s3cret"))},
            {QLatin1String(SettingsKeys::RYXProxyExceptions), exceptions},
        };
    }

private Q_SLOTS:
    void initTestCase()
    {
        // storeOptions() builds its QSettings from these two names, so they have to be set before
        // a test stores anything. Qt Test runs this slot once, ahead of init() and the rows.
        QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
        QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::managerApplication));
    }

    // Runs before each data row, not just once per test function. Without it the rows that leave
    // keys out would read what the row before them stored.
    void init() { m_sandbox.clear(); }

    void proxyInfoForServer_data()
    {
        QTest::addColumn<QVariantMap>("options");
        QTest::addColumn<QString>("server");
        QTest::addColumn<int>("type");
        // True when host, port and credentials are expected in the result. It is separate from the
        // type because the two do not go together in the row with the unknown type.
        QTest::addColumn<bool>("filled");

        const QString lanServer = QStringLiteral("192.168.1.20");
        QTest::newRow("SOCKS5 with every field") << proxyOptions(5) << lanServer << 5 << true;
        QTest::newRow("SOCKS4") << proxyOptions(4) << lanServer << 4 << true;
        QTest::newRow("server in an exception subnet")
            << proxyOptions(5, QStringLiteral("192.168.0.0/16")) << lanServer << 0 << false;
        QTest::newRow("server outside the exception subnets")
            << proxyOptions(5, QStringLiteral("10.0.0.0/8")) << lanServer << 5 << true;
        // An IPv6 server gets no proxy even with an empty exception list, in line with the IPv6
        // row of isProxyException_data().
        QTest::newRow("IPv6 server") << proxyOptions(5) << QStringLiteral("2001:db8::1") << 0 << false;
        // isProxyException() answers true for a null address, yet here the proxy is expected. The
        // null case therefore has to be settled apart from the exception check.
        QTest::newRow("null address gets the configured proxy")
            << proxyOptions(5, QStringLiteral("192.168.0.0/16")) << QString() << 5 << true;
        QTest::newRow("no proxy") << proxyOptions(0) << lanServer << 0 << false;
        // Type 3 is reported as 0 while the other fields are still filled, so a caller cannot take
        // type 0 to mean that the host is empty.
        QTest::newRow("unknown type still fills the fields") << proxyOptions(3) << lanServer << 0 << true;
        // 0x105 has the low byte 0x05, which gives SOCKS5. In the next row 0x100 has the low byte
        // 0 and counts as no proxy, although the stored number is not zero.
        QTest::newRow("type read by its low byte") << proxyOptions(0x105) << lanServer << 5 << true;
        QTest::newRow("low byte zero") << proxyOptions(0x100) << lanServer << 0 << false;
        QTest::newRow("nothing stored") << QVariantMap() << lanServer << 0 << false;
    }

    void proxyInfoForServer()
    {
        QFETCH(QVariantMap, options);
        QFETCH(QString, server);
        QFETCH(int, type);
        QFETCH(bool, filled);

        storeOptions(options);
        const std::unique_ptr<PROXY_INFO> info = ::proxyInfoForServer(QHostAddress(server));
        // An object comes back in the rows without a proxy too, with type 0 rather than a null
        // pointer.
        QVERIFY(info);
        QCOMPARE(info->type, type);
        if (filled) {
            QCOMPARE(info->host, QByteArray("proxy.example.org"));
            QCOMPARE(info->port, quint16(1080));
            QCOMPARE(info->user, QByteArray("alice"));
            QCOMPARE(info->password, QByteArray("s3cret"));
        } else {
            // Null and not merely empty: with no proxy these fields are expected as a
            // default-constructed QByteArray leaves them.
            QVERIFY(info->host.isNull());
            QCOMPARE(info->port, quint16(0));
            QVERIFY(info->user.isNull());
            QVERIFY(info->password.isNull());
        }
    }

    void credentials_data()
    {
        // A QVariant column lets a row hold an encrypted value, a plain string or an invalid
        // variant, and the invalid one means that the key is not stored.
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("encrypted") << storedSecretValue(QStringLiteral("bob")) << QByteArray("bob");
        // Text that was never encrypted is passed through as it stands, unlike the value of the
        // last row, which gives null credentials.
        QTest::newRow("plain text") << QVariant(QStringLiteral("bob")) << QByteArray("bob");
        QTest::newRow("absent") << QVariant() << QByteArray();
        QTest::newRow("empty") << QVariant(QString()) << QByteArray();
        // Sixteen bytes that are no cipher text of this host, as after copying
        // the settings from another machine.
        QTest::newRow("does not decrypt here")
            << QVariant(QByteArray("AAECAwQFBgcICQoLDA0ODw==")) << QByteArray();
    }

    void credentials()
    {
        QFETCH(QVariant, stored);
        QFETCH(QByteArray, expected);

        QVariantMap options{{QLatin1String(SettingsKeys::RYXProxyType), 5u}};
        // For the "absent" row both keys stay out of the settings. The "empty" row holds a valid
        // variant with a null string, so its keys are written.
        if (stored.isValid()) {
            options.insert(QLatin1String(SettingsKeys::RYXProxyUser), stored);
            options.insert(QLatin1String(SettingsKeys::RYXProxyPass), stored);
        }
        storeOptions(options);
        // The null address gets the configured proxy whatever the exceptions say, so the outcome
        // depends on the credentials alone.
        const std::unique_ptr<PROXY_INFO> info = ::proxyInfoForServer(QHostAddress());
        QCOMPARE(info->user, expected);
        // QByteArray compares null and empty as equal, so the null state needs a check of its own.
        QCOMPARE(info->user.isNull(), expected.isNull());
        QCOMPARE(info->password, expected);
        QCOMPARE(info->password.isNull(), expected.isNull());
    }

    void isProxyException_data()
    {
        QTest::addColumn<QString>("exceptions");
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("expected");

        const QString list = QStringLiteral(" 10.0.0.0/8 ,, 172.16.0.0/255.240.0.0");
        QTest::newRow("prefix form, spaces around") << list << "10.1.2.3" << true;
        QTest::newRow("netmask form") << list << "172.20.0.1" << true;
        QTest::newRow("just outside the netmask") << list << "172.32.0.1" << false;
        QTest::newRow("in no subnet") << list << "192.168.1.1" << false;
        // An entry without a prefix or a mask stands for that one address.
        QTest::newRow("bare address") << "192.168.5.5" << "192.168.5.5" << true;
        QTest::newRow("entry that is no subnet") << "proxy-free-zone" << "192.168.5.5" << false;
        QTest::newRow("empty list") << "" << "10.1.2.3" << false;
        // IPv6 and null addresses count as exceptions even when the list is empty.
        QTest::newRow("IPv6 address") << "" << "fe80::1" << true;
        QTest::newRow("null address") << "" << "" << true;
    }

    void isProxyException()
    {
        QFETCH(QString, exceptions);
        QFETCH(QString, address);
        QFETCH(bool, expected);

        // Just the list is stored, with no proxy type or host, so the answer must not depend on a
        // proxy being configured.
        storeOptions({{QLatin1String(SettingsKeys::RYXProxyExceptions), exceptions}});
        QCOMPARE(::isProxyException(QHostAddress(address)), expected);
    }

    // Written by hand without quotes, the list reads back as a string list.
    void isProxyExceptionFromUnquotedList()
    {
        // The second entry keeps its leading blank, as it would after a comma in a list that was
        // split. It has to be trimmed here just as in the form with one string.
        storeOptions({{QLatin1String(SettingsKeys::RYXProxyExceptions),
                       QStringList{QStringLiteral("10.0.0.0/8"), QStringLiteral(" 192.168.0.0/16")}}});
        QVERIFY(::isProxyException(QHostAddress(QStringLiteral("10.1.2.3"))));
        QVERIFY(::isProxyException(QHostAddress(QStringLiteral("192.168.7.7"))));
        QVERIFY(!::isProxyException(QHostAddress(QStringLiteral("172.20.0.1"))));
    }

    void proxyFromInfo_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("expected");

        QTest::newRow("SOCKS5") << int(PROXY_INFO::Socks5) << int(QNetworkProxy::Socks5Proxy);
        // QNetworkProxy has no type for SOCKS4, so the expected result is no proxy rather than a
        // SOCKS5 one with the same host.
        QTest::newRow("SOCKS4 gives no proxy") << int(PROXY_INFO::Socks4) << int(QNetworkProxy::NoProxy);
        QTest::newRow("no proxy") << int(PROXY_INFO::None) << int(QNetworkProxy::NoProxy);
    }

    void proxyFromInfo()
    {
        QFETCH(int, type);
        QFETCH(int, expected);

        PROXY_INFO info;
        info.type = type;
        // The fields are filled for each type, so a NoProxy result comes from the type and not
        // from a missing host.
        info.host = "proxy.example.org";
        info.port = 1080;
        info.user = "alice";
        info.password = "s3cret";
        const QNetworkProxy proxy = ::proxyFromInfo(info);
        QCOMPARE(int(proxy.type()), expected);
        if (type == PROXY_INFO::Socks5) {
            QCOMPARE(proxy.hostName(), QStringLiteral("proxy.example.org"));
            QCOMPARE(proxy.port(), quint16(1080));
            QCOMPARE(proxy.user(), QStringLiteral("alice"));
            QCOMPARE(proxy.password(), QStringLiteral("s3cret"));
        }
    }
};

QTEST_GUILESS_MAIN(TestProxyInfo)
#include "tst_proxyinfo.moc"
