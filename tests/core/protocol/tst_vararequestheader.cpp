/*
 * Checks the 16-byte request header and the handles it is given. Handles come from one counter
 * shared by the whole process, and both build() and nextHandle() draw from it. A test therefore
 * sets the counter with setNextHandle() before it takes handles, which keeps it independent of the
 * tests run earlier. The last test draws from several threads at once.
 */
#include <core/protocol/vararequestheader.h>

#include <QtTest>

#include <algorithm>
#include <thread>
#include <vector>

class Tst_vararequestheader : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void build();
    void handleSequence_data();
    void handleSequence();
    void handlesUniqueAcrossThreads();
};

void Tst_vararequestheader::build()
{
    // Has to come before build(), which takes its handle from the counter.
    VARARequestHeader::setNextHandle(0x01020304);
    const QByteArray payload = QByteArray::fromHex("0a0b");
    const VARARequestHeader header = VARARequestHeader::build(CmdSubmitUrb, 0x050607, payload);

    // Four big-endian words. The first holds the 24-bit value 0x050607 in its upper bytes and
    // version 1 in the lowest; then come the command, the handle and the payload length 2. The
    // payload is not part of these bytes.
    QCOMPARE(header.bytes().toHex(' '),
             QByteArray::fromHex("05060701" "00000008" "01020304" "00000002").toHex(' '));
    QCOMPARE(header.handle(), uint32_t(0x01020304));
    QCOMPARE(header.handleBytes().toHex(' '), QByteArray::fromHex("01020304").toHex(' '));
    QCOMPARE(header.command(), uint32_t(CmdSubmitUrb));
    QCOMPARE(header.firstWord(), uint32_t(0x05060701));
    QCOMPARE(header.payloadLength(), uint32_t(2));
    QCOMPARE(header.payload(), payload);
}

void Tst_vararequestheader::handleSequence_data()
{
    QTest::addColumn<uint32_t>("start");
    QTest::addColumn<uint32_t>("first");
    QTest::addColumn<uint32_t>("second");
    QTest::addColumn<uint32_t>("third");

    // The handles run 0xfffffffe, 0xffffffff and then 1, because 0 is passed over at the wrap.
    QTest::newRow("wrap skips 0") << uint32_t(0xfffffffe) << uint32_t(0xfffffffe) << uint32_t(0xffffffff)
                                  << uint32_t(1);
    QTest::newRow("counter at 0 gives 1, then 2") << uint32_t(0) << uint32_t(1) << uint32_t(2) << uint32_t(3);
}

void Tst_vararequestheader::handleSequence()
{
    QFETCH(uint32_t, start);
    QFETCH(uint32_t, first);
    QFETCH(uint32_t, second);
    QFETCH(uint32_t, third);

    VARARequestHeader::setNextHandle(start);
    // Each build() uses up one handle, even with an empty payload, so the order of these three
    // lines is part of the test.
    QCOMPARE(VARARequestHeader::build(CmdGetVersion, 0, QByteArray()).handle(), first);
    QCOMPARE(VARARequestHeader::build(CmdGetVersion, 0, QByteArray()).handle(), second);
    QCOMPARE(VARARequestHeader::build(CmdGetVersion, 0, QByteArray()).handle(), third);
}

void Tst_vararequestheader::handlesUniqueAcrossThreads()
{
    // Starting just below the wrap also checks that no thread gets 0.
    VARARequestHeader::setNextHandle(0xffffff00);
    // From 0xffffff00 there are 256 handles left before the wrap, and 4 * 2000 = 8000 are taken,
    // so the wrap falls within the run.
    constexpr int Threads = 4;
    constexpr int PerThread = 2000;
    // Sized before the threads start and not resized later, so each thread can append to its own
    // inner vector without a lock.
    std::vector<std::vector<uint32_t>> taken(Threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs.
        workers.emplace_back([&taken, t] {
            for (int i = 0; i < PerThread; ++i)
                taken[size_t(t)].push_back(VARARequestHeader::nextHandle());
        });
    }
    // All threads must have ended before their vectors are read.
    for (std::thread &worker : workers)
        worker.join();

    std::vector<uint32_t> all;
    for (const std::vector<uint32_t> &one : taken)
        all.insert(all.end(), one.begin(), one.end());
    // Sorting puts equal handles next to each other, where adjacent_find sees them, and would
    // bring a 0 to the front.
    std::sort(all.begin(), all.end());
    QCOMPARE(std::adjacent_find(all.begin(), all.end()), all.end());
    QVERIFY(all.front() != 0);
    QCOMPARE(all.size(), size_t(Threads * PerThread));
}

QTEST_GUILESS_MAIN(Tst_vararequestheader)
#include "tst_vararequestheader.moc"
