#include <manager/src/cusbdeviceserver.h>
#include <manager/src/snmpclient.h>

#include <core/util/settingskeys.h>

#include <tests/support/testsettings.h>

#include "serverpeers.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

namespace {

constexpr char ServerAddress[] = "127.0.0.5";

} // namespace

// Letting a server object go while its threads wait: the GUI thread never
// blocks, no signal comes any more, and the object deletes itself once the
// last of its threads is done (ThreadSanitizer runs this too).
class TestServerLifetime : public QObject
{
    Q_OBJECT

private:
    TestSettingsSandbox m_sandbox;

private Q_SLOTS:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
        QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::managerApplication));
        ServerPeers::setUserOption(SettingsKeys::waitForDescrTimeout, 30000);
    }

    void release_data()
    {
        QTest::addColumn<bool>("probe");
        QTest::addColumn<bool>("check");
        QTest::addColumn<int>("minMs");
        QTest::addColumn<int>("maxMs");

        // A probe waiting for a device list ends at its next look at the
        // stop flag; a check ends once its request (1 s, one retry) timed out.
        QTest::newRow("probe waits on a server that never answers") << true << false << 0 << 1000;
        QTest::newRow("check waits on a port that never answers") << false << true << 1500 << 3000;
        QTest::newRow("both: gone after the last") << true << true << 1500 << 3000;
    }

    void release()
    {
        RYX_RUN_IN_PRIVATE_NETWORK();
        QFETCH(bool, probe);
        QFETCH(bool, check);
        QFETCH(int, minMs);
        QFETCH(int, maxMs);

        QVERIFY(ServerPeers::bringUpLoopback());
        const QHostAddress address{QLatin1String(ServerAddress)};
        QTcpServer silentServer;
        QVERIFY(silentServer.listen(address, 0));
        ServerPeers::SilentUdpPort silentAgent;
        QVERIFY(silentAgent.start(address, SnmpClient::AgentPort));

        KvxDeviceInfo info;
        if (check) {
            info.swId = 6;
            info.name = QStringLiteral("RYX-1");
        }
        auto *server = new CUsbDeviceServer(probe ? KvxDeviceInfo() : info, address, silentServer.serverPort());
        QSignalSpy probed(server, &CUsbDeviceServer::getUsbDescrFinished);
        QSignalSpy checked(server, &CUsbDeviceServer::checkWetherDeviceIsRYXDeviceFinished);
        if (check)
            server->startCheckUdsThread();
        if (probe) {
            server->startGetDescr();
            QTRY_VERIFY_WITH_TIMEOUT(silentServer.hasPendingConnections(), 3000);
        }
        QTest::qWait(200);

        QPointer<CUsbDeviceServer> guard(server);
        QElapsedTimer elapsed;
        elapsed.start();
        server->release();
        QVERIFY2(elapsed.elapsed() < 50, "release() blocked the GUI thread");
        QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), maxMs);
        QVERIFY2(elapsed.elapsed() >= minMs, qPrintable(QString::number(elapsed.elapsed())));
        QCOMPARE(probed.count(), 0);
        QCOMPARE(checked.count(), 0);
    }
};

QTEST_GUILESS_MAIN(TestServerLifetime)
#include "tst_serverlifetime.moc"
