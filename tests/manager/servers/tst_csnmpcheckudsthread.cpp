/*
 * Tests the SNMP check that tells whether a server is a UDS and which ports it uses, and the
 * reading of its IP configuration. Two kinds of agent answer on one loopback address: snmpd,
 * loaded with a table of objects, and FakeAgent, for replies that would lead a walk astray.
 * Request counts, taken as differences of a static counter, show which path a check took and not
 * just its result. The tests that send requests enter a private network and bring loopback up
 * before they start an agent or a check.
 */
#include <manager/src/csnmpcheckudsthread.h>
#include <manager/src/cusbdeviceserver.h>
#include <manager/src/snmpclient.h>
#include <manager/src/snmpipconfig.h>
#include <manager/src/snmpoids.h>

#include <core/util/settingskeys.h>

#include <tests/support/testsettings.h>

#include "serverpeers.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Objects = ServerPeers::SnmpAgent::Objects;

constexpr char AgentAddress[] = "127.0.0.3";

QByteArray column(int row)
{
    return QByteArray(SnmpOids::ServerTypeColumnSuffix) + '.' + QByteArray::number(row);
}

// Rows count from 1 and follow the position, not the value: {1, 3} becomes row 1 with value 1 and
// row 2 with value 3.
Objects columnOf(const QList<int> &values)
{
    Objects objects;
    for (int i = 0; i < values.size(); ++i)
        objects.append({column(i + 1), "integer " + QByteArray::number(values.at(i))});
    return objects;
}

// The plain port has to stay first, as check_data picks the TLS port with mid(1). Both numbers
// differ from the 9200 and 9443 that a server starts with, so a port that was read can be told
// from one that was not.
const Objects BothPorts{{SnmpOids::PlainPortSuffix, "integer 9201"}, {SnmpOids::TlsPortSuffix, "integer 9444"}};
const Objects PlainPortOnly{{SnmpOids::PlainPortSuffix, "integer 9201"}};

// What snmpd will not do, in SNMPv1 BER: the agent answers every GETNEXT
// after its mode, on a thread of its own.
class FakeAgent
{
public:
    // Four ways to keep a walk from its natural end: no progress, a step backwards, no binding at
    // all, and progress that does not stop.
    enum class Mode { SameOid, SmallerOid, Empty, EndlessColumn };

    // The thread uses m_fd, so it is stopped and joined before the socket is closed. After a
    // failed start there is no thread to join, and the socket is closed if it was opened.
    ~FakeAgent()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool start(const char *address, Mode mode)
    {
        // Set before the thread exists, so the thread can read it without a lock.
        m_mode = mode;
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(SnmpClient::AgentPort);
        local.sin_addr.s_addr = htonl(QHostAddress(QLatin1String(address)).toIPv4Address());
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
            return false;
        // The socket is already bound here, so a request sent right after start returns waits in
        // its buffer until the thread reads it.
        m_thread = std::thread([this] { run(); });
        return true;
    }

private:
    // Lengths below 128 take one byte. From 128 on, 0x82 announces two length bytes, the high one
    // first: 300 gives 82 01 2C. The content has to stay below 65536 bytes.
    static QByteArray tlv(uint8_t tag, const QByteArray &content)
    {
        QByteArray out(1, char(tag));
        if (content.size() < 128) {
            out += char(content.size());
        } else {
            out += char(0x82);
            out += char(content.size() >> 8);
            out += char(content.size() & 0xFF);
        }
        return out + content;
    }

    // The first two arcs share one byte, so 1.3 gives 1 * 40 + 3 = 43, and the OID needs at least
    // two arcs. Later arcs are written in base 128.
    static QByteArray encodeOid(const SnmpOid &oid)
    {
        QByteArray out(1, char(oid.at(0) * 40 + oid.at(1)));
        for (int i = 2; i < oid.size(); ++i) {
            QByteArray part;
            quint32 value = oid.at(i);
            // Built from the low end: 300 & 0x7F is 0x2C, then 300 >> 7 = 2 goes in front as 0x82,
            // which gives 82 2C. The top bit marks that more bytes follow. An arc of 0 still gets
            // its one byte, as this group is written before the loop.
            part.prepend(char(value & 0x7F));
            while ((value >>= 7) != 0)
                part.prepend(char(0x80 | (value & 0x7F)));
            out += part;
        }
        return tlv(0x06, out);
    }

    // The content of the TLV at pos; pos moves past it. Empty at a fault.
    static QByteArray take(const QByteArray &data, int &pos, uint8_t &tag)
    {
        if (pos + 2 > data.size())
            return QByteArray();
        tag = uint8_t(data.at(pos));
        int length = uint8_t(data.at(pos + 1));
        pos += 2;
        // With the top bit set, the low seven bits count the length bytes that follow: 82 01 2C
        // has two of them and means 300.
        if (length & 0x80) {
            const int bytes = length & 0x7F;
            length = 0;
            for (int i = 0; i < bytes && pos < data.size(); ++i)
                length = (length << 8) | uint8_t(data.at(pos++));
        }
        // mid stops at the end of the data, so a length that is too large yields what is there.
        // pos then lies past the end, and the next call returns empty.
        const QByteArray content = data.mid(pos, length);
        pos += length;
        return content;
    }

    // Takes the request apart just far enough to get its id, which has to come back unchanged for
    // the client to match the reply. The OID asked for is ignored; the reply depends on the mode
    // and the number of requests so far.
    QByteArray answer(const QByteArray &request)
    {
        uint8_t tag = 0;
        int pos = 0;
        const QByteArray message = take(request, pos, tag);
        int inner = 0;
        (void)take(message, inner, tag);                 // version
        (void)take(message, inner, tag);                 // community
        const QByteArray pdu = take(message, inner, tag); // GetNextRequest
        int field = 0;
        uint8_t idTag = 0;
        const QByteArray requestId = take(pdu, field, idTag);

        const SnmpOid columnOid = SnmpOids::enterpriseOid(SnmpOids::ServerTypeColumnSuffix);
        // Counted before the switch, so the first request sees 1.
        ++m_requests;
        QByteArray bindings;
        SnmpOid oid = columnOid;
        switch (m_mode) {
        case Mode::SameOid:
            oid.append(1);
            break;
        case Mode::SmallerOid:
            // The first answer ends in 5 and the second in 4, so the second already lies before
            // the first.
            oid.append(quint32(std::max(1, 6 - m_requests)));
            break;
        case Mode::EndlessColumn:
            // Rows 1, 2, 3 and on: each answer is a valid step forward, so it takes a limit in the
            // walk to end it.
            oid.append(quint32(m_requests));
            break;
        case Mode::Empty:
            oid.clear();
            break;
        }
        // The value is 1 in every mode that sends one. A 3 would end the walk early with a
        // positive result.
        if (!oid.isEmpty())
            bindings = tlv(0x30, encodeOid(oid) + tlv(0x02, QByteArray(1, '\x01')));
        // 0xA2 marks a GetResponse. Error status and error index are both 0, so even the reply
        // without bindings reports no error.
        const QByteArray response = tlv(0xA2, tlv(0x02, requestId) + tlv(0x02, QByteArray(1, '\0'))
                                                  + tlv(0x02, QByteArray(1, '\0')) + tlv(0x30, bindings));
        return tlv(0x30, tlv(0x02, QByteArray(1, '\0')) + tlv(0x04, QByteArrayLiteral("public")) + response);
    }

    void run()
    {
        while (!m_stop) {
            // The wait is cut at 50 ms so that m_stop is noticed without traffic. A blocking
            // recvfrom could hold up the join in the destructor for good.
            pollfd entry{m_fd, POLLIN, 0};
            if (::poll(&entry, 1, 50) <= 0)
                continue;
            char buffer[2048];
            sockaddr_in peer{};
            socklen_t peerLength = sizeof peer;
            const ssize_t count = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&peer),
                                             &peerLength);
            if (count <= 0)
                continue;
            const QByteArray reply = answer(QByteArray(buffer, int(count)));
            (void)::sendto(m_fd, reply.constData(), size_t(reply.size()), 0, reinterpret_cast<sockaddr *>(&peer),
                           peerLength);
        }
    }

    Mode m_mode = Mode::Empty;
    int m_fd = -1;
    // Touched by the agent's thread alone, unlike m_stop, which the destructor sets from the
    // test's thread.
    int m_requests = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// These two values can settle the check without a walk; 0 for both leaves the decision to the
// column.
KvxDeviceInfo description(uint16_t swId, uint16_t project)
{
    KvxDeviceInfo info;
    info.name = QStringLiteral("RYX-1");
    info.swId = swId;
    info.project = project;
    return info;
}

} // namespace

// Needed by addColumn and QFETCH for these types. The macro has to stand at global scope, outside
// the unnamed namespace.
Q_DECLARE_METATYPE(Objects)
Q_DECLARE_METATYPE(FakeAgent::Mode)

class TestCSnmpCheckUdsThread : public QObject
{
    Q_OBJECT

private:
    TestSettingsSandbox m_sandbox;

    void startAgent(ServerPeers::SnmpAgent &agent, const Objects &integers, const Objects &others)
    {
        const QString program = ServerPeers::programPath(QStringLiteral("snmpd"));
        RYX_REQUIRE_PEER(program, "snmpd");
        QString error;
        QVERIFY2(agent.start(program, QLatin1String(AgentAddress), integers, others, error), qPrintable(error));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A QSettings made without arguments finds its store through these two names, so they are
        // set before the first test runs.
        QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
        QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::managerApplication));
    }

    // The request counts encode the path. With swId 6 or project 294 the column is not walked:
    // there are two requests for the ports, or one if the first stays unanswered. With neither,
    // each GETNEXT yields one row, and a port is asked for only after a 3 was found.
    void check_data()
    {
        QTest::addColumn<uint>("swId");
        QTest::addColumn<uint>("project");
        QTest::addColumn<bool>("agent");
        QTest::addColumn<Objects>("objects");
        QTest::addColumn<bool>("uds");
        QTest::addColumn<bool>("success");
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("sslPort");
        QTest::addColumn<int>("requests");

        // The first two terms add up to BothPorts again, so the two tables differ in their column
        // values alone.
        const Objects withThree = PlainPortOnly + BothPorts.mid(1) + columnOf({1, 3});
        const Objects withoutThree = BothPorts + columnOf({1, 2});
        const struct
        {
            const char *name;
            uint swId;
            uint project;
        } descriptions[] = {{"swId 6", 6, 0}, {"project 294", 0, 0x126}};
        for (const auto &d : descriptions) {
            const QByteArray n(d.name);
            QTest::newRow(n + ", both port objects") << d.swId << d.project << true << BothPorts << true << true
                                                     << 9201 << 9444 << 2;
            // A missing TLS port makes success false, but the plain port that was read is still
            // applied: 9201 next to the initial 9443.
            QTest::newRow(n + ", plain port only") << d.swId << d.project << true << PlainPortOnly << true << false
                                                   << 9201 << 9443 << 2;
            QTest::newRow(n + ", column with a 3") << d.swId << d.project << true << withThree << true << true << 9201
                                                   << 9444 << 2;
            QTest::newRow(n + ", column without") << d.swId << d.project << true << withoutThree << true << true
                                                  << 9201 << 9444 << 2;
            // The description alone settles uds, so it is true without any answer, while both
            // ports keep their initial values.
            QTest::newRow(n + ", no agent") << d.swId << d.project << false << Objects() << true << false << 9200
                                            << 9443 << 1;
        }
        QTest::newRow("neither, both port objects") << 0u << 0u << true << BothPorts << false << false << 9200 << 9443
                                                    << 1;
        QTest::newRow("neither, plain port only") << 0u << 0u << true << PlainPortOnly << false << false << 9200
                                                  << 9443 << 1;
        // Row 1 holds 1, row 2 holds 3, then the plain port is read: three requests. The TLS port
        // is not asked for, so 9443 stays although the agent offers 9444.
        QTest::newRow("neither, column with a 3: one port request")
            << 0u << 0u << true << withThree << true << true << 9201 << 9443 << 3;
        // Two rows and the answer that leaves the column make three requests, and no port is read.
        QTest::newRow("neither, column without") << 0u << 0u << true << withoutThree << false << false << 9200
                                                 << 9443 << 3;
        QTest::newRow("neither, ten of the column then outside: false at the eleventh")
            << 0u << 0u << true << BothPorts + columnOf({1, 2, 4, 5, 6, 7, 8, 9, 10, 11}) << false << false << 9200
            << 9443 << 11;
        QTest::newRow("neither, no agent") << 0u << 0u << false << Objects() << false << false << 9200 << 9443 << 1;
    }

    void check()
    {
        RYX_RUN_IN_PRIVATE_NETWORK();
        QFETCH(uint, swId);
        QFETCH(uint, project);
        QFETCH(bool, agent);
        QFETCH(Objects, objects);
        QFETCH(bool, uds);
        QFETCH(bool, success);
        QFETCH(int, port);
        QFETCH(int, sslPort);
        QFETCH(int, requests);

        QVERIFY(ServerPeers::bringUpLoopback());
        ServerPeers::SnmpAgent snmpd;
        if (agent)
            startAgent(snmpd, objects, {});

        // On the heap because it is given up through release at the end, not by leaving the scope.
        auto *server = new CUsbDeviceServer(description(uint16_t(swId), uint16_t(project)),
                                            QHostAddress(QLatin1String(AgentAddress)), 9200);
        // Attached before the check starts, so the signal cannot be missed.
        QSignalSpy finished(server, &CUsbDeviceServer::checkWetherDeviceIsRYXDeviceFinished);
        const int before = SnmpClient::requestCount();
        QElapsedTimer elapsed;
        elapsed.start();
        server->startCheckUdsThread();
        QVERIFY(finished.wait(10000));
        QCOMPARE(finished.first().at(1).toBool(), uds);
        QCOMPARE(finished.first().at(2).toBool(), success);
        QCOMPARE(int(server->plainPort()), port);
        QCOMPARE(int(server->tlsPort()), sslPort);
        QCOMPARE(SnmpClient::requestCount() - before, requests);
        // For the single request of these rows the window is 1900 to 2500 ms. The lower bound
        // shows that the retry took place.
        if (!agent) {
            // 1 s and one retry per request.
            QVERIFY2(elapsed.elapsed() >= 1900 && elapsed.elapsed() < 2000 * requests + 500,
                     qPrintable(QString::number(elapsed.elapsed())));
        }
        server->release();
    }

    // The probe thread's inline check against a server without agent.
    void inlineCheckIsShort()
    {
        RYX_RUN_IN_PRIVATE_NETWORK();
        QVERIFY(ServerPeers::bringUpLoopback());
        CUsbDeviceServer server(description(6, 0), QHostAddress(QLatin1String(AgentAddress)), 9200);
        CSnmpCheckUdsThread check(nullptr, &server);
        // The limit of 450 ms below is shorter than one regular wait of 1 s, so the test fails if
        // this timeout is not applied.
        check.setTimeout(20);
        QElapsedTimer elapsed;
        elapsed.start();
        // Called directly, so the check runs on this thread and its results can be read as soon as
        // it returns.
        check.run();
        QVERIFY2(elapsed.elapsed() < 450, qPrintable(QString::number(elapsed.elapsed())));
        QVERIFY(check.uds());
        QVERIFY(!check.success());
    }

    void walkBounds_data()
    {
        QTest::addColumn<FakeAgent::Mode>("mode");
        QTest::addColumn<int>("requests");

        // An answer has to be greater than the one before. The second request reveals the fault in
        // both of these rows: row 1 after row 1, or row 4 after row 5.
        QTest::newRow("the same OID again") << FakeAgent::Mode::SameOid << 2;
        QTest::newRow("a smaller OID") << FakeAgent::Mode::SmallerOid << 2;
        QTest::newRow("empty answers: the second in a row ends it") << FakeAgent::Mode::Empty << 2;
        QTest::newRow("a column without end: 256 requests") << FakeAgent::Mode::EndlessColumn
                                                           << CSnmpCheckUdsThread::MaxWalkRequests;
    }

    void walkBounds()
    {
        RYX_RUN_IN_PRIVATE_NETWORK();
        QFETCH(FakeAgent::Mode, mode);
        QFETCH(int, requests);

        QVERIFY(ServerPeers::bringUpLoopback());
        FakeAgent fake;
        QVERIFY(fake.start(AgentAddress, mode));
        CUsbDeviceServer server(description(0, 0), QHostAddress(QLatin1String(AgentAddress)), 9200);
        CSnmpCheckUdsThread check(nullptr, &server);
        const SnmpClient client(QHostAddress(QLatin1String(AgentAddress)), 100);
        const int before = SnmpClient::requestCount();
        QElapsedTimer elapsed;
        elapsed.start();
        // Runs the walk alone, so no port requests enter the count.
        QVERIFY(!check.snmpIsRyxServer(client));
        // Shows that the walk was ended by its other limits and not by the one on time.
        QVERIFY(elapsed.elapsed() < CSnmpCheckUdsThread::MaxWalkMs);
        QCOMPARE(SnmpClient::requestCount() - before, requests);
    }

    void ipConfig_data()
    {
        QTest::addColumn<bool>("agent");
        QTest::addColumn<Objects>("objects");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("prefixLength");
        QTest::addColumn<QString>("gateway");

        const QByteArray ip = SnmpOids::IpAddressSuffix;
        const QByteArray mask = SnmpOids::NetmaskSuffix;
        const QByteArray gateway = SnmpOids::GatewaySuffix;
        QTest::newRow("mask as IpAddress")
            << true << Objects{{ip, "ipaddress 10.1.2.3"}, {mask, "ipaddress 255.255.240.0"}, {gateway, "ipaddress 10.1.0.1"}}
            << true << QStringLiteral("10.1.2.3") << 20 << QStringLiteral("10.1.0.1");
        // The gauge holds the prefix length itself, so 24 is taken over as it is.
        QTest::newRow("mask as Gauge32")
            << true << Objects{{ip, "ipaddress 10.1.2.3"}, {mask, "gauge 24"}, {gateway, "ipaddress 10.1.0.1"}} << true
            << QStringLiteral("10.1.2.3") << 24 << QStringLiteral("10.1.0.1");
        QTest::newRow("gateway of another type is null")
            << true << Objects{{ip, "ipaddress 10.1.2.3"}, {mask, "gauge 24"}, {gateway, "integer 5"}} << true
            << QStringLiteral("10.1.2.3") << 24 << QString();
        // A failed read leaves the caller's values alone, so this row expects the ones that
        // ipConfig starts with. A gateway of the wrong type, as in the row before, costs just that
        // one value.
        QTest::newRow("gateway missing fails the whole GET")
            << true << Objects{{ip, "ipaddress 10.1.2.3"}, {mask, "gauge 24"}} << false << QString(AgentAddress) << -7
            << QStringLiteral("192.0.2.9");
        QTest::newRow("no agent") << false << Objects() << false << QString(AgentAddress) << -7
                                  << QStringLiteral("192.0.2.9");
    }

    void ipConfig()
    {
        RYX_RUN_IN_PRIVATE_NETWORK();
        QFETCH(bool, agent);
        QFETCH(Objects, objects);
        QFETCH(bool, result);
        QFETCH(QString, address);
        QFETCH(int, prefixLength);
        QFETCH(QString, gateway);

        QVERIFY(ServerPeers::bringUpLoopback());
        ServerPeers::SnmpAgent snmpd;
        if (agent)
            startAgent(snmpd, {}, objects);

        // Goes both ways: the agent to ask on the way in, the address it reports on the way out.
        QHostAddress server{QLatin1String(AgentAddress)};
        // No possible prefix length, so a value that was not written is easy to tell.
        int prefix = -7;
        QHostAddress router(QStringLiteral("192.0.2.9"));
        QElapsedTimer elapsed;
        elapsed.start();
        const bool read = snmpGetIpConfig(server, &prefix, &router);
        QVERIFY2(read == result, snmpd.output().constData());
        QVERIFY(elapsed.elapsed() < 2600);
        QCOMPARE(server, QHostAddress(address));
        QCOMPARE(prefix, prefixLength);
        // An empty gateway column stands for a null address: after a successful read the router
        // has to be cleared, not left at 192.0.2.9.
        QCOMPARE(router, gateway.isEmpty() ? QHostAddress() : QHostAddress(gateway));
    }
};

QTEST_GUILESS_MAIN(TestCSnmpCheckUdsThread)
#include "tst_csnmpcheckudsthread.moc"
