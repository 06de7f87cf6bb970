/*
 * Runs one descriptor fetch per table row against peers on a loopback address and checks how the
 * client got its ports, whether it used TLS and how long it took. A row fixes what the simulated
 * server, the SLP responder and snmpd offer, then what the client must end up with. The peers have
 * to be up before the client starts, because its probes begin at once. The verdict comes from two
 * sides: the state left in the client object and the commands the simulator logged.
 */
#include <manager/src/cgetdescrthread.h>
#include <manager/src/cusbdeviceserver.h>

#include <core/net/certificates.h>
#include <core/protocol/varaprotocol.h>
#include <core/util/settingskeys.h>

#include <tests/support/testsettings.h>

#include "serverpeers.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <array>

namespace {

constexpr char ServerAddress[] = "127.0.0.2";

enum class Agent { None, Ports };

} // namespace

// Lets addColumn and QFETCH carry the enum in a QVariant; the macro has to stand outside any
// namespace.
Q_DECLARE_METATYPE(Agent)

class TestCGetDescrThread : public QObject
{
    Q_OBJECT

private:
    TestSettingsSandbox m_sandbox;

    // Call it before startGetDescr(), so that the pin is set when a TLS connection is made. The
    // marker may have at most PinSize bytes, since std::copy does not check the target; a shorter
    // one leaves zeros at the end.
    static void insecure(CUsbDeviceServer &server)
    {
        const QByteArray marker = insecureCertificatePin();
        std::array<uint8_t, VARADeviceServer::PinSize> pin{};
        std::copy(marker.cbegin(), marker.cend(), pin.begin());
        server.setPin(pin);
    }

private Q_SLOTS:
    // A default QSettings finds its file by these two names, so they must be set before init()
    // writes the first option.
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
        QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::managerApplication));
    }

    // Qt Test calls this before each row, not just once. Clearing comes first, or it would wipe
    // the time-outs written below.
    void init()
    {
        m_sandbox.clear();
        // Small enough for a table of probes, large enough for a busy machine.
        ServerPeers::setUserOption(SettingsKeys::slpReplyTimeout1, 800);
        ServerPeers::setUserOption(SettingsKeys::slpReplyTimeout2, 200);
        // Lies between the two delays used in the table: a host name after 300 ms still arrives,
        // descriptors after 2500 ms do not.
        ServerPeers::setUserOption(SettingsKeys::waitForDescrTimeout, 1500);
        ServerPeers::setUserOption(SettingsKeys::testClaimDevTimeout, 1000);
    }

    void probe_data()
    {
        QTest::addColumn<bool>("known");
        QTest::addColumn<int>("simPlainPort"); // 0: does not listen
        QTest::addColumn<int>("simTlsPort");
        QTest::addColumn<QByteArray>("slpPorts"); // null: no SLP responder
        QTest::addColumn<Agent>("agent");
        QTest::addColumn<int>("major");
        QTest::addColumn<bool>("emptyTable");
        QTest::addColumn<uint>("delayCommand");
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<int>("result");
        QTest::addColumn<bool>("tls");
        QTest::addColumn<int>("plainPort");
        QTest::addColumn<int>("tlsPort");
        QTest::addColumn<bool>("connected"); // any connect attempt at all
        QTest::addColumn<bool>("hostName");
        QTest::addColumn<bool>("testClaim");
        QTest::addColumn<int>("maxMs");

        // Null, not merely empty: probe() tests isNull(), so an empty but non-null value would
        // start the responder.
        const QByteArray none;
        QTest::newRow("no description, plain server: one plain attempt")
            << false << 9200 << 0 << none << Agent::None << 7 << false << 0u << 0 << 0 << false << 9200 << 9443 << true
            << true << true << 4000;
        QTest::newRow("no description, TLS-only server: TLS on the second attempt")
            << false << 0 << 9443 << none << Agent::None << 7 << false << 0u << 0 << 0 << true << 9200 << 9443 << true
            << true << true << 4000;
        // The last attempt was the TLS one, so tls is true although nothing answered, and the
        // failed connection object is still there.
        QTest::newRow("no description, server down: two attempts")
            << false << 0 << 0 << none << Agent::None << 7 << false << 0u << 0 << 1 << true << 9200 << 9443 << true
            << false << false << 2000;
        QTest::newRow("known, no SLP reply: no connect")
            << true << 9200 << 9443 << none << Agent::None << 7 << false << 0u << 0 << 1 << false << 9200 << 9443
            << false << false << false << 1500;
        // The plain port listens too, so TLS here follows from the SLP answer and not from a
        // refused plain attempt.
        QTest::newRow("known, SLP 0,9443: TLS at once")
            << true << 9200 << 9443 << QByteArray("0,9443") << Agent::None << 7 << false << 0u << 0 << 0 << true << 0
            << 9443 << true << true << true << 4000;
        // Nothing listens on 9200, the port SLP names. Result 0 is possible only if the client
        // took 9201 from the agent.
        QTest::newRow("known, SLP one part, agent answers: the agent's ports")
            << true << 9201 << 9444 << QByteArray("9200") << Agent::Ports << 7 << false << 0u << 0 << 0 << false
            << 9201 << 9444 << true << true << true << 4000;
        QTest::newRow("known, SLP one part, no agent: the session's ports")
            << true << 9200 << 9443 << QByteArray("9200") << Agent::None << 7 << false << 0u << 0 << 0 << false
            << 9200 << 9443 << true << true << true << 3000;
        QTest::newRow("descriptors later than waitForDescrTimeout: Result 2")
            << false << 9200 << 0 << none << Agent::None << 7 << false << uint(CmdSubmitUrb) << 2500
            << 2 << false << 9200 << 9443 << true << false << false << 3000;
        // One claim's time-out, not one per device: the session goes soon.
        QTest::newRow("test claims never answered: the first one's time-out only")
            << false << 9200 << 0 << none << Agent::None << 7 << false << uint(CmdTestClaimDevice2) << 5000 << 0
            << false << 9200 << 9443 << true << true << true << 2500;
        QTest::newRow("version 3: no host name, test claims sent")
            << false << 9200 << 0 << none << Agent::None << 3 << false << 0u << 0 << 0 << false << 9200 << 9443 << true
            << false << true << 4000;
        // With the rows for versions 4 and 7, this shows that the host name does not depend on a
        // simple "4 or higher".
        QTest::newRow("version 103: no host name, test claims sent")
            << false << 9200 << 0 << none << Agent::None << 103 << false << 0u << 0 << 0 << false << 9200 << 9443
            << true << false << true << 4000;
        QTest::newRow("version 4, empty list: host name waited for, no test claim")
            << false << 9200 << 0 << none << Agent::None << 4 << true << uint(CmdGetHostName) << 300 << 0 << false
            << 9200 << 9443 << true << true << false << 4000;
    }

    void probe()
    {
        RYX_RUN_IN_PRIVATE_NETWORK();
        QFETCH(bool, known);
        QFETCH(int, simPlainPort);
        QFETCH(int, simTlsPort);
        QFETCH(QByteArray, slpPorts);
        QFETCH(Agent, agent);
        QFETCH(int, major);
        QFETCH(bool, emptyTable);
        QFETCH(uint, delayCommand);
        QFETCH(int, delayMs);
        QFETCH(int, result);
        QFETCH(bool, tls);
        QFETCH(int, plainPort);
        QFETCH(int, tlsPort);
        QFETCH(bool, connected);
        QFETCH(bool, hostName);
        QFETCH(bool, testClaim);
        QFETCH(int, maxMs);

        QVERIFY(ServerPeers::bringUpLoopback());
        // Declared outside the block so that it outlives the probe and its log can be read, even
        // in rows that never start it.
        SimDeviceServer sim;
        if (simPlainPort != 0 || simTlsPort != 0) {
            SimServerConfig config;
            config.ipv4Address = ServerPeers::ipv4HostOrder(ServerAddress);
            config.listenPlain = simPlainPort != 0;
            config.plainPort = uint16_t(simPlainPort);
            config.tlsPort = uint16_t(simTlsPort);
            config.selfSigned = simTlsPort != 0;
            QString error;
            QVERIFY2(sim.start(config, &error), qPrintable(error));
            SimVersion version;
            version.major = uint16_t(major);
            sim.setVersion(version);
            if (emptyTable)
                sim.setTable(SimDeviceTable());
            if (delayCommand != 0) {
                SimAnswerOptions options;
                options.matchCommand = delayCommand;
                options.delayMs = delayMs;
                sim.setAnswerOptions(options);
            }
        }
        SimSlpResponder responder;
        if (!slpPorts.isNull()) {
            SimSlpResponderConfig config;
            config.bindAddress = QHostAddress(QLatin1String(ServerAddress));
            config.ports = slpPorts;
            QString error;
            QVERIFY2(responder.start(config, &error), qPrintable(error));
        }
        ServerPeers::SnmpAgent snmpd;
        if (agent == Agent::Ports) {
            const QString program = ServerPeers::programPath(QStringLiteral("snmpd"));
            // Asked for inside the branch, so a missing snmpd skips only the row that needs it.
            RYX_REQUIRE_PEER(program, "snmpd");
            QString error;
            QVERIFY2(snmpd.start(program, QLatin1String(ServerAddress),
                                 {{SnmpOids::PlainPortSuffix, "integer 9201"}, {SnmpOids::TlsPortSuffix, "integer 9444"}},
                                 {}, error),
                     qPrintable(error));
        }

        KvxDeviceInfo info;
        if (known) {
            info.name = QStringLiteral("RYX-1");
            info.product = QStringLiteral("KVX RYX Hub 4");
            info.swId = 6;
        }
        // On the heap because it is ended through release() below, not by leaving the scope. 9200
        // is the session's port, kept where neither SLP nor the agent gives another.
        auto *server = new CUsbDeviceServer(info, QHostAddress(QLatin1String(ServerAddress)), 9200);
        insecure(*server);
        // Connected before the start, so that the signal cannot be missed.
        QSignalSpy finished(server, &CUsbDeviceServer::getUsbDescrFinished);
        QElapsedTimer elapsed;
        elapsed.start();
        server->startGetDescr();
        // Waits 2000 ms past the limit, so a slow run fails in the next check, which prints the
        // measured time.
        QVERIFY(finished.wait(maxMs + 2000));
        QVERIFY2(elapsed.elapsed() <= maxMs, qPrintable(QString::number(elapsed.elapsed())));

        QCOMPARE(int(finished.first().at(1).value<CGetDescrThread::Result>()), result);
        QCOMPARE(server->isTls(), tls);
        QCOMPARE(int(server->plainPort()), plainPort);
        QCOMPARE(int(server->tlsPort()), tlsPort);
        QCOMPARE(server->connection() != nullptr, connected);
        QCOMPARE(sim.requestLog().count(CmdGetHostName) > 0, hostName);
        // Either form of the command counts as a test claim.
        QCOMPARE(sim.requestLog().count(CmdTestClaimDevice) + sim.requestLog().count(CmdTestClaimDevice2) > 0,
                 testClaim);
        // In this row the name is answered 300 ms late, so a client that finished without waiting
        // would have no name yet.
        if (hostName && emptyTable)
            QCOMPARE(server->hostName(), QByteArray("ryxsim"));
        if (result == 2)
            QCOMPARE(server->getDeviceCount(), 0);

        // Becomes null when the object is destroyed, which may happen after release() has
        // returned. The 1000 ms limit also applies while claims delayed by 5000 ms are still
        // unanswered, so they must not hold the object back.
        QPointer<CUsbDeviceServer> guard(server);
        server->release();
        QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), 1000);
    }
};

QTEST_GUILESS_MAIN(TestCGetDescrThread)
#include "tst_cgetdescrthread.moc"
