/*
 * Checks the range scanner from plain arithmetic up to a real exchange over UDP. The count and
 * empty-start tests send nothing, while the two walk tests work in a private network, where they
 * bring the loopback up before opening sockets. One of them calls scanNext() by hand and compares
 * the emitted signals and the received datagrams with a script. The other lets the scanner's own
 * timer run against a simulated server and parses the reply.
 */
#include <core/net/cslprangescanner.h>
#include <core/net/slpreply.h>
#include <core/net/slprequest.h>
#include <core/util/settingskeys.h>

#include <platform/devserver/simslpresponder.h>

#include <tests/support/testsettings.h>

#include "privatenetwork.h"

#include <QNetworkDatagram>
#include <QSignalSpy>
#include <QTest>
#include <QUdpSocket>

#include <limits>

// QTest columns travel through QVariant, so the list type has to be registered before addColumn()
// and QFETCH can use it.
Q_DECLARE_METATYPE(QList<SlpAddressRange>)

namespace {

// Waited after the expected datagrams are in, so that a surplus one still arrives in time to fail
// the comparison.
constexpr int QuietMs = 300;
constexpr int ReplyTimeoutMs = 5000;
// Far beyond a test: the test ticks the walk itself.
constexpr int NeverMs = std::numeric_limits<int>::max();

SlpAddressRange range(const char *first, const char *last)
{
    return {QHostAddress(QLatin1String(first)), QHostAddress(QLatin1String(last))};
}

} // namespace

class TestCSlpRangeScanner : public QObject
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

    void addressCount_data()
    {
        QTest::addColumn<QList<SlpAddressRange>>("ranges");
        QTest::addColumn<quint64>("count");

        // A reversed range adds nothing, rather than a negative or wrapped number: 3 + 0 = 3.
        QTest::newRow("second range reversed")
            << QList<SlpAddressRange>{range("10.0.0.1", "10.0.0.3"), range("10.0.0.9", "10.0.0.8")} << quint64(3);
        QTest::newRow("one address") << QList<SlpAddressRange>{range("10.0.0.1", "10.0.0.1")} << quint64(1);
        QTest::newRow("across a byte") << QList<SlpAddressRange>{range("10.0.0.250", "10.0.1.4")} << quint64(11);
        QTest::newRow("no IPv4 form counts as 0.0.0.0")
            << QList<SlpAddressRange>{range("::1", "0.0.0.2")} << quint64(3);
        QTest::newRow("no ranges") << QList<SlpAddressRange>{} << quint64(0);
        // 2^32 is one more than 32 bits can hold; a 32-bit count would come out as 0.
        QTest::newRow("whole IPv4 space")
            << QList<SlpAddressRange>{range("0.0.0.0", "255.255.255.255")} << (quint64(1) << 32);
        // The ranges overlap and are still summed, not merged: 4294967296 + 2147483648 =
        // 6442450944.
        QTest::newRow("two halves beyond 32 bits")
            << QList<SlpAddressRange>{range("0.0.0.0", "255.255.255.255"), range("128.0.0.0", "255.255.255.255")}
            << (quint64(1) << 32) + (quint64(1) << 31);
    }

    void addressCount()
    {
        QFETCH(QList<SlpAddressRange>, ranges);
        QFETCH(quint64, count);

        CSlpRangeScanner scanner;
        scanner.setRanges(ranges);
        QCOMPARE(scanner.addressCount(), count);
    }

    void startWithoutRanges()
    {
        CSlpRangeScanner scanner;
        // With interval 0 a running timer would fire on the next pass of the event loop, so a wait
        // of 50 ms is enough to expose a wrong tick.
        scanner.setInterval(0);
        QSignalSpy sent(&scanner, &CSlpRangeScanner::packetSent);
        QSignalSpy finished(&scanner, &CSlpRangeScanner::finished);
        scanner.start();
        QTest::qWait(50);
        QCOMPARE(sent.size(), 0);
        QCOMPARE(finished.size(), 0);
    }

    // Each tick by hand: "1".."n" a request with its count, "-" on to the
    // next range, "F" finished. Sends, so it runs in its own namespace.
    void walk_data()
    {
        QTest::addColumn<QList<SlpAddressRange>>("ranges");
        QTest::addColumn<QStringList>("ticks");
        QTest::addColumn<QStringList>("targets");

        // The first "-" leaves the exhausted first range and the second one passes over the
        // reversed range without sending; only the tick after that finishes.
        QTest::newRow("second range reversed")
            << QList<SlpAddressRange>{range("127.0.0.1", "127.0.0.3"), range("127.0.0.9", "127.0.0.8")}
            << QStringList{"1", "2", "3", "-", "-", "F"}
            << QStringList{"127.0.0.1", "127.0.0.2", "127.0.0.3"};
        QTest::newRow("two ranges")
            << QList<SlpAddressRange>{range("127.0.0.7", "127.0.0.7"), range("127.0.1.255", "127.0.2.0")}
            << QStringList{"1", "-", "2", "3", "-", "F"}
            << QStringList{"127.0.0.7", "127.0.1.255", "127.0.2.0"};
        // Unroutable in the namespace, so nothing arrives; what counts is the end.
        QTest::newRow("top of the address space does not wrap")
            << QList<SlpAddressRange>{range("255.255.255.254", "255.255.255.255")}
            << QStringList{"1", "2", "-", "F"} << QStringList{};
    }

    void walk()
    {
        RYX_RUN_IN_PRIVATE_NETWORK();
        QFETCH(QList<SlpAddressRange>, ranges);
        QFETCH(QStringList, ticks);
        QFETCH(QStringList, targets);
        QString output;
        // The loopback of a new network namespace starts down, and until it is up no 127.x.x.x
        // address can be reached.
        QVERIFY2(PrivateNetwork::run({"ip", "link", "set", "lo", "up"}, &output), qPrintable(output));

        QUdpSocket listener;
        QVERIFY(listener.bind(QHostAddress::AnyIPv4, SlpPort));

        CSlpRangeScanner scanner;
        scanner.setRanges(ranges);
        scanner.setInterval(NeverMs);
        QString tick;
        connect(&scanner, &CSlpRangeScanner::packetSent, this, [&tick](int value) { tick = QString::number(value); });
        connect(&scanner, &CSlpRangeScanner::finished, this, [&tick] { tick = QStringLiteral("F"); });
        scanner.start();
        QStringList seen;
        for (int i = 0; i < ticks.size() + 2; ++i) {
            // Signals arrive directly during scanNext(), so a tick that emits neither of the two
            // leaves this "-" in place.
            tick = QStringLiteral("-");
            scanner.scanNext();
            seen.append(tick);
        }
        // After the end every tick finishes again; the timer has stopped.
        QCOMPARE(seen, ticks + QStringList({"F", "F"}));

        QStringList reached;
        // Appends what is pending and returns the total so far, so that the retrying comparison
        // below can call it repeatedly without losing earlier datagrams.
        const auto drain = [&] {
            while (listener.hasPendingDatagrams())
                reached.append(listener.receiveDatagram().destinationAddress().toString());
            return reached.size();
        };
        QTRY_COMPARE_WITH_TIMEOUT(drain(), targets.size(), ReplyTimeoutMs);
        // For the row without targets the comparison above passes at once, which leaves this as
        // the only wait for stray datagrams.
        QTest::qWait(QuietMs);
        drain();
        QCOMPARE(reached, targets);

        // A new start walks from the first address with the count reset.
        scanner.start();
        // Drops the "F" left by the loop, so that the "1" can only come from the tick after the
        // restart.
        tick.clear();
        scanner.scanNext();
        QCOMPARE(tick, QStringLiteral("1"));
    }

    // The walk over 127.0.0.3-127.0.0.7 meets the one server on 127.0.0.5.
    void walkFindsServer()
    {
        RYX_RUN_IN_PRIVATE_NETWORK();
        QString output;
        QVERIFY2(PrivateNetwork::run({"ip", "link", "set", "lo", "up"}, &output), qPrintable(output));

        SimSlpResponder responder;
        SimSlpResponderConfig config;
        // Bound to one address only, so the requests to .3, .4, .6 and .7 get no answer from it.
        config.bindAddress = QHostAddress(QStringLiteral("127.0.0.5"));
        QString error;
        QVERIFY2(responder.start(config, &error), qPrintable(error));

        CSlpRangeScanner scanner;
        scanner.setRanges({range("127.0.0.3", "127.0.0.7")});
        scanner.setInterval(1);
        QList<QHostAddress> senders;
        QList<QByteArray> datagrams;
        connect(&scanner, &CAbstractSlpScanner::datagramReceived, this,
                [&](const QHostAddress &sender, const QByteArray &datagram) {
                    senders.append(sender);
                    datagrams.append(datagram);
                });
        QSignalSpy sent(&scanner, &CSlpRangeScanner::packetSent);
        QSignalSpy finished(&scanner, &CSlpRangeScanner::finished);
        scanner.start();

        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, ReplyTimeoutMs);
        QCOMPARE(sent.size(), 5);
        // Waited for separately, because the end of the walk says nothing about whether the reply
        // has arrived yet.
        QTRY_COMPARE_WITH_TIMEOUT(datagrams.size(), 1, ReplyTimeoutMs);
        QTest::qWait(QuietMs);
        QCOMPARE(datagrams, QList<QByteArray>{responder.replyDatagram()});
        // Checked again after the quiet time: with a 1 ms interval, a timer still running would
        // have finished many more times.
        QCOMPARE(finished.size(), 1);
        QVERIFY(senders.first().isEqual(QHostAddress(QStringLiteral("127.0.0.5")), QHostAddress::TolerantConversion));
        QHostAddress address;
        KvxDeviceInfo info;
        QVERIFY(parseSlpReply(datagrams.first(), senders.first(), address, info));
        QCOMPARE(address, QHostAddress(QStringLiteral("127.0.0.5")));
    }
};

QTEST_GUILESS_MAIN(TestCSlpRangeScanner)
#include "tst_cslprangescanner.moc"
