/*
 * Tests the functions that keep stored server groups, each named by an address, in step with where
 * a host is now, and those that read protocol and auto-connect options. Each case writes a
 * settings tree, calls one function and compares the result or the whole tree below slots. Stores
 * are opened briefly under one organization and application name, so the tests and the functions
 * that open their own settings meet in the same data. The sandbox is cleared before each row,
 * because stored options would otherwise leak into the next.
 */
#include <core/local/serversettings.h>
#include <core/util/settingskeys.h>

#include <tests/support/testsettings.h>

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QTest>

#include <memory>

// Hides the four operations as the manager's store does (not virtual): the
// move functions must call these, and the test sees every write they make.
class RecordingSettings : public QSettings
{
public:
    using QSettings::QSettings;

    // Hiding goes by static type: a call through a plain QSettings reference would skip these
    // versions and leave no trace in the log.
    QVariant value(const QString &key, const QVariant &defaultValue = QVariant()) const
    {
        return QSettings::value(key, defaultValue);
    }
    // The log entry holds the full path, so a write is told apart by group as well: key "c" inside
    // group "a/b" is noted as "set a/b/c".
    void setValue(const QString &key, const QVariant &value)
    {
        writes.append(QStringLiteral("set ") + fullPath(key));
        QSettings::setValue(key, value);
    }
    void remove(const QString &key)
    {
        writes.append(QStringLiteral("remove ") + fullPath(key));
        QSettings::remove(key);
    }
    QStringList childGroups() const { return QSettings::childGroups(); }

    QStringList writes;

private:
    QString fullPath(const QString &key) const
    {
        return group().isEmpty() ? key : group() + QLatin1Char('/') + key;
    }
};

// The names are read at the time of the call, so initTestCase() has to set them first. Each caller
// gets its own store object with an empty log, and destroying it flushes pending changes.
static std::unique_ptr<RecordingSettings> openStore()
{
    return std::make_unique<RecordingSettings>(QSettings::SystemScope, QCoreApplication::organizationName(),
                                               QCoreApplication::applicationName());
}

// Every key below slots, with its value.
static QVariantMap slotsTree()
{
    const auto settings = openStore();
    settings->beginGroup(QLatin1String(SettingsKeys::slots));
    QVariantMap tree;
    const QStringList keys = settings->allKeys();
    for (const QString &key : keys)
        tree.insert(key, settings->value(key));
    return tree;
}

static void writeSlots(const QVariantMap &tree)
{
    // Slashes in the keys create the nested groups. These writes go to the log of this short-lived
    // store, so the store handed to the tested function starts with an empty one.
    const auto settings = openStore();
    settings->beginGroup(QLatin1String(SettingsKeys::slots));
    for (auto it = tree.cbegin(); it != tree.cend(); ++it)
        settings->setValue(it.key(), it.value());
}

// The keys of one server group, placed under the given address.
static QVariantMap serverGroup(const QString &address, const QVariantMap &keys)
{
    QVariantMap tree;
    for (auto it = keys.cbegin(); it != keys.cend(); ++it)
        tree.insert(address + QLatin1Char('/') + it.key(), it.value());
    return tree;
}

// Taken by value, so the caller's map stays as it was. For a key in both maps the value from b
// replaces that from a, which makes the argument order matter.
static QVariantMap merged(QVariantMap a, const QVariantMap &b)
{
    a.insert(b);
    return a;
}

// Looks for the name as a whole field after the address: "::1 localhost ip6-localhost" has it, a
// line starting with # is passed over. simplified() turns tabs and runs of blanks into single
// spaces so that split works. A file that can't be opened counts as not having the name.
static bool hostsFileHas(const QByteArray &name)
{
    QFile hosts(QStringLiteral("/etc/hosts"));
    if (!hosts.open(QIODevice::ReadOnly))
        return false;
    while (!hosts.atEnd()) {
        const QList<QByteArray> fields = hosts.readLine().simplified().split(' ');
        if (!fields.isEmpty() && !fields.first().startsWith('#') && fields.mid(1).contains(name))
            return true;
    }
    return false;
}

class TestServerSettings : public QObject
{
    Q_OBJECT

private:
    TestSettingsSandbox m_sandbox;

    // A server with port subgroups, an array, a pin and a port key: all of it
    // has to follow a move.
    static QVariantMap fullServer(const QString &hostName)
    {
        // The array follows the QSettings layout, a size key and entries counted from 1, here
        // inside a subgroup. Copying only direct keys would lose everything under "slot 3", and
        // copying one level would still lose the vendor ids. Numbers are strings because a text
        // settings file can return them as strings, which would upset the comparison.
        return {
            {QStringLiteral("hostname"), hostName},
            {QStringLiteral("port"), QStringLiteral("9200")},
            {QStringLiteral("autoConnect"), QStringLiteral("5")},
            {QStringLiteral("certSha256"), QByteArray("c2hhMjU2")},
            {QStringLiteral("usbPortKey3"), QByteArray("a2V5")},
            {QStringLiteral("slot 3/slot"), QStringLiteral("3")},
            {QStringLiteral("slot 3/name"), QStringLiteral("Printer")},
            {QStringLiteral("slot 3/size"), QStringLiteral("2")},
            {QStringLiteral("slot 3/1/vendorId"), QStringLiteral("1027")},
            {QStringLiteral("slot 3/2/vendorId"), QStringLiteral("1133")},
        };
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Has to run before any store is opened, since openStore() builds the location from these
        // two names. Qt Test calls it once, ahead of all test functions.
        QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
        QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::managerApplication));
    }

    // Qt Test calls this before each data row, not just each function. Rows named "nothing stored"
    // depend on it, as earlier rows do store the option.
    void init() { m_sandbox.clear(); }

    void refreshSlotHostAddresses_data()
    {
        QTest::addColumn<QVariantMap>("before");
        QTest::addColumn<bool>("preferV6");
        QTest::addColumn<QVariantMap>("after");

        const QString localhost = QStringLiteral("localhost");
        const QVariantMap server = fullServer(localhost);

        QTest::newRow("moved with every key, old group gone")
            << serverGroup(QStringLiteral("10.0.0.5"), server) << false
            << serverGroup(QStringLiteral("127.0.0.1"), server);

        // Before and after are equal here, which also makes the test demand that nothing is
        // written at all.
        QTest::newRow("already at its address")
            << serverGroup(QStringLiteral("127.0.0.1"), server) << false
            << serverGroup(QStringLiteral("127.0.0.1"), server);

        // The host name is itself an IPv6 address, so no name service is involved and the lookup
        // has no IPv4 result. With IPv4 preferred the group keeps its outdated address rather than
        // change protocol; with IPv6 preferred it moves to "::1".
        const QVariantMap v6Literal = serverGroup(QStringLiteral("10.0.0.5"), fullServer(QStringLiteral("::1")));
        QTest::newRow("only IPv6 results while IPv4 preferred") << v6Literal << false << v6Literal;
        QTest::newRow("IPv6 preferred") << v6Literal << true
                                        << serverGroup(QStringLiteral("::1"), fullServer(QStringLiteral("::1")));

        const QVariantMap v6Name =
            serverGroup(QStringLiteral("10.0.0.5"), fullServer(QStringLiteral("ip6-localhost")));
        QTest::newRow("IPv6-only host name while IPv4 preferred") << v6Name << false << v6Name;

        // The two groups share hostname and name but each has one key of its own. After the merge
        // name is "second", port 9201 comes from the first and sslPort 9444 from the second, so a
        // merge that replaced the whole group would lose the port.
        const QVariantMap first{{QStringLiteral("hostname"), localhost},
                                {QStringLiteral("name"), QStringLiteral("first")},
                                {QStringLiteral("port"), QStringLiteral("9201")}};
        const QVariantMap second{{QStringLiteral("hostname"), localhost},
                                 {QStringLiteral("name"), QStringLiteral("second")},
                                 {QStringLiteral("sslPort"), QStringLiteral("9444")}};
        QTest::newRow("two groups merged, later wins")
            << merged(serverGroup(QStringLiteral("10.0.0.5"), first), serverGroup(QStringLiteral("10.0.0.7"), second))
            << false << serverGroup(QStringLiteral("127.0.0.1"), merged(first, second));

        // One group is named by no address although it has a host name, the other has an address
        // but no host name. The third one does move, which tells skipping these two from a refresh
        // that does nothing.
        const QVariantMap notAddress = serverGroup(QStringLiteral("printserver"), first);
        const QVariantMap noHostName =
            serverGroup(QStringLiteral("10.0.0.8"), {{QStringLiteral("name"), QStringLiteral("plain")}});
        QTest::newRow("groups without an address or a host name stay")
            << merged(merged(notAddress, noHostName), serverGroup(QStringLiteral("10.0.0.5"), second)) << false
            << merged(merged(notAddress, noHostName), serverGroup(QStringLiteral("127.0.0.1"), second));
    }

    void refreshSlotHostAddresses()
    {
        QFETCH(QVariantMap, before);
        QFETCH(bool, preferV6);
        QFETCH(QVariantMap, after);

        // Where the name is unknown the lookup would fail, the group would stay for that reason
        // and the row would pass without testing the protocol preference. QSKIP leaves out this
        // row only.
        if (QByteArray(QTest::currentDataTag()).contains("IPv6-only host name") && !hostsFileHas("ip6-localhost"))
            QSKIP("/etc/hosts has no ip6-localhost");
        writeSlots(before);
        {
            // The store is passed at its root, with no group open: this function finds slots by
            // itself, unlike renameSlotGroup and moveSlotGroup below, which expect the caller to
            // have opened it.
            const auto settings = openStore();
            ::refreshSlotHostAddresses(*settings, preferV6);
            // Comparing trees can't show a group that was removed and written back unchanged, or a
            // key set to its old value; the empty log can.
            if (before == after)
                QCOMPARE(settings->writes, QStringList());
        }
        QCOMPARE(slotsTree(), after);
    }

    void renameSlotGroup_data()
    {
        QTest::addColumn<QString>("storedHostName");
        QTest::addColumn<QString>("hostName");
        QTest::addColumn<QString>("newAddress");
        QTest::addColumn<bool>("expected");
        QTest::addColumn<QString>("groupAfter");

        // The result says whether the group is at the new address afterwards, not whether
        // something was written: equal addresses give true without a write.
        QTest::newRow("moved") << "srv" << "srv" << "10.0.0.6" << true << "10.0.0.6";
        QTest::newRow("equal addresses") << "srv" << "srv" << "10.0.0.5" << true << "10.0.0.5";
        QTest::newRow("other stored host name") << "other" << "srv" << "10.0.0.6" << false << "10.0.0.5";
        // Host names are compared with case, so "Srv" is not "srv" and the group stays at
        // 10.0.0.5.
        QTest::newRow("host names differ in case") << "Srv" << "srv" << "10.0.0.6" << false << "10.0.0.5";
        // A missing key reads as an empty string, which would equal the empty name asked for. The
        // expected false means that two empty names are no match.
        QTest::newRow("no stored host name") << "" << "" << "10.0.0.6" << false << "10.0.0.5";
    }

    void renameSlotGroup()
    {
        QFETCH(QString, storedHostName);
        QFETCH(QString, hostName);
        QFETCH(QString, newAddress);
        QFETCH(bool, expected);
        QFETCH(QString, groupAfter);

        QVariantMap keys = fullServer(storedHostName);
        // Removes the key instead of storing an empty value, so that the group really has no host
        // name entry.
        if (storedHostName.isEmpty())
            keys.remove(QStringLiteral("hostname"));
        writeSlots(serverGroup(QStringLiteral("10.0.0.5"), keys));
        {
            const auto settings = openStore();
            // The function works relative to the current group, so slots must be open before the
            // call or the address would be looked up at the root.
            settings->beginGroup(QLatin1String(SettingsKeys::slots));
            QCOMPARE(::renameSlotGroup(*settings, hostName, QHostAddress(QStringLiteral("10.0.0.5")),
                                       QHostAddress(newAddress)),
                     expected);
            // Covers the refusals and the equal addresses alike: whenever the group ends where it
            // began, not one write is allowed.
            if (groupAfter == QLatin1String("10.0.0.5"))
                QCOMPARE(settings->writes, QStringList());
        }
        QCOMPARE(slotsTree(), serverGroup(groupAfter, keys));
    }

    void moveSlotGroup_data()
    {
        QTest::addColumn<QVariantMap>("before");
        QTest::addColumn<QString>("oldAddress");
        QTest::addColumn<QString>("newAddress");
        QTest::addColumn<QVariantMap>("after");

        // This move goes by address and is given no host name, so the empty hostname is just one
        // more key to carry along.
        const QVariantMap server = fullServer(QString());
        const QVariantMap other{{QStringLiteral("name"), QStringLiteral("other")}};
        const QString linkLocal = QStringLiteral("169.254.1.2");
        const QString target = QStringLiteral("10.0.0.6");

        QTest::newRow("port groups and arrays follow, old group gone")
            << serverGroup(linkLocal, server) << linkLocal << target << serverGroup(target, server);
        QTest::newRow("other servers stay")
            << merged(serverGroup(linkLocal, server), serverGroup(QStringLiteral("10.0.0.1"), other)) << linkLocal
            << target << merged(serverGroup(target, server), serverGroup(QStringLiteral("10.0.0.1"), other));
        // The group at the target has a single key, name, which the moved one has only inside
        // "slot 3". All 11 keys must survive: the target is neither cleared first nor left
        // untouched.
        QTest::newRow("merged into the group at the new address")
            << merged(serverGroup(linkLocal, server), serverGroup(target, other)) << linkLocal << target
            << serverGroup(target, merged(other, server));
        // The part after % belongs to the address and so to the group name. Dropping it would make
        // the old group impossible to find, or put the keys under plain "fe80::2".
        QTest::newRow("IPv6 with scope") << serverGroup(QStringLiteral("fe80::1%lo"), server) << "fe80::1%lo"
                                         << "fe80::2%lo" << serverGroup(QStringLiteral("fe80::2%lo"), server);
        // Copying a group onto itself and then removing the old address would delete it, so equal
        // addresses have to end the move before any write.
        QTest::newRow("equal addresses") << serverGroup(linkLocal, server) << linkLocal << linkLocal
                                         << serverGroup(linkLocal, server);
        // With nothing to move, no empty group may appear at the target and the unrelated server
        // stays as it is.
        QTest::newRow("no old group") << serverGroup(QStringLiteral("10.0.0.1"), other) << linkLocal << target
                                      << serverGroup(QStringLiteral("10.0.0.1"), other);
    }

    void moveSlotGroup()
    {
        QFETCH(QVariantMap, before);
        QFETCH(QString, oldAddress);
        QFETCH(QString, newAddress);
        QFETCH(QVariantMap, after);

        writeSlots(before);
        {
            const auto settings = openStore();
            settings->beginGroup(QLatin1String(SettingsKeys::slots));
            ::moveSlotGroup(*settings, QHostAddress(oldAddress), QHostAddress(newAddress));
            if (before == after)
                QCOMPARE(settings->writes, QStringList());
        }
        QCOMPARE(slotsTree(), after);
    }

    void renameSlotGroupOfHost_data()
    {
        QTest::addColumn<QVariantMap>("before");
        QTest::addColumn<QVariantMap>("after");

        const QVariantMap srv{{QStringLiteral("hostname"), QStringLiteral("srv")},
                              {QStringLiteral("slot 1/name"), QStringLiteral("one")}};
        const QVariantMap other{{QStringLiteral("hostname"), QStringLiteral("other")}};

        QTest::newRow("the group of that host moved")
            << merged(serverGroup(QStringLiteral("10.0.0.1"), other), serverGroup(QStringLiteral("10.0.0.5"), srv))
            << merged(serverGroup(QStringLiteral("10.0.0.1"), other), serverGroup(QStringLiteral("10.0.0.9"), srv));
        QTest::newRow("only the first group of that host moved")
            << merged(serverGroup(QStringLiteral("10.0.0.5"), srv), serverGroup(QStringLiteral("10.0.0.6"), srv))
            << merged(serverGroup(QStringLiteral("10.0.0.9"), srv), serverGroup(QStringLiteral("10.0.0.6"), srv));
        // The stored hostname does match here, but the group name "srv" is not an address, and
        // that alone keeps the group in place.
        QTest::newRow("group named by no address") << serverGroup(QStringLiteral("srv"), srv)
                                                   << serverGroup(QStringLiteral("srv"), srv);
    }

    void renameSlotGroupOfHost()
    {
        QFETCH(QVariantMap, before);
        QFETCH(QVariantMap, after);

        writeSlots(before);
        {
            const auto settings = openStore();
            ::renameSlotGroupOfHost(*settings, QStringLiteral("srv"), QHostAddress(QStringLiteral("10.0.0.9")));
            // The function gets the store at its root and has to close each group it opens; a
            // group left open would shift every later key of the caller.
            QCOMPARE(settings->group(), QString());
        }
        QCOMPARE(slotsTree(), after);
    }

    void isIpProtocolAllowed_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<int>("protocol");
        QTest::addColumn<unsigned>("mode");
        QTest::addColumn<bool>("expected");

        const int v4 = QAbstractSocket::IPv4Protocol;
        const int v6 = QAbstractSocket::IPv6Protocol;
        // Mode 0 means that the stored option decides, and a missing option acts like IPv4 only.
        // Options and modes read as bits: 1 allows IPv4, 2 allows IPv6, and 3 both.
        QTest::newRow("nothing stored, IPv4") << QVariant() << v4 << 0u << true;
        QTest::newRow("nothing stored, IPv6") << QVariant() << v6 << 0u << false;
        QTest::newRow("stored IPv6 only, IPv4") << QVariant(2) << v4 << 0u << false;
        QTest::newRow("stored IPv6 only, IPv6") << QVariant(2) << v6 << 0u << true;
        QTest::newRow("stored both, IPv6") << QVariant(3) << v6 << 0u << true;
        QTest::newRow("mode 1, IPv6") << QVariant() << v6 << 1u << false;
        QTest::newRow("mode 2, IPv4") << QVariant() << v4 << 2u << false;
        QTest::newRow("mode 2, IPv6") << QVariant() << v6 << 2u << true;
        // The stored 1 alone would refuse IPv6; the call still succeeds because a mode other than
        // 0 replaces the option instead of being combined with it.
        QTest::newRow("mode 3 ignores the stored option") << QVariant(1) << v6 << 3u << true;
        QTest::newRow("mode 3, IPv4") << QVariant() << v4 << 3u << true;
        // Both bits are set, yet the answer is false: a protocol that is neither IPv4 nor IPv6 is
        // refused whatever the mode.
        QTest::newRow("any other protocol") << QVariant() << int(QAbstractSocket::AnyIPProtocol) << 3u << false;
    }

    void isIpProtocolAllowed()
    {
        QFETCH(QVariant, stored);
        QFETCH(int, protocol);
        QFETCH(unsigned, mode);
        QFETCH(bool, expected);

        // An invalid variant stands for a key that is not there, which differs from a stored 0.
        // The temporary store is gone at the end of the statement, so the value is in place before
        // the function opens its own settings.
        if (stored.isValid())
            openStore()->setValue(QStringLiteral("options/ipProtocolSupport"), stored);
        QCOMPARE(::isIpProtocolAllowed(protocol, mode), expected);
    }

    void preferIPv6_data()
    {
        QTest::addColumn<QVariant>("support");
        QTest::addColumn<QVariant>("preference");
        QTest::addColumn<bool>("expected");

        QTest::newRow("nothing stored") << QVariant() << QVariant() << false;
        // The preference counts only when both protocols are supported. With 1 or 2 the single
        // supported protocol decides, so each of these two rows stores a preference that says the
        // opposite of the result.
        QTest::newRow("IPv4 only, preference ignored") << QVariant(1) << QVariant(true) << false;
        QTest::newRow("IPv6 only, preference ignored") << QVariant(2) << QVariant(false) << true;
        QTest::newRow("both, IPv6 preferred") << QVariant(3) << QVariant(true) << true;
        QTest::newRow("both, no preference stored") << QVariant(3) << QVariant() << false;
        // 7 is none of the regular values 1 to 3; it is expected to behave like 3 and let the
        // preference decide.
        QTest::newRow("odd value, IPv6 preferred") << QVariant(7) << QVariant(true) << true;
    }

    void preferIPv6()
    {
        QFETCH(QVariant, support);
        QFETCH(QVariant, preference);
        QFETCH(bool, expected);

        {
            const auto settings = openStore();
            if (support.isValid())
                settings->setValue(QStringLiteral("options/ipProtocolSupport"), support);
            if (preference.isValid())
                settings->setValue(QStringLiteral("options/dnsPreferIPv6"), preference);
        }
        QCOMPARE(::preferIPv6(), expected);
    }

    void isAutoConnectDevice_data()
    {
        QTest::addColumn<unsigned>("vendorId");
        QTest::addColumn<unsigned>("productId");
        QTest::addColumn<QString>("serialNumber");
        QTest::addColumn<bool>("expected");

        QTest::newRow("listed device") << 0x0403u << 0x6001u << "A1B2" << true;
        // Only the low 16 bits of an id count: 0x10403 is cut to 0x0403, and in the next row
        // 0x16001 to 0x6001, so both still match the first entry.
        QTest::newRow("vendor id above 16 bits") << 0x10000u + 0x0403u << 0x6001u << "A1B2" << true;
        QTest::newRow("product id above 16 bits") << 0x0403u << 0x16001u << "A1B2" << true;
        QTest::newRow("serial number differs in case") << 0x0403u << 0x6001u << "a1b2" << false;
        // An entry with a serial number needs exactly that one, so a device reporting none does
        // not match it. The second entry has an empty number and matches a device without one.
        QTest::newRow("serial number missing") << 0x0403u << 0x6001u << "" << false;
        QTest::newRow("second entry, no serial number") << 0x046du << 0xc52bu << "" << true;
        QTest::newRow("other product") << 0x0403u << 0x6010u << "A1B2" << false;
    }

    void isAutoConnectDevice()
    {
        QFETCH(unsigned, vendorId);
        QFETCH(unsigned, productId);
        QFETCH(QString, serialNumber);
        QFETCH(bool, expected);

        {
            // Stores two entries as a settings array below options. setArrayIndex() counts from 0
            // while the stored key paths count from 1, so these become entries 1 and 2.
            const auto settings = openStore();
            settings->beginGroup(QLatin1String(SettingsKeys::options));
            settings->beginWriteArray(QLatin1String(SettingsKeys::autoConnect));
            settings->setArrayIndex(0);
            settings->setValue(QStringLiteral("vendorId"), 0x0403u);
            settings->setValue(QStringLiteral("productId"), 0x6001u);
            settings->setValue(QStringLiteral("serialNumber"), QStringLiteral("A1B2"));
            settings->setArrayIndex(1);
            settings->setValue(QStringLiteral("vendorId"), 0x046du);
            settings->setValue(QStringLiteral("productId"), 0xc52bu);
            settings->setValue(QStringLiteral("serialNumber"), QString());
            // No size was given to beginWriteArray(), so endArray() stores it, here 2. Without
            // that key beginReadArray() would report an empty array and no device would match.
            settings->endArray();
        }
        QCOMPARE(::isAutoConnectDevice(vendorId, productId, serialNumber), expected);
    }
};

// Runs the slots under a QCoreApplication, without a GUI. The moc file has to be included after
// the class because the Q_OBJECT class is defined in this source file, not in a header.
QTEST_GUILESS_MAIN(TestServerSettings)
#include "tst_serversettings.moc"
