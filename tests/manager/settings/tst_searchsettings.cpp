/*
 * Checks how the list of multicast interfaces in the search settings is rebuilt from the machine's
 * local addresses, and how those addresses are collected. rebuild_data() crosses protocol choices
 * with earlier lists, and rebuild() runs one such row against a fixed address list set through
 * ManagerSeams. cleanup() takes that fixed list away again, so localAddressesOfUpInterfaces() sees
 * real interfaces. That slot builds virtual links and waits until the addresses found are the
 * expected ones.
 */
#include <manager/src/csearchsettings.h>
#include <manager/src/localaddresses.h>
#include <manager/src/managerseams.h>

#include <core/util/settingskeys.h>

#include <tests/core/net/privatenetwork.h>
#include <tests/support/testsettings.h>

#include <QCoreApplication>
#include <QtTest>

#include <algorithm>

namespace {

using Interface = CSearchSettings::MulticastInterface;

// V4 and V6 are the addresses rebuild() reports as local. Gone is not among them, so an earlier
// entry for it has to drop out even when it was enabled.
const QHostAddress V4(QStringLiteral("192.168.7.5"));
const QHostAddress V6(QStringLiteral("fd00::5"));
const QHostAddress Gone(QStringLiteral("192.168.9.9"));

QStringList texts(const QList<Interface> &interfaces)
{
    QStringList result;
    for (const Interface &entry : interfaces)
        result.append(entry.address.toString() + (entry.enabled ? QStringLiteral(" on") : QStringLiteral(" off")));
    return result;
}

} // namespace

Q_DECLARE_METATYPE(QList<Interface>)

class Tst_searchsettings : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void rebuild_data();
    void rebuild();
    void localAddressesOfUpInterfaces();

private:
    TestSettingsSandbox m_sandbox;
};

void Tst_searchsettings::initTestCase()
{
    // rebuild() builds its QSettings from these two names, so they have to be set before the first
    // row runs.
    QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
    QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::managerApplication));
}

void Tst_searchsettings::cleanup()
{
    // QtTest calls this after each row, failed ones too, so a fixed list cannot leak into the slot
    // that reads real interfaces.
    ManagerSeams::setLocalAddresses(std::nullopt);
}

// Four protocol choices times three earlier lists give 12 rows.
void Tst_searchsettings::rebuild_data()
{
    QTest::addColumn<int>("support");
    QTest::addColumn<QList<Interface>>("old");
    QTest::addColumn<QStringList>("expected");

    const struct
    {
        const char *name;
        QList<Interface> old;
        const char *v4;
        const char *v6;
    } flags[] = {
        {"new interfaces", {}, " on", " on"},
        {"disabled before", {{V4, false}, {V6, false}, {Gone, true}}, " off", " off"},
        // The last equal entry decides.
        {"listed twice", {{V4, true}, {V4, false}, {V6, false}, {V6, true}}, " off", " on"},
    };
    const struct
    {
        const char *name;
        // The value handed to rebuildMulticastInterfaces(). 0 falls back to the stored option,
        // which rebuild() sets to 2, so that row expects the same as "IPv6".
        int support;
        bool v4;
        bool v6;
    } supports[] = {
        {"stored option (IPv6)", 0, false, true},
        {"IPv4", 1, true, false},
        {"IPv6", 2, false, true},
        {"both", 3, true, true},
    };
    for (const auto &support : supports) {
        for (const auto &flag : flags) {
            QStringList expected;
            if (support.v4)
                expected.append(V4.toString() + QLatin1String(flag.v4));
            if (support.v6)
                expected.append(V6.toString() + QLatin1String(flag.v6));
            QTest::addRow("%s, %s", support.name, flag.name) << support.support << flag.old << expected;
        }
    }
}

void Tst_searchsettings::rebuild()
{
    QFETCH(int, support);
    QFETCH(QList<Interface>, old);
    QFETCH(QStringList, expected);

    // The temporary object is destroyed at the end of the statement, which writes the value out
    // before the rebuild reads it. Rows with 1 and 3 also show that an explicit choice wins over
    // the stored 2.
    QSettings(QSettings::SystemScope, QCoreApplication::organizationName(), QCoreApplication::applicationName())
        .setValue(QStringLiteral("options/ipProtocolSupport"), 2u);
    ManagerSeams::setLocalAddresses(QList<QHostAddress>{V4, V6});
    CSearchSettings settings;
    settings.mcAddresses = old;
    rebuildMulticastInterfaces(settings, support);
    QCOMPARE(texts(settings.mcAddresses), expected);
}

// A pair that is up gives all its addresses, the kernel's link-local ones
// too; a pair that is down and the loopback give none.
void Tst_searchsettings::localAddressesOfUpInterfaces()
{
    RYX_RUN_IN_PRIVATE_NETWORK();
    QString output;
    QVERIFY2(PrivateNetwork::addVethPair(10, QStringLiteral("02:00:00:00:00:10"), QStringLiteral("02:00:00:00:00:11"),
                                         &output),
             qPrintable(output));
    QVERIFY2(PrivateNetwork::addVethPair(20, QStringLiteral("02:00:00:00:00:20"), QStringLiteral("02:00:00:00:00:21"),
                                         &output),
             qPrintable(output));
    // Splits at each single space, so an argument cannot itself contain one, and a doubled space
    // would yield an empty argument.
    const auto ip = [](const QString &arguments) { return (QStringLiteral("ip ") + arguments).split(QLatin1Char(' ')); };
    QVERIFY2(PrivateNetwork::runAll({ip(QStringLiteral("link set lo up")),
                                     ip(QStringLiteral("addr add 10.10.0.1/24 dev ryx10")),
                                     ip(QStringLiteral("addr add fd00::10/64 dev ryx10 nodad")),
                                     ip(QStringLiteral("addr add 10.20.0.1/24 dev ryx20")),
                                     ip(QStringLiteral("link set ryx10 up")), ip(QStringLiteral("link set ryx11 up"))},
                                    output),
             qPrintable(output));
    // A veth end has carrier only while its peer is up too, which is why both ends were set up
    // above.
    QVERIFY(PrivateNetwork::waitForCarrier({QStringLiteral("ryx10"), QStringLiteral("ryx11")}));

    // EUI-64 link-local addresses of the two hardware addresses.
    QStringList expected{QStringLiteral("10.10.0.1"), QStringLiteral("fd00::10"),
                         QStringLiteral("fe80::ff:fe00:10%ryx10"), QStringLiteral("fe80::ff:fe00:11%ryx11")};
    // Both lists are sorted because the order in which interfaces are reported is not part of the
    // check.
    std::sort(expected.begin(), expected.end());
    QStringList found;
    // The kernel adds the link-local addresses some time after the link comes up, hence polling
    // for up to 5 s instead of one look. found lives outside the lambda so that a failure can
    // print the last round.
    const bool complete = QTest::qWaitFor(
        [&] {
            QList<QHostAddress> addresses;
            localAddresses(addresses);
            found.clear();
            for (const QHostAddress &address : std::as_const(addresses))
                found.append(address.toString());
            std::sort(found.begin(), found.end());
            return found == expected;
        },
        5000);
    QVERIFY2(complete, qPrintable(found.join(QLatin1Char(' '))));
}

QTEST_GUILESS_MAIN(Tst_searchsettings)
#include "tst_searchsettings.moc"
