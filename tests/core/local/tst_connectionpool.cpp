/*
 * Checks ConnectionPool::chooseToClose() against a table. Each row builds a list of places with
 * place() and names the index that should give way, or -1 when none may. chooseToClose_data()
 * fills the rows, and the test function then runs once per row on its own list, so rows share no
 * state.
 */
#include <core/local/connectionpool.h>

#include <QtTest>

// Lets the list type travel in the QVariant-based columns of QtTest.
Q_DECLARE_METATYPE(QList<ConnectionPool::Place>)

namespace {

ConnectionPool::Place place(int64_t owner, int64_t silentMs, bool idle = true, bool peerClosed = false)
{
    ConnectionPool::Place result;
    result.owner = owner;
    result.silentMs = silentMs;
    result.idle = idle;
    result.peerClosed = peerClosed;
    return result;
}

} // namespace

class Tst_connectionpool : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void chooseToClose_data();
    void chooseToClose();
};

void Tst_connectionpool::chooseToClose_data()
{
    QTest::addColumn<QList<ConnectionPool::Place>>("places");
    QTest::addColumn<int>("chosen");

    using Places = QList<ConnectionPool::Place>;
    QTest::newRow("no place") << Places{} << -1;
    QTest::newRow("every one spoke within the second") << Places{place(1000, 10), place(1000, 999)} << -1;
    // The limit is exclusive: 1000 ms keeps the place, while 1500 ms in the next row is enough to
    // be a candidate.
    QTest::newRow("a second exactly is still a client that sends at once") << Places{place(1000, 1000)} << -1;
    QTest::newRow("the one silent longest") << Places{place(1000, 1500), place(1000, 9000), place(1000, 2000)} << 1;
    QTest::newRow("bytes unread or a request in progress keep the place")
        << Places{place(1000, 9000, false), place(1000, 1500)} << 1;
    QTest::newRow("nothing idle") << Places{place(1000, 9000, false), place(0, 9000, false)} << -1;
    QTest::newRow("a closed peer goes first, silent or not")
        << Places{place(1000, 9000), place(0, 5, true, true)} << 1;
    QTest::newRow("a closed peer with a request in progress stays")
        << Places{place(0, 9000, false, true), place(1000, 1500)} << 1;
    QTest::newRow("the user with the most places gives one, though another's is older")
        << Places{place(0, 60000), place(1000, 1500), place(1000, 1200)} << 1;
    // User 1000 holds three places against two, but just one of them is idle, so index 2 goes
    // despite the 60000 ms at index 0.
    QTest::newRow("the most places counts the busy ones too")
        << Places{place(0, 60000), place(0, 50000), place(1000, 1500), place(1000, 0, false), place(1000, 0, false)}
        << 2;
    // Owner -1 twice outweighs the single place of 1000; with equal silence the lower index is
    // taken.
    QTest::newRow("unknown users count as one")
        << Places{place(-1, 1500), place(-1, 1500), place(1000, 60000)} << 0;
}

void Tst_connectionpool::chooseToClose()
{
    QFETCH(QList<ConnectionPool::Place>, places);
    QFETCH(int, chosen);
    QCOMPARE(ConnectionPool::chooseToClose(places), chosen);
}

QTEST_GUILESS_MAIN(Tst_connectionpool)
#include "tst_connectionpool.moc"
