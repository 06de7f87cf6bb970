/*
 * Drives the protocol log through its free functions and compares the files it leaves in a
 * temporary directory byte for byte. The log's settings belong to the process, not to a test, so
 * they carry over from one row to the next, and a test that depends on a file count or size sets
 * it first. The usual path is startLog(), some messages, closeLog(), then reading the files back;
 * they are read only after closing, so that the content is complete.
 */
#include <core/util/protocollog.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A message of exactly 4095 bytes, the longest the writer keeps whole.
constexpr int MessageBytes = 4095;
// With 1 MB files: 257 such messages pass the limit, so the 258th rotates.
constexpr int MessagesPerFile = 257;

// Day and milliseconds are written differently: the day is padded to two places with a blank, the
// milliseconds have no leading zeros, so 7 ms must appear as ".7" and ".007" does not match. The
// stamp ends with a blank, ready for the message text.
const char StampPattern[] = "(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                            "[ 1-3]\\d [0-2]\\d:[0-5]\\d:[0-6]\\d\\.(0|[1-9]\\d{0,2}) \\d{4} ";

// Switching off takes effect at the next message, which closes the file.
void closeLog()
{
    logSetEnabled(false, 0);
    logPrintf(false, "%s", "");
}

// Closes the file of the previous setup before changing the directory, so the next message opens
// file 1 in the new one.
void startLog(const QString &directory, int level = 0)
{
    closeLog();
    logSetDirectory(directory);
    logSetEnabled(true, level);
}

// A file that cannot be opened reads as empty, the same as one without content. Where the
// difference matters, the tests ask QFileInfo::exists() instead.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

QString logFile(const QTemporaryDir &dir, int index)
{
    return dir.filePath(QStringLiteral("kvxryx-0-%1.log").arg(index));
}

// Fills one file exactly: 256 messages make 1,048,320 bytes, still below 1 MB (1,048,576), and the
// 257th brings the file to 1,052,415. The first message of the next round then starts the next
// file.
void writeRound(char tag)
{
    const QByteArray line = QByteArray(MessageBytes - 1, tag) + '\n';
    for (int i = 0; i < MessagesPerFile; ++i)
        logPrintf(false, "%s", line.constData());
}

QByteArray roundContent(char tag)
{
    return (QByteArray(MessageBytes - 1, tag) + '\n').repeated(MessagesPerFile);
}

enum class Planted { LinkToFile, DanglingLink, HardLink, Fifo, ForeignFile };
enum class StampCall { Alone, Message, HeartbeatError };

} // namespace

// QTest::addColumn() and QFETCH need the enums as meta types, and the macro has to stand outside
// any namespace.
Q_DECLARE_METATYPE(Planted)
Q_DECLARE_METATYPE(StampCall)

class Tst_protocollog : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanup();
    // First: its "no maximum" row needs the initial count, which no setter restores.
    void rotation_data();
    void rotation();
    void switchOffAndOn();
    void maxFileSize_data();
    void maxFileSize();
    void firstFileName_data();
    void firstFileName();
    void messageCut_data();
    void messageCut();
    void hexdump_data();
    void hexdump();
    void timestamp_data();
    void timestamp();
    void refusedFile_data();
    void refusedFile();
    void concurrentWriters();
    void ipv4_data();
    void ipv4();
};

void Tst_protocollog::cleanup()
{
    // Qt Test calls this after each data row, also when a failed check left the test function
    // early, so the next row starts with the log switched off.
    closeLog();
}

void Tst_protocollog::rotation_data()
{
    QTest::addColumn<QList<int>>("maxFilesCalls");
    QTest::addColumn<QList<int>>("fileOfRound");
    QTest::addColumn<int>("fileCount");

    // Has to stay the first row: the ones below set the count to 3, and it stays set afterwards.
    QTest::newRow("no maximum grows") << QList<int>{} << QList<int>{1, 2, 3, 4, 5} << 5;
    // Rounds a to e go to files 1, 2, 3, 1, 2, so in the end file 1 holds d, file 2 holds e and
    // file 3 still holds c.
    QTest::newRow("maximum of 3 wraps") << QList<int>{3} << QList<int>{1, 2, 3, 1, 2} << 3;
    QTest::newRow("zero keeps the count") << QList<int>{3, 0} << QList<int>{1, 2, 3, 1, 2} << 3;
}

void Tst_protocollog::rotation()
{
    QFETCH(QList<int>, maxFilesCalls);
    QFETCH(QList<int>, fileOfRound);
    QFETCH(int, fileCount);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    for (int count : maxFilesCalls)
        logSetMaxFiles(count);
    logSetMaxFileSize(1);
    startLog(dir.path());

    // A later round overwrites the entry of an earlier one in the same file, just as the log is
    // expected to replace the content.
    QMap<int, char> lastRoundOfFile;
    for (int round = 0; round < fileOfRound.size(); ++round) {
        writeRound(char('a' + round));
        lastRoundOfFile[fileOfRound[round]] = char('a' + round);
    }
    closeLog();

    // A file reused after a wrap-around holds only its last round.
    for (auto it = lastRoundOfFile.cbegin(); it != lastRoundOfFile.cend(); ++it)
        QVERIFY2(readFile(logFile(dir, it.key())) == roundContent(it.value()),
                 qPrintable(QStringLiteral("file %1").arg(it.key())));
    QVERIFY(!QFileInfo::exists(logFile(dir, fileCount + 1)));
}

void Tst_protocollog::switchOffAndOn()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    logSetMaxFiles(3);
    logSetMaxFileSize(1);
    startLog(dir.path());
    writeRound('a');
    writeRound('b');
    writeRound('c');

    logSetEnabled(false, 0);
    // This message finds the log switched off: it closes file 3 and is itself written nowhere.
    logPrintf(false, "lost\n");
    logSetEnabled(true, 0);
    writeRound('d');
    // The numbering starts over with the first file, so the next is file 2.
    writeRound('e');
    closeLog();

    // Switching on again appends to file 1, although it is already over the limit, and the size
    // count starts from zero: all 257 messages of round d fit in behind round a. Moving on to file
    // 2 by rotation replaces the old content instead, so nothing of round b is left.
    QCOMPARE(readFile(logFile(dir, 1)), roundContent('a') + roundContent('d'));
    QCOMPARE(readFile(logFile(dir, 2)), roundContent('e'));
    QCOMPARE(readFile(logFile(dir, 3)), roundContent('c'));
}

void Tst_protocollog::maxFileSize_data()
{
    QTest::addColumn<int>("megabytes");
    QTest::addColumn<int>("stored");

    // 1 and 49 are kept as they are; 0, -1 and 50 lie outside the range and give 5 instead.
    QTest::newRow("zero") << 0 << 5;
    QTest::newRow("negative") << -1 << 5;
    QTest::newRow("lowest") << 1 << 1;
    QTest::newRow("highest") << 49 << 49;
    QTest::newRow("fifty") << 50 << 5;
}

void Tst_protocollog::maxFileSize()
{
    QFETCH(int, megabytes);
    QFETCH(int, stored);

    // The size outlasts this test, and the last row leaves it at 5. Tests that count on 1 MB files
    // therefore set it themselves.
    logSetMaxFileSize(megabytes);
    QCOMPARE(logMaxFileSize(), stored);
}

void Tst_protocollog::firstFileName_data()
{
    QTest::addColumn<bool>("withDirectory");

    QTest::newRow("configured directory") << true;
    QTest::newRow("working directory") << false;
}

void Tst_protocollog::firstFileName()
{
    QFETCH(bool, withDirectory);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString previous = QDir::currentPath();
    if (!withDirectory)
        QVERIFY(QDir::setCurrent(dir.path()));
    // An empty directory name makes the log use the working directory, which was set to the
    // temporary one just before.
    startLog(withDirectory ? dir.path() : QString());
    logPrintf(false, "first\n");
    closeLog();
    // Restored before the comparison, because a failing check returns and the remaining tests
    // would run in a directory that is about to be removed.
    QVERIFY(QDir::setCurrent(previous));

    QCOMPARE(readFile(dir.filePath(QStringLiteral("kvxryx-0-1.log"))), QByteArray("first\n"));
}

void Tst_protocollog::messageCut_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("kept");

    QTest::newRow("short") << 10 << 10;
    QTest::newRow("at the limit") << 4095 << 4095;
    // The text has no line break at its end, so what is lost is simply the last of the 4096
    // characters.
    QTest::newRow("one above") << 4096 << 4095;
    QTest::newRow("far above") << 10000 << 4095;
}

void Tst_protocollog::messageCut()
{
    QFETCH(int, length);
    QFETCH(int, kept);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    startLog(dir.path());
    const QByteArray text(length, 'm');
    logPrintf(false, "%s", text.constData());
    closeLog();

    QCOMPARE(readFile(logFile(dir, 1)), text.left(kept));
}

void Tst_protocollog::hexdump_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("expected");

    // The length is given explicitly because the data contains a zero byte. Bytes 00, 7F and 80
    // show as dots in the text column, while 7E is still printable. A short line is filled with
    // blanks so that the text and the offset stay in their columns.
    QTest::newRow("five bytes") << 1 << QByteArray("\x41\x00\x7f\x80\x7e", 5)
                                << QByteArray("\nhexdump (length of data: 5)\n")
                                       + " >41007F80 7E<" + QByteArray(25, ' ') + "A...~"
                                       + QByteArray(12, ' ') + "00000000\n\n";
    QTest::newRow("no bytes") << 1 << QByteArray() << QByteArray("\nhexdump (length of data: 0)\n\n");
    // The 17th byte starts a second line, whose offset 00000010 is hexadecimal for 16.
    QTest::newRow("seventeen bytes")
        << 1 << QByteArray("0123456789ABCDEFG")
        << QByteArray("\nhexdump (length of data: 17)\n")
               + " >30313233 34353637 38394142 43444546< 0123456789ABCDEF 00000000\n"
               + " >47<" + QByteArray(34, ' ') + "G" + QByteArray(16, ' ') + "00000010\n\n";
    // At level 0 the dump writes nothing at all.
    QTest::newRow("short log") << 0 << QByteArray("\x01\x02\x03\x04\x05", 5) << QByteArray();
}

void Tst_protocollog::hexdump()
{
    QFETCH(int, level);
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    startLog(dir.path(), level);
    logHexdump(data.constData(), int(data.size()));
    closeLog();

    const QByteArray written = readFile(logFile(dir, 1));
    QCOMPARE(written, expected);
    // Each dump line is 64 characters wide however few bytes it shows: 2 for the lead-in, 35 for
    // the hex groups, 1 for the closing mark, 1 blank, 16 for the text, 1 blank and 8 for the
    // offset.
    for (const QByteArray &line : written.split('\n'))
        if (line.startsWith(" >"))
            QCOMPARE(line.size(), 64);
}

void Tst_protocollog::timestamp_data()
{
    QTest::addColumn<StampCall>("call");
    QTest::addColumn<QString>("pattern");

    const QString stamp = QString::fromLatin1(StampPattern);
    QTest::newRow("stamp alone") << StampCall::Alone << QStringLiteral("^%1$").arg(stamp);
    QTest::newRow("stamped message") << StampCall::Message << QStringLiteral("^%1hello\\n$").arg(stamp);
    QTest::newRow("heartbeat error")
        << StampCall::HeartbeatError
        << QStringLiteral("^%1RYX Manager: heartbeat error: cancel all operations for 10\\.0\\.0\\.1\\n\\n$")
               .arg(stamp);
}

void Tst_protocollog::timestamp()
{
    QFETCH(StampCall, call);
    QFETCH(QString, pattern);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    startLog(dir.path());
    switch (call) {
    case StampCall::Alone: logTimestamp(); break;
    case StampCall::Message: logPrintf(true, "hello\n"); break;
    case StampCall::HeartbeatError: logHeartbeatError("10.0.0.1"); break;
    }
    closeLog();

    const QString written = QString::fromLatin1(readFile(logFile(dir, 1)));
    QVERIFY2(QRegularExpression(pattern).match(written).hasMatch(), qPrintable(written));
}

void Tst_protocollog::refusedFile_data()
{
    QTest::addColumn<Planted>("planted");

    QTest::newRow("link to a file") << Planted::LinkToFile;
    QTest::newRow("dangling link") << Planted::DanglingLink;
    QTest::newRow("hard link") << Planted::HardLink;
    QTest::newRow("fifo") << Planted::Fifo;
    QTest::newRow("file of another user") << Planted::ForeignFile;
}

// Puts something other than a plain file of the user's own under the name of log file 1, then
// checks that the log neither writes through it nor changes it.
void Tst_protocollog::refusedFile()
{
    QFETCH(Planted, planted);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString name = logFile(dir, 1);
    const QByteArray nameBytes = QFile::encodeName(name);
    const QString target = dir.filePath(QStringLiteral("target"));
    const QByteArray targetBytes = QFile::encodeName(target);
    const QByteArray original("keep\n");

    if (planted != Planted::DanglingLink && planted != Planted::Fifo) {
        // The file object ends with this block, which flushes the text before the target is linked
        // or renamed.
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(original), original.size());
    }
    switch (planted) {
    case Planted::LinkToFile:
    case Planted::DanglingLink:
        QCOMPARE(::symlink(targetBytes.constData(), nameBytes.constData()), 0);
        break;
    case Planted::HardLink:
        QCOMPARE(::link(targetBytes.constData(), nameBytes.constData()), 0);
        break;
    case Planted::Fifo:
        // A plain blocking open for writing waits until a reader appears, and there is none here,
        // so the row also shows that the log call returns.
        QCOMPARE(::mkfifo(nameBytes.constData(), 0600), 0);
        break;
    case Planted::ForeignFile:
        if (::geteuid() != 0)
            QSKIP("needs root to hand a file to another user");
        // The target itself takes the log's name here, so the check further down reads that name
        // and not the target. Root may write to files of other users, so a permission error cannot
        // be what keeps the content unchanged.
        QCOMPARE(::rename(targetBytes.constData(), nameBytes.constData()), 0);
        QCOMPARE(::chown(nameBytes.constData(), 65534, 65534), 0);
        break;
    }

    startLog(dir.path());
    logPrintf(false, "refused\n");
    logPrintf(false, "refused again\n");
    closeLog();

    // With a dangling link the danger is a target created through the link; with the other links
    // it is changed content.
    if (planted == Planted::ForeignFile)
        QCOMPARE(readFile(name), original);
    else if (planted == Planted::DanglingLink || planted == Planted::Fifo)
        QVERIFY(!QFileInfo::exists(target));
    else
        QCOMPARE(readFile(target), original);

    // The refused messages are dropped, and the next one tries again.
    QVERIFY(QFile::remove(name));
    startLog(dir.path());
    logPrintf(false, "after\n");
    closeLog();
    // The exact content also shows that the two refused messages were not kept back and written
    // later.
    QCOMPARE(readFile(name), QByteArray("after\n"));
}

void Tst_protocollog::concurrentWriters()
{
    constexpr int Threads = 4;
    // 257 messages each go to files 1 and 2, and the remaining 206 to file 3.
    constexpr int MessagesPerThread = 180; // 720 messages: files 1 to 3, no wrap-around

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    logSetMaxFiles(3);
    logSetMaxFileSize(1);
    startLog(dir.path());

    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back(QThread::create([t] {
            // Thread, number, separators and line break take 7 bytes, the filler the other 4088,
            // so each message has exactly the 4095 bytes that the file arithmetic expects.
            for (int i = 0; i < MessagesPerThread; ++i)
                logPrintf(false, "%d-%03d %s\n", t, i, QByteArray(MessageBytes - 7, 'x').constData());
        }));
        threads.back()->start();
    }
    // The log may be closed only when all the threads have ended; a later message would find it
    // switched off and be lost.
    for (auto &thread : threads)
        QVERIFY(thread->wait(60000));
    closeLog();

    QSet<QByteArray> seen;
    for (int index = 1; index <= 3; ++index) {
        const QByteArray content = readFile(logFile(dir, index));
        QVERIFY(content.size() <= MessagesPerFile * MessageBytes);
        for (const QByteArray &line : content.split('\n')) {
            if (line.isEmpty())
                continue;
            // Two messages mixed into each other would show as a line of the wrong length or a
            // wrong ending.
            QCOMPARE(line.size(), MessageBytes - 1);
            QVERIFY(line.endsWith('x'));
            // The first five characters, such as "2-017", identify thread and message, so 720
            // different ones mean that every message arrived.
            seen.insert(line.left(5));
        }
    }
    QCOMPARE(seen.size(), Threads * MessagesPerThread);
    QVERIFY(!QFileInfo::exists(logFile(dir, 4)));
}

void Tst_protocollog::ipv4_data()
{
    QTest::addColumn<uint32_t>("address");
    QTest::addColumn<QString>("text");

    // Network order on the little-endian platform: the low byte is the first.
    QTest::newRow("loopback") << uint32_t(0x0100007f) << "127.0.0.1";
    // Four different bytes reveal a wrong order, which the two rows below cannot: 0x01 is the
    // lowest byte and has to come first.
    QTest::newRow("first byte first") << uint32_t(0x04030201) << "1.2.3.4";
    QTest::newRow("all ones") << uint32_t(0xffffffff) << "255.255.255.255";
    QTest::newRow("any") << uint32_t(0) << "0.0.0.0";
}

void Tst_protocollog::ipv4()
{
    QFETCH(uint32_t, address);
    QFETCH(QString, text);

    QCOMPARE(QString::fromLatin1(ipv4ToString(address)), text);
}

QTEST_GUILESS_MAIN(Tst_protocollog)
#include "tst_protocollog.moc"
