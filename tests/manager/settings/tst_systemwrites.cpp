/*
 * Runs the functions that write system-wide settings against three behaviours of the store
 * service: success, refusal and no service at all. systemWriters() wraps each function in a call
 * without arguments, and outcome_data() pairs the position of each writer with an answer.
 * outcome() blocks the local file, sets up the answer, runs the writer and checks both result and
 * time. cleanup() undoes all three changes, so a row starts from a writable file and a willing
 * service.
 */
#include <manager/src/addresslists.h>
#include <manager/src/cmctreewidget.h>
#include <manager/src/crangestreewidget.h>
#include <manager/src/managerseams.h>
#include <manager/src/portkeys.h>
#include <manager/src/serverfingerprints.h>

#include <core/local/storechannel.h>

#include <tests/support/storerig.h>

#include <QElapsedTimer>
#include <QtTest>

#include <functional>

namespace {

const QHostAddress Server(QStringLiteral("192.168.0.10"));

// One function under test with its arguments bound; write returns whether the function reported
// success.
struct Writer
{
    const char *name;
    std::function<bool()> write;
};

// The position in this list is what a row stores, so the order must be the same on each call. The
// tree widgets are created inside the lambdas and so exist only while a writer runs.
QList<Writer> systemWriters()
{
    return {
        {"storePortKeys", [] { return storePortKeys({"k1", "k2"}, Server, QSettings::NativeFormat, QSettings::SystemScope); }},
        {"storePortKey", [] { return storePortKey("k3", Server, 3, QSettings::NativeFormat, QSettings::SystemScope); }},
        {"storeSelectionListPortKeys", [] { return storeSelectionListPortKeys({"k1"}, Server); }},
        {"storeServerFingerprint", [] { return storeServerFingerprint(QByteArray(32, '\1'), Server); }},
        {"storeMulticastAddresses",
         [] {
             CMcTreeWidget tree;
             newAddressItem(&tree, QHostAddress(QStringLiteral("192.168.0.5")), true);
             return storeMulticastAddresses(&tree, QSettings::SystemScope);
         }},
        {"storeIpRanges",
         [] {
             CRangesTreeWidget tree;
             newRangeItem(&tree, {Server, Server}, true);
             return storeIpRanges(&tree, QSettings::SystemScope);
         }},
    };
}

} // namespace

class Tst_systemwrites : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void outcome_data();
    void outcome();

private:
    StoreRig m_rig;
};

void Tst_systemwrites::initTestCase()
{
    QString error;
    QVERIFY2(m_rig.start(&error), qPrintable(error));
    // The storage rule then gives the system scope, as for an administrator.
    ManagerSeams::setAdministrator(true);
}

void Tst_systemwrites::cleanup()
{
    // Rows may leave the file unwritable, the service refusing or the service stopped, so each of
    // these is set back even after a failure.
    m_rig.restoreSystemFile();
    m_rig.service.setStoreResult(ResultSuccess);
    (void)m_rig.service.resume();
}

void Tst_systemwrites::outcome_data()
{
    QTest::addColumn<int>("writer");
    QTest::addColumn<int>("answer"); // a result; -1 no service
    // A missing service starts the channel's back-off: its rows come last.
    for (const int answer : {0, int(ResultMissingRights), -1}) {
        const QList<Writer> writers = systemWriters();
        for (int writer = 0; writer < writers.size(); ++writer) {
            QTest::addRow("%s, %s", writers[writer].name,
                          answer == -1 ? "no service" : qPrintable(QStringLiteral("answer %1").arg(answer)))
                << writer << answer;
        }
    }
}

// With the local file unwritable only the service's answer decides, and a
// refusal or a missing service is known within 2 s.
void Tst_systemwrites::outcome()
{
    QFETCH(int, writer);
    QFETCH(int, answer);

    // Done for each row, not once at the start, because cleanup() makes the file writable again.
    if (!m_rig.makeSystemFileUnwritable())
        QSKIP("cannot make the system settings file unwritable here");
    if (answer == -1) {
        m_rig.service.stop();
        // Lets the event loop handle the stop first, so the time measured below covers the writer
        // alone.
        QTest::qWait(50);
    } else {
        m_rig.service.setStoreResult(ServiceResult(answer));
    }
    QElapsedTimer timer;
    timer.start();
    // 0 is the one answer that must give true. A refusal and an absent service must both come back
    // as false.
    QCOMPARE(systemWriters().at(writer).write(), answer == 0);
    QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
}

// Two of the writers create tree widgets, which need a full QApplication.
QTEST_MAIN(Tst_systemwrites)
#include "tst_systemwrites.moc"
