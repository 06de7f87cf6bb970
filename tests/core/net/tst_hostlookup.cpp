// Host look-ups with one deadline for the batch, in a network and mount
// namespace of the test's own: the resolver file names a server on
// 127.0.0.1 that takes the questions and never answers, and the hosts file
// knows one name.

#include "privatenetwork.h"

#include <core/net/hostlookup.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

namespace {

// Name of the environment variable that tells the two runs of this binary apart. It is absent in
// the run started by hand and set to 1 in the child, and deadline() branches on it.
constexpr char Marker[] = "RYX_TEST_LOOKUP_NAMESPACE";
const QString Known = QStringLiteral("known.example.test");
const QString Silent = QStringLiteral("silent.example.test");

// Starts the given test function with the given data tag again in a child that has its own network
// and mount namespace. There the marker is set, so deadline() goes past its rerun branch instead
// of starting yet another child.
bool runLookupChild(const char *function, const char *tag, QByteArray &output, bool &skipped)
{
    return TestProcess::runInChild({QStringLiteral("-n"), QStringLiteral("-m")}, Marker, QStringLiteral("1"), function,
                                   tag, output, skipped);
}

bool writeFile(const QString &path, const QByteArray &content)
{
    // A short write counts as a failure. The file is closed when the function returns, so the
    // content is flushed before the caller mounts it.
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

} // namespace

class Tst_hostlookup : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void deadline_data();
    void deadline();
};

void Tst_hostlookup::deadline_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<int>("deadlineMs");
    QTest::addColumn<QStringList>("found");
    QTest::addColumn<int>("atLeastMs"); // the call takes this long at least
    QTest::addColumn<int>("atMostMs");  // and returns within this

    // The known name given twice and a null name come back as one entry, since the result is keyed
    // by name. 1500 ms is far below the deadline of 5000 ms, so a call that sat the deadline out
    // would fail.
    QTest::newRow("all answered: no wait for the deadline")
        << QStringList{Known, Known, QString()} << 5000 << QStringList{Known} << 0 << 1500;
    // The known name must be in the result although the other one is still open at 700 ms. The
    // lower bound of 650 ms leaves 50 ms for a timer that fires early.
    QTest::newRow("a silent name ends the wait at the deadline")
        << QStringList{Silent, Known} << 700 << QStringList{Known} << 650 << 2000;
    QTest::newRow("deadline 0") << QStringList{Silent} << 0 << QStringList() << 0 << 300;
    QTest::newRow("no names") << QStringList{QString()} << 5000 << QStringList() << 0 << 100;
}

void Tst_hostlookup::deadline()
{
    if (!qEnvironmentVariableIsSet(Marker)) {
        RYX_RERUN_IN_CHILD(PrivateNetwork::unavailableReason(), runLookupChild);
        // The parent stops here, before the mounts below could touch the machine's own files.
        return;
    }
    QFETCH(QStringList, names);
    QFETCH(int, deadlineMs);
    QFETCH(QStringList, found);
    QFETCH(int, atLeastMs);
    QFETCH(int, atMostMs);

    QVERIFY(PrivateNetwork::run({QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("set"),
                                 QStringLiteral("lo"), QStringLiteral("up")}));
    QTemporaryDir dir;
    const QString resolver = dir.filePath(QStringLiteral("resolv.conf"));
    const QString hosts = dir.filePath(QStringLiteral("hosts"));
    // One attempt of 30 seconds is far longer than the 700 ms deadline, so the resolver giving up
    // cannot be what ends the wait.
    QVERIFY(writeFile(resolver, "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n"));
    QVERIFY(writeFile(hosts, "127.0.0.1 localhost\n192.0.2.9 " + Known.toLatin1() + "\n"));
    for (const auto &[file, target] : {std::pair{resolver, QStringLiteral("/etc/resolv.conf")},
                                       std::pair{hosts, QStringLiteral("/etc/hosts")}})
        QVERIFY(PrivateNetwork::run({QStringLiteral("mount"), QStringLiteral("--bind"), file, target}));
    // Takes every question and answers none.
    QUdpSocket silentServer;
    // With a socket bound to the port the questions are accepted. On a closed port the system
    // would report it unreachable, and the look-up could fail at once instead of waiting.
    QVERIFY(silentServer.bind(QHostAddress::LocalHost, 53));

    QElapsedTimer clock;
    clock.start();
    const QHash<QString, QList<QHostAddress>> result = lookUpHostsWithin(names, deadlineMs);
    const qint64 tookMs = clock.elapsed();
    QStringList resolved = result.keys();
    // The keys of a QHash come in no fixed order.
    resolved.sort();
    QCOMPARE(resolved, found);
    if (result.contains(Known))
        QCOMPARE(result.value(Known), QList<QHostAddress>{QHostAddress(QStringLiteral("192.0.2.9"))});
    QVERIFY2(tookMs >= atLeastMs && tookMs <= atMostMs, qPrintable(QString::number(tookMs)));
}

QTEST_GUILESS_MAIN(Tst_hostlookup)
#include "tst_hostlookup.moc"
