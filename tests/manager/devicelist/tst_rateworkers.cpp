/*
 * Drives the two background pollers of the device list, one for a server's transfer rates and one
 * for a device's compression counters. rates() feeds answers straight into a worker to check the
 * arithmetic; the other cases run real threads against a FakeService that plays back scripted
 * replies in order. Those cases start the rig before adding a server, then start, observe and stop
 * the workers through the tree rows. The last cases stop threads early, delete a row under a
 * running thread and stop without a service to talk to.
 */
#include "statecyclerig.h"

#include <manager/src/ccompressionratethread.h>
#include <manager/src/ctransferrateworker.h>
#include <manager/src/managerseams.h>

#include <core/local/localreplycodec.h>
#include <core/util/settingskeys.h>

#include <tests/support/testsettings.h>

#include <QDataStream>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

#include <climits>

namespace {

const QHostAddress ServerA(QStringLiteral("192.0.2.40"));

using Counters = LocalReplyCodec::TransferCounters;

// A total is giga * 1000000000 + bytes, so counters(4, 294967000, ...) stands for 4294967000 bytes
// sent.
Counters counters(quint32 sentGiga, quint32 sentBytes, quint32 receivedGiga, quint32 receivedBytes)
{
    Counters c;
    c.sentGiga = sentGiga;
    c.sentBytes = sentBytes;
    c.receivedGiga = receivedGiga;
    c.receivedBytes = receivedBytes;
    return c;
}

// With withNext set, the reply goes out together with the one after it, so that the worker finds
// two answers in a single read.
FakeService::Reply bytesReply(const QByteArray &bytes, bool withNext = false)
{
    FakeService::Reply reply;
    reply.bytes = bytes;
    reply.withNext = withNext;
    return reply;
}

QByteArray compression(quint64 uncompressed, quint64 compressed)
{
    LocalReplyCodec::CompressionCounters c;
    c.uncompressed = uncompressed;
    c.compressed = compressed;
    return LocalReplyCodec::encodeCompressionCounters(c);
}

// The rates as the GUI thread receives them.
struct RateLog
{
    QList<QPair<int, int>> rates;
};

} // namespace

// Needed to carry the counters through the test table. It names the full type because the Counters
// alias lives in the anonymous namespace.
Q_DECLARE_METATYPE(LocalReplyCodec::TransferCounters)

class Tst_rateworkers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void rates_data();
    void rates();
    void answersFromTheService();
    void compressionDeltas();
    void lifecycles();
    void rowDeletedWhileThreadRuns();
    void stopWithoutService();

private:
    TestSettingsSandbox m_sandbox;
};

void Tst_rateworkers::initTestCase()
{
    QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
    QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::managerApplication));
    setUpDeviceList();
}

// Runs before each data row as well. The short transfer interval fits several polls into the waits
// below, while 3600 keeps periodic compression polls from using up scripted replies that
// compressionDeltas() requests itself.
void Tst_rateworkers::init()
{
    ManagerSeams::setAdministrator(true);
    setOption(QLatin1String(SettingsKeys::transferRateInterval), 1);
    setOption(QLatin1String(SettingsKeys::compressionRateInterval), 3600);
}

void Tst_rateworkers::cleanup()
{
    ManagerSeams::setAdministrator(std::nullopt);
    m_sandbox.clear();
}

// The expected rate is growth * 1000 / elapsed milliseconds, worked out separately for each
// direction and limited to the range of an int.
void Tst_rateworkers::rates_data()
{
    QTest::addColumn<bool>("hasPrevious");
    QTest::addColumn<Counters>("previous");
    QTest::addColumn<Counters>("current");
    QTest::addColumn<qint64>("elapsedMs");
    QTest::addColumn<int>("sendRate");
    QTest::addColumn<int>("receiveRate");

    QTest::newRow("the first answer gives 0, 0 however large")
        << false << Counters() << counters(7, 5, 9, 3) << qint64(1000) << 0 << 0;
    // Both totals pass 4294967296 between the answers: 4294967000 to 4294968000 is a growth of
    // 1000. Sums kept in 32 bits would wrap here.
    QTest::newRow("totals across 2^32")
        << true << counters(4, 294967000, 4, 294967000) << counters(4, 294968000, 4, 294969000) << qint64(1000)
        << 1000 << 2000;
    // The byte part falls while the total rises: 999999500 to 1000000500 is 1000 bytes in 500 ms,
    // hence 2000 per second.
    QTest::newRow("the billions split")
        << true << counters(0, 999999500, 0, 999999000) << counters(1, 500, 1, 1000) << qint64(500) << 2000
        << 4000;
    QTest::newRow("one direction still")
        << true << counters(0, 1000, 0, 1000) << counters(0, 6000, 0, 1000) << qint64(1000) << 5000 << 0;
    // The sent total drops from 3000000000 to 10, which counts as no growth. The received total
    // grows by 1000 and is still measured.
    QTest::newRow("a counter reset gives 0")
        << true << counters(3, 0, 3, 0) << counters(0, 10, 3, 1000) << qint64(1000) << 0 << 1000;
    // Sending grows by 2999999999 in 1 ms, far above INT_MAX per second. Receiving grows by 1
    // byte, and 1 * 1000 / 1 gives 1000.
    QTest::newRow("a 1 ms gap with a large growth is clamped")
        << true << counters(0, 1, 0, 1) << counters(3, 0, 0, 2) << qint64(1) << INT_MAX << 1000;
    // The growth is about 4.29 * 10^18, which fits in 64 bits, but multiplied by 1000 it does not.
    // The limit therefore has to be applied before the multiplication can wrap.
    QTest::newRow("a growth beyond 2^64 / 1000 is clamped")
        << true << counters(0, 1, 0, 1) << counters(0xFFFFFFFFu, 0, 0, 1) << qint64(1000) << INT_MAX << 0;
    // No time has passed, so there is nothing to divide by and both rates are 0.
    QTest::newRow("two answers 0 ms apart")
        << true << counters(0, 1000, 0, 1000) << counters(0, 6000, 0, 7000) << qint64(0) << 0 << 0;
    // Just the received total was 0 before, yet the send rate is 0 too, despite a growth of 5000.
    QTest::newRow("a previous total of 0 measures nothing")
        << true << counters(0, 1000, 0, 0) << counters(0, 6000, 0, 7000) << qint64(1000) << 0 << 0;
}

// No thread or service is involved: takeAnswer() emits within the call. The first answer also
// emits, as 0, 0, so a row with a previous answer yields two signals, and the last one is checked.
void Tst_rateworkers::rates()
{
    QFETCH(bool, hasPrevious);
    QFETCH(Counters, previous);
    QFETCH(Counters, current);
    QFETCH(qint64, elapsedMs);
    QFETCH(int, sendRate);
    QFETCH(int, receiveRate);

    CTransferRateWorker worker(ServerA);
    QSignalSpy spy(&worker, &CTransferRateWorker::transferDataUpdated);
    if (hasPrevious)
        worker.takeAnswer(previous, 1000);
    worker.takeAnswer(current, elapsedMs);
    QCOMPARE(spy.size(), hasPrevious ? 2 : 1);
    const QList<QVariant> last = spy.last();
    QCOMPARE(last.at(0).value<QHostAddress>(), ServerA);
    QCOMPARE(last.at(1).toInt(), sendRate);
    QCOMPARE(last.at(2).toInt(), receiveRate);
}

// The worker on its row's thread: two answers in one read, then one that
// does not cut, after which the next interval connects again.
void Tst_rateworkers::answersFromTheService()
{
    StateCycleRig rig;
    QString error;
    FakeService::Script script;
    // Four 0xFF bytes do not decode as counters, which makes the worker drop the connection.
    QByteArray malformed(4, '\xFF');
    script.replies[RyxLocal::CmdMntServerInfo] = {
        bytesReply(LocalReplyCodec::encodeTransferCounters(counters(0, 1000, 0, 1000))),
        bytesReply(LocalReplyCodec::encodeTransferCounters(counters(0, 3000, 0, 1000)), true),
        bytesReply(LocalReplyCodec::encodeTransferCounters(counters(0, 5000, 0, 1000))),
        bytesReply(malformed),
        bytesReply(LocalReplyCodec::encodeTransferCounters(counters(0, 9000, 0, 1000))),
    };
    QVERIFY2(rig.start(script, &error), qPrintable(error));
    CUsbDevSrvItem *server = rig.addServer(ServerA, {handDevice(2, 0x2001, 1)});
    rig.settle(1);
    int updates = 0;
    connect(rig.widget.get(), &CUsbDevSrvWidget::transferDataUpdated, this,
            [&updates, server](CUsbDevSrvItem *row) { updates += row == server; });
    RateLog log;
    server->startTransferRateWorker();
    QVERIFY(server->isTransferRateThreadRunning());
    // At once 0, 0; the first answer 0, 0; two in one read; after the
    // dropped connection the fifth answer.
    QTRY_VERIFY_WITH_TIMEOUT(updates >= 5, 9000);
    QTRY_COMPARE_WITH_TIMEOUT(rig.service.frames(RyxLocal::CmdMntServerInfo).size() >= 5, true, 9000);
    // The sent totals rise from answer to answer while the received total stays at 1000, so the
    // send rate must become positive and the receive rate must remain 0.
    QTRY_VERIFY_WITH_TIMEOUT(server->sendRate() > 0, 9000);
    QCOMPARE(server->receiveRate(), 0);
    // The thread must already be finished when the stop call returns; there is no wait before the
    // check.
    server->stopTransferRateThread();
    QVERIFY(!server->isTransferRateThreadRunning());
}

void Tst_rateworkers::compressionDeltas()
{
    StateCycleRig rig;
    QString error;
    FakeService::Script script;
    QByteArray shortArray;
    {
        QDataStream stream(&shortArray, QIODevice::WriteOnly);
        // Writes a length prefix and eight bytes, room for one 64-bit counter where the reply
        // needs two.
        stream << QByteArray(8, '\x01');
    }
    FakeService::Reply failure;
    failure.keep = 0;
    // A counter that falls keeps its old delta but still becomes the new base, which is why the
    // last reply is measured from 250 and not 300. Replies that fail leave both deltas and base
    // alone.
    script.replies[RyxLocal::CmdCompressionInfo] = {
        bytesReply(compression(100, 50)),  // the first, only remembered
        bytesReply(compression(300, 120)), // 200, 70
        bytesReply(compression(250, 130)), // the uncompressed counter fell: 200, 10
        bytesReply(shortArray),            // does not decode: unchanged
        failure,                           // unchanged
        bytesReply(compression(400, 200)), // against 250, 130: 150, 70
    };
    QVERIFY2(rig.start(script, &error), qPrintable(error));
    HandDevice hand = handDevice(2, 0x3001, 1);
    CUsbDevSrvItem *server = rig.addServer(ServerA, {hand});
    rig.settle(1);
    CUsbDeviceItem *row = server->findDeviceItem(0x3001, 0x5678, 2);
    QVERIFY(row);
    int infos = 0;
    connect(rig.widget.get(), &CUsbDevSrvWidget::compressionInfoUpdated, this,
            [&infos, row](CUsbDeviceItem *item) { infos += item == row; });
    row->startCompressionThread();
    CCompressionRateThread *thread = row->compressionThread();
    QVERIFY(thread);
    bool running = false;
    // Queued, so that the flag is set on the test's own thread while the wait below processes
    // events.
    connect(thread, &CCompressionRateThread::eventLoopIsRunning, this, [&running] { running = true; },
            Qt::QueuedConnection);
    QTRY_VERIFY_WITH_TIMEOUT(running, 5000);
    // By the time its loop runs, the thread has made its first request. That answer merely sets
    // the base, so no update has been signalled yet.
    QCOMPARE(rig.service.frames(RyxLocal::CmdCompressionInfo).size(), 1);
    QCOMPARE(infos, 0);

    using Deltas = std::array<quint64, 2>;
    const QList<Deltas> expected{{200, 70}, {200, 10}, {200, 10}, {200, 10}, {150, 70}};
    for (int i = 0; i < expected.size(); ++i) {
        // The deltas are compared right after the call, so the request and its answer have to be
        // complete when it returns.
        thread->getCompressionInfo();
        QCOMPARE(row->compressionDeltas(), expected[i]);
    }
    // Five calls give three signals: the undecodable reply and the failed one announce nothing.
    QCOMPARE(infos, 3);
    row->deleteCompressionThread();
    QVERIFY(!row->compressionThread());
}

void Tst_rateworkers::lifecycles()
{
    StateCycleRig rig;
    QString error;
    QVERIFY2(rig.start(FakeService::Script(), &error), qPrintable(error));
    CUsbDevSrvItem *server = rig.addServer(ServerA, {handDevice(2, 0x4001, 1)});
    rig.settle(1);
    CUsbDeviceItem *row = server->findDeviceItem(0x4001, 0x5678, 2);
    QVERIFY(row);
    // In four rounds out of five the stop follows the start at once and may meet a thread that has
    // barely begun; every fifth round waits 5 ms to let it get further.
    for (int i = 0; i < 50; ++i) {
        server->startTransferRateWorker();
        row->startCompressionThread();
        if (i % 5 == 0)
            QTest::qWait(5);
        server->stopTransferRateThread();
        row->deleteCompressionThread();
        QVERIFY(!server->isTransferRateThreadRunning());
    }
    server->startTransferRateWorker();
    row->startCompressionThread();
    // A second start on a running thread must be harmless. Both workers are then left running, so
    // the rig has to take them down when it goes out of scope.
    row->startCompressionThread();
    QTest::qWait(50);
}

void Tst_rateworkers::rowDeletedWhileThreadRuns()
{
    StateCycleRig rig;
    QString error;
    QVERIFY2(rig.start(FakeService::Script(), &error), qPrintable(error));
    CUsbDevSrvItem *server = rig.addServer(ServerA, {handDevice(2, 0x5001, 1)});
    rig.settle(1);
    CUsbDeviceItem *row = server->findDeviceItem(0x5001, 0x5678, 2);
    QVERIFY(row);
    row->startCompressionThread();
    QVERIFY(row->compressionThread()->isRunning());
    // The row goes away with its thread still running. The short wait gives late events a chance
    // to arrive, and the server must no longer find the device.
    delete row;
    QTest::qWait(50);
    QCOMPARE(server->findDeviceItem(0x5001, 0x5678, 2), nullptr);
}

// Nothing listens on the request port: both stops come back at once.
void Tst_rateworkers::stopWithoutService()
{
    StateCycleRig rig;
    QString error;
    FakeService::Script script;
    script.requestChannel = false;
    QVERIFY2(rig.start(script, &error), qPrintable(error));
    CUsbDevSrvItem *server = rig.addServer(ServerA, {handDevice(2, 0x6001, 1)});
    CUsbDeviceItem *row = server->findDeviceItem(0x6001, 0x5678, 2);
    QVERIFY(row);
    server->startTransferRateWorker();
    row->startCompressionThread();
    QTest::qWait(100);
    QElapsedTimer clock;
    clock.start();
    server->stopTransferRateThread();
    row->deleteCompressionThread();
    // The limit covers both stops together, so neither may sit out a long connection timeout.
    QVERIFY2(clock.elapsed() < 3500, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(server->sendRate(), 0);
}

QTEST_MAIN(Tst_rateworkers)
#include "tst_rateworkers.moc"
