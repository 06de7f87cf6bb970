/*
 * Runs the find command's pieces and then whole searches against simulated SLP responders. The
 * first tests call the formatting functions and the reply handler directly with fixed input. The
 * last three set up a private network, start responders in it, run a search of one second and
 * compare what was printed. Because the commands write to file descriptor 1, StdoutCapture has to
 * be created before the command runs, and its text taken before a check can report to the same
 * descriptor.
 */
#include <cli/src/clioptions.h>
#include <cli/src/findcommand.h>

#include <core/net/slpreply.h>
#include <core/util/settingskeys.h>

#include <platform/devserver/simdeviceserver.h>
#include <platform/devserver/simslpresponder.h>

#include <tests/core/net/privatenetwork.h>
#include <tests/support/testsettings.h>

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {

// What the commands print, taken from file descriptor 1.
class StdoutCapture
{
public:
    StdoutCapture()
    {
        m_file.open();
        // Text buffered earlier belongs to the test's own report; without this flush it would come
        // out later, into the file.
        std::fflush(stdout);
        // The duplicate keeps the original target open, since dup2 closes whatever descriptor 1
        // referred to.
        m_saved = ::dup(STDOUT_FILENO);
        ::dup2(m_file.handle(), STDOUT_FILENO);
    }
    // A failed check returns early from a test, so the destructor has to bring the test's own
    // output back when take() was not reached.
    ~StdoutCapture() { restore(); }

    QString take()
    {
        // Restoring first flushes the last buffered text into the file, so it is complete before
        // it is read.
        restore();
        // Descriptor 1 and the file's handle share one offset, which stands at the end after the
        // writing; reading from there would give nothing.
        m_file.seek(0);
        return QString::fromLocal8Bit(m_file.readAll());
    }

private:
    void restore()
    {
        // -1 means descriptor 1 is already back, so the destructor can run after take() without
        // closing a descriptor twice.
        if (m_saved < 0)
            return;
        // Must come before dup2, while descriptor 1 is still the file; otherwise the tail of the
        // output would miss the capture.
        std::fflush(stdout);
        ::dup2(m_saved, STDOUT_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }

    QTemporaryFile m_file;
    int m_saved = -1;
};

SimSlpResponderConfig responder(const char *bind, const char *address, const QByteArray &name)
{
    SimSlpResponderConfig config;
    config.bindAddress = QHostAddress(QLatin1String(bind));
    config.address = QHostAddress(QLatin1String(address));
    config.name = name;
    return config;
}

using PrivateNetwork::runAll;

// The server's address travels inside the service URL, so it is independent of the sender address
// that accompanies the datagram.
QByteArray reply(const char *address, const QList<SlpAttribute> &attributes)
{
    return slpBuildReply(slpServiceUrl(QHostAddress(QLatin1String(address)), attributes));
}

// Runs find (or find6) over multicast for a second, with config's
// responder joined to the groups on interfaceName; false with the reason
// when the responder does not start.
bool findThroughGroups(SimSlpResponderConfig config, const char *interfaceName, bool ipv6, ServiceResult &result,
                       QString &output)
{
    config.joinGroups = true;
    config.interfaceName = QLatin1String(interfaceName);
    SimSlpResponder server;
    // output serves twice: it holds the reason when the start fails, and is overwritten with the
    // captured text otherwise.
    if (!server.start(config, &output))
        return false;
    CLI_OPTIONS options;
    options.command = QLatin1String(ipv6 ? "find6" : "find");
    options.timeout = 1;
    StdoutCapture capture;
    // The second argument is true for IPv4, whose test expects comma-separated lines, and false
    // for IPv6, whose test expects the table with its header, so the two multicast tests cover
    // both layouts.
    result = runFind(options, !ipv6, ipv6);
    output = capture.take();
    return true;
}

} // namespace

class TestFindCommand : public QObject
{
    Q_OBJECT

private:
    // As a member it exists before initTestCase runs and until the last test is done.
    TestSettingsSandbox m_sandbox;

private Q_SLOTS:
    void initTestCase();
    void header_data();
    void header();
    void mac_data();
    void mac();
    void replies_data();
    void replies();
    void localAddresses();
    void rangeFind_data();
    void rangeFind();
    void multicastFind();
    void multicastFind6();
};

void TestFindCommand::initTestCase()
{
    // Log lines would land in the captured output.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\n*.warning=false"));
    // A default-constructed QSettings takes its location from these two names.
    QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
    QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::cliApplication));
}

void TestFindCommand::header_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("withHostName");
    QTest::addColumn<QString>("expected");

    // 15 is the length of the longest dotted IPv4 address and 39 that of a fully written IPv6 one:
    // eight groups of four digits and seven colons. Headings are padded to the column width, so
    // the blanks at the end count, and no newline follows the dashes.
    QTest::newRow("IPv4") << 15 << false
                          << "IP address      MAC address       Product             Version     \n"
                             "--------------- ----------------- ------------------- ------------";
    QTest::newRow("IPv6 with host names")
        << 39 << true
        << "IP address                              MAC address       Product             Version      Host name       \n"
           "--------------------------------------- ----------------- ------------------- ------------ ----------------";
}

void TestFindCommand::header()
{
    QFETCH(int, width);
    QFETCH(bool, withHostName);
    QFETCH(QString, expected);
    QCOMPARE(formatFindHeader(width, withHostName), expected);
}

void TestFindCommand::mac_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");

    // After the fixed 02:4b:56 come three pairs of characters from the name in lower case: 0A, 0B
    // and 0C here.
    QTest::newRow("octets from character 2") << "RY0A0B0C" << "02:4b:56:0a:0b:0c";
    QTest::newRow("model prefix: octets from character 3") << "KVXABCDEF" << "02:4b:56:ab:cd:ef";
    // Without the upper-case prefix the pairs start at character 2: "xA", "BC", "DE". The x shows
    // that the pairs are not checked for being hexadecimal, and the final F is left over.
    QTest::newRow("prefix is case-sensitive") << "kvxABCDEF" << "02:4b:56:xa:bc:de";
    // Missing pairs become empty, but their colons stay: 0a and two empty pairs give "0a::", three
    // empty pairs give ":::".
    QTest::newRow("short name") << "RY0A" << "02:4b:56:0a::";
    QTest::newRow("empty name") << "" << "02:4b:56:::";
}

void TestFindCommand::mac()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QCOMPARE(macFromServerName(name), expected);
}

// Which replies make a line, and what the line holds; no network needed.
void TestFindCommand::replies_data()
{
    QTest::addColumn<QList<QByteArray>>("datagrams");
    QTest::addColumn<bool>("machineReadable");
    QTest::addColumn<QString>("expected");

    const SlpAttribute name{"x-kvx-name", "RY0A0B0C"};
    const SlpAttribute product{"x-kvx-product", "KVX RYX Hub 4"};
    const SlpAttribute version{"x-kvx-ver", "4.0.7"};
    // Software id and project are the two values that decide whether a server is listed, so the
    // rows vary these and share the rest.
    const auto attributes = [&](const QByteArray &swId, const QByteArray &project) {
        return QList<SlpAttribute>{name, product, version, {"x-kvx-swid", swId}, {"x-kvx-up", "9200,9443"},
                                   {"x-kvx-project", project}};
    };
    const QByteArray ours = reply("192.0.2.10", attributes("6", "0126:RYX"));

    QTest::newRow("one line per server") << QList<QByteArray>{ours, ours} << true
                                         << "192.0.2.10,02:4b:56:0a:0b:0c,KVX RYX Hub 4,4.0.7\n";
    // The cells are padded to 15, 17, 19 and 12 characters with a blank between them. The handler
    // prints just the row; the header is not its work.
    QTest::newRow("table row") << QList<QByteArray>{ours} << false
                               << "192.0.2.10      02:4b:56:0a:0b:0c KVX RYX Hub 4       4.0.7       \n";
    // Software id 5 alone would not do, as the next row shows; the project 0127:RYX gets this
    // server listed.
    QTest::newRow("known project with another software id")
        << QList<QByteArray>{reply("192.0.2.11", attributes("5", "0127:RYX"))} << true
        << "192.0.2.11,02:4b:56:0a:0b:0c,KVX RYX Hub 4,4.0.7\n";
    QTest::newRow("other product dropped")
        << QList<QByteArray>{reply("192.0.2.12", attributes("5", "0064:X"))} << true << "";
    QTest::newRow("not a reply") << QList<QByteArray>{QByteArray("garbage")} << true << "";
    // The comma and the control character each become a blank, hence two between Hub and %1; a
    // comma left in place would add a field to the line. %1 has to come out as it went in, not be
    // filled as a placeholder. There is no project here, so software id 6 is enough by itself.
    QTest::newRow("hostile texts")
        << QList<QByteArray>{reply("192.0.2.13", {name, {"x-kvx-product", "Hub,\x01%1"}, {"x-kvx-ver", "4\t0"},
                                                  {"x-kvx-swid", "6"}, {"x-kvx-up", "9200,9443"}})}
        << true << "192.0.2.13,02:4b:56:0a:0b:0c,Hub  %1,4 0\n";
}

void TestFindCommand::replies()
{
    QFETCH(QList<QByteArray>, datagrams);
    QFETCH(bool, machineReadable);
    QFETCH(QString, expected);

    ScannerController controller(QList<QHostAddress>{}, false);
    controller.setMachineReadable(machineReadable);
    StdoutCapture capture;
    for (const QByteArray &datagram : datagrams)
        controller.processSlpReply(QHostAddress(QStringLiteral("192.0.2.99")), datagram);
    QCOMPARE(capture.take(), expected);
}

void TestFindCommand::localAddresses()
{
    // On a host with nothing but loopback addresses the lists may be empty, and then the loops
    // check nothing.
    for (const QHostAddress &address : localIPv4Addresses()) {
        QCOMPARE(address.protocol(), QAbstractSocket::IPv4Protocol);
        QVERIFY(address != QHostAddress(QHostAddress::LocalHost));
    }
    for (const QHostAddress &address : localIPv6Addresses()) {
        QCOMPARE(address.protocol(), QAbstractSocket::IPv6Protocol);
        QVERIFY(address != QHostAddress(QHostAddress::LocalHostIPv6));
    }
}

// The text with the lines after its first headerLines lines sorted.
static QString linesBelowHeaderSorted(const QString &text, int headerLines)
{
    // A text ending in a newline yields an empty last element, which sorting moves to the front of
    // the sorted part. Expected and actual text go through the same steps, so they stay
    // comparable.
    QStringList lines = text.split(QLatin1Char('\n'));
    // qMin keeps the start within the list when the output is shorter than its header, as after a
    // failed run.
    std::sort(lines.begin() + qMin(headerLines, int(lines.size())), lines.end());
    return lines.join(QLatin1Char('\n'));
}

// Unicast over 127.0.0.2 to 127.0.0.5: a server of ours with its host
// name from the device server, the same server answering again from
// another address, a server of the other known project, and a foreign one.
void TestFindCommand::rangeFind_data()
{
    QTest::addColumn<bool>("machineReadable");
    QTest::addColumn<bool>("withHostName");
    QTest::addColumn<QString>("expected");

    QTest::newRow("machine-readable") << true << false
                                      << "127.0.0.1,02:4b:56:12:34:56,KVX RYX Hub 4,4.0.7\n"
                                         "127.0.0.4,02:4b:56:0a:0b:0c,KVX RYX Hub 4,4.0.7\n";
    QTest::newRow("machine-readable with host names") << true << true
                                                      << "127.0.0.1,02:4b:56:12:34:56,KVX RYX Hub 4,4.0.7,ryxsim\n"
                                                         "127.0.0.4,02:4b:56:0a:0b:0c,KVX RYX Hub 4,4.0.7,\n";
    QTest::newRow("table") << false << false
                           << "IP address      MAC address       Product             Version     \n"
                              "--------------- ----------------- ------------------- ------------\n"
                              "127.0.0.1       02:4b:56:12:34:56 KVX RYX Hub 4       4.0.7       \n"
                              "127.0.0.4       02:4b:56:0a:0b:0c KVX RYX Hub 4       4.0.7       \n";
}

void TestFindCommand::rangeFind()
{
    RYX_RUN_IN_PRIVATE_NETWORK();
    QFETCH(bool, machineReadable);
    QFETCH(bool, withHostName);
    QFETCH(QString, expected);
    // Every responder binds to a loopback address, so lo has to be up before the first one starts.
    QVERIFY(PrivateNetwork::run({"ip", "link", "set", "lo", "up"}));

    SimDeviceServer server;
    QString error;
    QVERIFY2(server.start(SimServerConfig(), &error), qPrintable(error));

    SimSlpResponderConfig ours = responder("127.0.0.2", "127.0.0.1", "KVX123456");
    // The port is known once the device server has started, which is why that server comes first.
    // The value has the same two-number form as "9200,9443" above.
    ours.ports = QByteArray::number(server.plainPort()) + ",0";
    // Copied after ports is set, so both replies agree in all but the address they come from; the
    // expected output has a single line for the two.
    SimSlpResponderConfig again = ours;
    again.bindAddress = QHostAddress(QStringLiteral("127.0.0.3"));
    SimSlpResponderConfig otherProject = responder("127.0.0.4", "127.0.0.4", "RY0A0B0C");
    // Both remaining servers have software id 5; the project alone separates the one that is
    // listed from the one that is dropped.
    otherProject.swId = "5";
    otherProject.project = "0127:RYX";
    SimSlpResponderConfig foreign = responder("127.0.0.5", "127.0.0.5", "XX000000");
    foreign.swId = "5";
    foreign.project = "0100:X";
    SimSlpResponder responders[4];
    const SimSlpResponderConfig configs[4] = {ours, again, otherProject, foreign};
    for (int i = 0; i < 4; ++i)
        QVERIFY2(responders[i].start(configs[i], &error), qPrintable(error));

    CLI_OPTIONS options;
    options.command = QStringLiteral("find");
    options.timeout = 1;
    options.withHostName = withHostName;
    const QList<QPair<QHostAddress, QHostAddress>> ranges = {
        {QHostAddress(QStringLiteral("127.0.0.2")), QHostAddress(QStringLiteral("127.0.0.5"))}};
    StdoutCapture capture;
    const ServiceResult result = runFindRanges(ranges, options, machineReadable);
    // Taken before the first check, so that a failure is reported on the real output.
    const QString output = capture.take();
    QCOMPARE(result, ResultSuccess);
    // Each server is printed as its first reply arrives, so the servers'
    // lines come in any order below the header.
    const int headerLines = machineReadable ? 0 : 2;
    QCOMPARE(linesBelowHeaderSorted(output, headerLines), linesBelowHeaderSorted(expected, headerLines));
}

// IPv4 multicast through every local address but 127.0.0.1: the request
// through 127.0.0.7 names 127.0.0.8, whose server answers.
void TestFindCommand::multicastFind()
{
    RYX_RUN_IN_PRIVATE_NETWORK();
    QString output;
    QVERIFY2(runAll({{"ip", "link", "set", "lo", "up", "multicast", "on"},
                     {"ip", "addr", "add", "127.0.0.7/8", "dev", "lo"},
                     {"ip", "route", "add", "224.0.0.0/4", "dev", "lo"}},
                    output),
             qPrintable(output));
    // Confirms the setup first: with an empty list the search would have no address to send
    // through, and its failure would be harder to read.
    QCOMPARE(localIPv4Addresses(), QList<QHostAddress>{QHostAddress(QStringLiteral("127.0.0.7"))});

    ServiceResult result = ResultSuccess;
    QVERIFY2(findThroughGroups(responder("0.0.0.0", "127.0.0.8", "RY0A0B0C"), "lo", false, result, output),
             qPrintable(output));
    QCOMPARE(result, ResultSuccess);
    QCOMPARE(output, QStringLiteral("127.0.0.8,02:4b:56:0a:0b:0c,KVX RYX Hub 4,4.0.7\n"));
}

// IPv6 multicast through both veth ends: the server on vb answers, its
// link-local address printed with the scope it came through, once.
void TestFindCommand::multicastFind6()
{
    RYX_RUN_IN_PRIVATE_NETWORK();
    QString output;
    // addrgenmode none stops the kernel from adding link-local addresses of its own when the links
    // come up, and nodad makes the given ones usable at once instead of tentative.
    QVERIFY2(runAll({{"ip", "link", "set", "lo", "up"},
                     {"ip", "link", "add", "va", "type", "veth", "peer", "name", "vb"},
                     {"ip", "link", "set", "va", "addrgenmode", "none"},
                     {"ip", "link", "set", "vb", "addrgenmode", "none"},
                     {"ip", "-6", "addr", "add", "fe80::a/64", "dev", "va", "nodad"},
                     {"ip", "-6", "addr", "add", "fe80::b/64", "dev", "vb", "nodad"},
                     {"ip", "link", "set", "va", "up"},
                     {"ip", "link", "set", "vb", "up"}},
                    output),
             qPrintable(output));
    // A veth end has carrier once its peer is up too; a request sent earlier could be lost.
    QVERIFY(PrivateNetwork::waitForCarrier({QStringLiteral("va"), QStringLiteral("vb")}));

    ServiceResult result = ResultSuccess;
    QVERIFY2(findThroughGroups(responder("::", "fe80::b", "RY0A0B0C"), "vb", true, result, output),
             qPrintable(output));
    QCOMPARE(result, ResultSuccess);
    const QStringList lines = output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Keeps the indexes 0 and 2 below within the list; the exact count is checked after the
    // header, so an extra row shows up there.
    QVERIFY2(lines.size() >= 3, qPrintable(output));
    // The header's address column is 39 wide for IPv6.
    QCOMPARE(lines[0], formatFindHeader(39, false).section(QLatin1Char('\n'), 0, 0));
    QCOMPARE(lines.size(), 3);
    // The request leaves through both ends, so either scope may be printed. "fe80::b%va" has 10
    // characters and 29 blanks fill the 39-wide column; likewise 13 + 6 make 19 for the product
    // and 5 + 7 make 12 for the version.
    const QRegularExpression row(QStringLiteral("^fe80::b%v[ab] {29} 02:4b:56:0a:0b:0c KVX RYX Hub 4 {6} 4\\.0\\.7 {7}$"));
    QVERIFY2(row.match(lines[2]).hasMatch(), qPrintable(output));
}

QTEST_GUILESS_MAIN(TestFindCommand)
#include "tst_findcommand.moc"
