/*
 * Tests how the manager's server object stores its address, description and pin, and how it keeps
 * track of running probes. The tests of stored values use a server on the stack and go through its
 * constructor, setters and getters. refreshBookkeeping runs a real probe against a silent local
 * listener. It checks that overlapping starts end in a single getUsbDescrFinished, and that the
 * list of refreshing servers and the device list are already cleaned up when that signal arrives.
 */
#include <manager/src/cusbdeviceserver.h>

#include <core/protocol/varadevice.h>
#include <core/protocol/varadevicelist.h>
#include <core/records/inaddr.h>
#include <core/util/settingskeys.h>

#include <tests/support/testsettings.h>

#include "serverpeers.h"

#include <QNetworkInterface>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <algorithm>
#include <array>

namespace {

// The count is 4 whatever the product, so the 0 that description expects without a product has to
// come from CUsbDeviceServer.
KvxDeviceInfo namedInfo(const char *name, const char *product)
{
    KvxDeviceInfo info;
    info.name = QLatin1String(name);
    info.product = QLatin1String(product);
    info.numberOfPorts = 4;
    return info;
}

} // namespace

class TestCUsbDeviceServer : public QObject
{
    Q_OBJECT

private:
    TestSettingsSandbox m_sandbox;

private Q_SLOTS:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
        QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::managerApplication));
    }

    void addressRoundTrip_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<uint>("kind");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("scoped");

        // The bytes are the octets from left to right: c0 is 192, 00 is 0, 02 is 2 and 07 is 7.
        QTest::newRow("IPv4 in network order") << QStringLiteral("192.0.2.7") << uint(InAddrIpv4)
                                               << QByteArray::fromHex("c0000207") << false;
        QTest::newRow("global IPv6") << QStringLiteral("2001:db8::7") << uint(InAddrIpv6)
                                     << QByteArray::fromHex("20010db8000000000000000000000007") << false;
        // The scope is a name in the QHostAddress but a number in the record. lo is used because
        // the test can look up its index.
        QTest::newRow("link-local IPv6 with scope") << QStringLiteral("fe80::1%lo") << uint(InAddrIpv6)
                                                    << QByteArray::fromHex("fe800000000000000000000000000001")
                                                    << true;
        QTest::newRow("null leaves the record unset") << QString() << uint(InAddrNone) << QByteArray() << false;
    }

    void addressRoundTrip()
    {
        QFETCH(QString, address);
        QFETCH(uint, kind);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, scoped);

        // For the null row the record's kind is InAddrNone, so neither branch below runs and just
        // the way back is checked.
        const QHostAddress given = address.isNull() ? QHostAddress() : QHostAddress(address);
        CUsbDeviceServer server(namedInfo("A", "Hub"), given, 9210);
        const InAddr record = server.serverAddress();
        QCOMPARE(record.kind, kind);
        QCOMPARE(server.plainPort(), uint16_t(9210));
        QCOMPARE(server.tlsPort(), uint16_t(9443));
        QVERIFY(!server.isTls());
        if (kind == InAddrIpv4) {
            // The length is given explicitly because the address contains zero bytes, at which a
            // plain string conversion would stop.
            QCOMPARE(QByteArray(reinterpret_cast<const char *>(record.ipv4Address.data()), 4), bytes);
            QCOMPARE(record.ipv4Port, uint16_t(9210));
        } else if (kind == InAddrIpv6) {
            QCOMPARE(QByteArray(reinterpret_cast<const char *>(record.ipv6Address.data()), 16), bytes);
            QCOMPARE(record.ipv6Port, uint16_t(9210));
            const int lo = QNetworkInterface::interfaceIndexFromName(QStringLiteral("lo"));
            QCOMPARE(record.ipv6ScopeId, scoped ? uint32_t(lo) : 0u);
        }
        const QHostAddress back = getHostAddress(&server);
        QCOMPARE(back, given);
        // The interface number in the record has to turn back into the name.
        QCOMPARE(back.scopeId(), scoped ? QStringLiteral("lo") : QString());
    }

    void description_data()
    {
        QTest::addColumn<QString>("product");
        QTest::addColumn<int>("numberOfPorts");

        QTest::newRow("no product gets 0 ports") << QString() << 0;
        QTest::newRow("a product keeps its count") << QStringLiteral("Hub") << 4;
    }

    void description()
    {
        QFETCH(QString, product);
        QFETCH(int, numberOfPorts);

        // The temporary from toLatin1 lives until the end of this statement, and namedInfo copies
        // its characters into a QString before that. A null product arrives as an empty one.
        CUsbDeviceServer server(namedInfo("A", product.toLatin1().constData()),
                                QHostAddress(QStringLiteral("192.0.2.7")), 9200);
        QCOMPARE(int(server.deviceInfo().numberOfPorts), numberOfPorts);
        // The name alone keeps the description from counting as empty, even in the row without a
        // product.
        QVERIFY(!server.isDeviceInfoEmpty());
        QCOMPARE(server.name(), QStringLiteral("A"));
        server.setDeviceInfo(KvxDeviceInfo());
        QVERIFY(server.isDeviceInfoEmpty());
    }

    void sha256_data()
    {
        QTest::addColumn<QByteArray>("pin");
        QTest::addColumn<QByteArray>("expected");

        const QByteArray some = QByteArray::fromHex("01") + QByteArray(31, '\x5a');
        QTest::newRow("32 zero bytes are no pin") << QByteArray(32, '\0') << QByteArray();
        QTest::newRow("a pin comes back whole") << some << some;
        // A zero byte at the end must neither shorten the pin nor make it count as unset.
        QTest::newRow("a pin with a zero last byte") << QByteArray(31, '\x11') + QByteArray(1, '\0')
                                                     << QByteArray(31, '\x11') + QByteArray(1, '\0');
    }

    void sha256()
    {
        QFETCH(QByteArray, pin);
        QFETCH(QByteArray, expected);

        CUsbDeviceServer server(KvxDeviceInfo(), QHostAddress(QStringLiteral("192.0.2.7")), 9200);
        std::array<uint8_t, VARADeviceServer::PinSize> bytes{};
        // std::copy does not check the size of its target, so a row must not hold more than
        // PinSize bytes.
        std::copy(pin.cbegin(), pin.cend(), bytes.begin());
        server.setPin(bytes);
        QCOMPARE(server.sha256(), expected);
    }

    // A peer that accepts and never answers keeps the probe in its wait for
    // the device list until waitForDescrTimeout.
    void refreshBookkeeping()
    {
        // Set before the probe starts, and short enough for the probe to give up well within the
        // wait of 5000 ms below.
        ServerPeers::setUserOption(SettingsKeys::waitForDescrTimeout, 600);
        QTcpServer silent;
        // Port 0 lets the system pick a free port, which serverPort then reports.
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        const QHostAddress address(QHostAddress::LocalHost);

        auto *server = new CUsbDeviceServer(KvxDeviceInfo(), address, silent.serverPort());
        QSignalSpy finished(server, &CUsbDeviceServer::getUsbDescrFinished);
        // -1 is no possible count, so it shows whether the handler ran. Both counts are taken
        // inside the handler, since reading them after the wait would not prove that the cleanup
        // came before the signal.
        int devicesAtSignal = -1;
        int listedAtSignal = -1;
        connect(server, &CUsbDeviceServer::getUsbDescrFinished, this, [&] {
            devicesAtSignal = server->getDeviceCount();
            listedAtSignal = int(CUsbDeviceServer::refreshingServers().count(address));
        });

        // Each start adds the address to the list, hence the count of 2, but the single signal at
        // the end shows that the later starts join the running probe.
        server->startGetDescr();
        server->startGetDescr();
        QCOMPARE(CUsbDeviceServer::refreshingServers().count(address), 2);
        QVERIFY(server->isRefreshing());
        // A partial list of the run that Result 2 must not leave behind.
        (void)server->createDevice(1, 2);

        // Clearing the static list must not touch the server's own state. The start that follows
        // tests that the running probe is still joined, although its address is no longer listed.
        CUsbDeviceServer::clearRefreshingServers();
        QVERIFY2(server->isRefreshing(), "a running probe still counts after the list was cleared");
        server->startGetDescr();

        QVERIFY(finished.wait(5000));
        // Gives a surplus signal time to arrive before the count is checked.
        QTest::qWait(200);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().at(1).value<CGetDescrThread::Result>(), CGetDescrThread::NoDeviceList);
        QCOMPARE(listedAtSignal, 0);
        QCOMPARE(devicesAtSignal, 0);
        QVERIFY(!server->isRefreshing());

        // QPointer turns null when the object is destroyed. The check keeps processing events
        // while it waits, so a deferred deletion can take place. The handler above refers to
        // locals of this function, so the server has to be gone before they are.
        QPointer<CUsbDeviceServer> guard(server);
        server->release();
        QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), 1000);
    }
};

// Provides a QCoreApplication without a GUI, whose event loop the waits for signals need.
QTEST_GUILESS_MAIN(TestCUsbDeviceServer)
#include "tst_cusbdeviceserver.moc"
