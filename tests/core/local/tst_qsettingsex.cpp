/*
 * Checks a QSettings subclass that, for the system-scope store in native format, sends changes to
 * the service besides writing them to the local file, and can answer reads from a cache. StoreRig
 * supplies a sandbox and a fake service that records what it receives. A test takes the count of
 * stored changes as a mark, changes settings and asks changesSince(mark) what arrived. The channel
 * to the service is shared by the stores and outlives a test: after a failed connect it stays
 * quiet for a back-off time, so init and cleanup bring service and channel back to a known state.
 */
#include <core/local/qsettingsex.h>

#include <core/local/localcodes.h>
#include <core/local/localpayloadcodec.h>
#include <core/local/storechannel.h>
#include <core/util/settingskeys.h>
#include <core/util/uniquefd.h>

#include <tests/support/storerig.h>

#include <QElapsedTimer>
#include <QFile>
#include <QtTest>

#include <memory>
#include <optional>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

const QString organization = QString::fromLatin1(SettingsKeys::organization);
const QString application = QString::fromLatin1(SettingsKeys::managerApplication);

using Change = LocalPayloadCodec::StoredProperty;

// A listener that never accepts, its queue full: a connect to it hangs for
// the client's whole time-out, as one to a wedged service does.
class HungListener
{
public:
    // Returns false when the port cannot be taken, so the fake service has to be stopped first.
    // The checks run left to right, and an invalid descriptor ends them before the first call that
    // would use it.
    [[nodiscard]] bool start(quint16 port)
    {
        m_listener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int on = 1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // SO_REUSEADDR lets the bind succeed while old connections of the stopped service still
        // linger on the port.
        if (!m_listener.isValid() || ::setsockopt(m_listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
            || ::bind(m_listener.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0
            || ::listen(m_listener.get(), 0) != 0)
            return false;
        // The kernel drops the SYNs of any connect beyond a full queue.
        for (int i = 0; i < 3; ++i) {
            // Non-blocking, so connect returns at once, usually with EINPROGRESS, which is why its
            // result is dropped. Linux admits one connection even at a backlog of 0, so three are
            // enough to fill the queue.
            UniqueFd filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            (void)::connect(filler.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address);
            // Kept as members, since the queue has to stay full for as long as the listener lives.
            m_fillers.push_back(std::move(filler));
        }
        QTest::qWait(100);
        return true;
    }

private:
    UniqueFd m_listener;
    std::vector<UniqueFd> m_fillers;
};

// The stores that never write through: only scope and format decide, and a
// store on a named file is never of system scope.
template <typename Store>
std::unique_ptr<Store> openStore(int kind, const QString &namedFile)
{
    // The numbers are those of otherStoresStayLocal_data. Store is a template parameter so that
    // QSettingsEx and plain QSettings can open the same file with the same arguments.
    switch (kind) {
    case 0:
        return std::make_unique<Store>(QSettings::NativeFormat, QSettings::UserScope, organization, application);
    case 1:
        return std::make_unique<Store>(QSettings::IniFormat, QSettings::SystemScope, organization, application);
    default:
        return std::make_unique<Store>(namedFile, QSettings::NativeFormat);
    }
}

} // namespace

class Tst_qsettingsex : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void sendsChange_data();
    void sendsChange();
    void arrayWriteSendsElementsThenMarker();
    void endArrayAfterReadArraySendsNothing();
    void removeErasesKeyAndBelowFromCache();
    void removeOfEmptyKeyErasesCurrentGroupFromCache();
    void otherStoresStayLocal_data();
    void otherStoresStayLocal();
    void cachedValueIgnoresFile();
    void childGroupsFromCache();
    void serviceStoppedStillWritesLocalFile();
    void unwritableFileKeepsNothingInProcess_data();
    void unwritableFileKeepsNothingInProcess();
    void changesStored_data();
    void changesStored();
    void manyChangesWithoutService_data();
    void manyChangesWithoutService();

private:
    void ensureService(bool running);
    QString systemFile() const;

    StoreRig m_rig;
    bool m_connectFailed = false; // the channel may be backing off
    bool m_answersOwed = false;   // the fake left frames unanswered
};

void Tst_qsettingsex::initTestCase()
{
    QString error;
    QVERIFY2(m_rig.start(&error), qPrintable(error));
}

// Runs before each row, not just each function, so a row that stopped the service does not affect
// the next.
void Tst_qsettingsex::init()
{
    ensureService(true);
}

// Runs after each row, also when the test failed, so it goes by the flags and not by how far the
// test came. The service is brought back before the back-off is sat out, so that the next test's
// first change finds it listening.
void Tst_qsettingsex::cleanup()
{
    m_rig.restoreSystemFile();
    m_rig.service.setStoreResult(ResultSuccess);
    // Answers on a connection are matched to its frames in order: one that
    // owes answers must go.
    if (m_answersOwed) {
        // Stopping drops the connection with its unanswered frames; the restart below begins with
        // a new one.
        m_rig.service.stop();
        QTest::qWait(50);
        m_answersOwed = false;
    }
    ensureService(true);
    // After a failed connect the channel tries again only when its back-off is over.
    if (m_connectFailed) {
        QTest::qWait(StoreChannel::ConnectBackOffMs + 200);
        m_connectFailed = false;
    }
    // Lets what a failed test left on the way arrive now, not in the next test.
    m_rig.changesSince(m_rig.service.storedChanges().size());
    // Checked here so that each test also shows that the service got no damaged store frame and no
    // command but CmdStoreProperties.
    QCOMPARE(m_rig.service.brokenStoreFrames(), 0);
    QCOMPARE(m_rig.service.frames().size(), m_rig.service.frames(RyxLocal::CmdStoreProperties).size());
}

// Stopping sets m_connectFailed even if no change follows: a connect may fail at any time until
// the service is back, and a needless wait in cleanup costs only time.
void Tst_qsettingsex::ensureService(bool running)
{
    if (running) {
        if (!m_rig.service.resume())
            QSKIP("the fake service's port was taken meanwhile");
        return;
    }
    m_rig.service.stop();
    m_connectFailed = true;
    // Lets the store channel see the close before the next change.
    QTest::qWait(50);
}

QString Tst_qsettingsex::systemFile() const
{
    return QSettings(QSettings::NativeFormat, QSettings::SystemScope, organization, application).fileName();
}

void Tst_qsettingsex::sendsChange_data()
{
    QTest::addColumn<QString>("group");
    QTest::addColumn<bool>("remove");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("fullKey");

    QTest::newRow("setValue in a server group")
        << QStringLiteral("slots/192.168.1.10") << false << QStringLiteral("port") << QVariant(9200)
        << QStringLiteral("slots/192.168.1.10/port");
    QTest::newRow("setValue without group")
        << QString() << false << QStringLiteral("autoRefresh") << QVariant(QStringLiteral("on"))
        << QStringLiteral("autoRefresh");
    QTest::newRow("key with its own sections")
        << QStringLiteral("options") << false << QStringLiteral("proxy/host") << QVariant(QByteArray("\x01\x02"))
        << QStringLiteral("options/proxy/host");
    QTest::newRow("remove in a group")
        << QStringLiteral("slots/10.0.0.1") << true << QStringLiteral("port") << QVariant()
        << QStringLiteral("slots/10.0.0.1/port");
}

void Tst_qsettingsex::sendsChange()
{
    QFETCH(QString, group);
    QFETCH(bool, remove);
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QFETCH(QString, fullKey);

    const qsizetype mark = m_rig.service.storedChanges().size();
    {
        // The inner block destroys the store before the checks, and the QSettings destructor
        // writes pending changes to the file.
        QSettingsEx settings(QSettings::SystemScope, organization, application);
        if (!group.isEmpty())
            settings.beginGroup(group);
        if (remove)
            settings.remove(key);
        else
            settings.setValue(key, value);
    }
    const QList<Change> changes = m_rig.changesSince(mark);
    QCOMPARE(changes.size(), 1);
    QCOMPARE(m_rig.service.frames().size(), m_rig.service.frames(RyxLocal::CmdStoreProperties).size());
    QCOMPARE(changes[0].remove, remove);
    QCOMPARE(changes[0].key, fullKey);
    QCOMPARE(changes[0].value, value);

    // The local write still happens where the file is writable.
    QSettings local(QSettings::NativeFormat, QSettings::SystemScope, organization, application);
    // In the remove row value is an invalid QVariant, which is also what an absent key reads as,
    // so one comparison serves both kinds.
    QCOMPARE(local.value(fullKey), value);
}

void Tst_qsettingsex::arrayWriteSendsElementsThenMarker()
{
    const qsizetype mark = m_rig.service.storedChanges().size();
    {
        QSettingsEx settings(QSettings::SystemScope, organization, application);
        settings.beginGroup(QStringLiteral("options"));
        settings.beginWriteArray(QStringLiteral("mcAddresses"), -1);
        // Index 0 becomes group 1 in the key, as QSettings numbers array entries from 1.
        settings.setArrayIndex(0);
        settings.setValue(QStringLiteral("addr"), QStringLiteral("239.255.255.253"));
        settings.endArray();
        // endArray must leave the enclosing group as it was, or the next change would go out under
        // a wrong prefix.
        QCOMPARE(settings.group(), QStringLiteral("options"));
        settings.endGroup();
    }
    const QList<Change> changes = m_rig.changesSince(mark);
    // The marker comes last, with endArray and not with beginWriteArray, so the service learns of
    // the end only after the elements.
    QCOMPARE(changes.size(), 2);
    QCOMPARE(changes[0].key, QStringLiteral("options/mcAddresses/1/addr"));
    QCOMPARE(changes[0].value, QVariant(QStringLiteral("239.255.255.253")));
    QCOMPARE(changes[1].key, QStringLiteral("options/mcAddresses/__endarray_size__"));
    QCOMPARE(changes[1].remove, false);
    QCOMPARE(changes[1].value, QVariant(-1));
}

// endArray closes both kinds of array, so the store has to know which kind was begun. A marker
// sent after a mere read would be a change that nobody made.
void Tst_qsettingsex::endArrayAfterReadArraySendsNothing()
{
    const qsizetype mark = m_rig.service.storedChanges().size();
    {
        QSettingsEx settings(QSettings::SystemScope, organization, application);
        settings.beginGroup(QStringLiteral("options"));
        settings.beginReadArray(QStringLiteral("mcAddresses"));
        settings.setArrayIndex(0);
        settings.endArray();
        settings.endGroup();
    }
    QCOMPARE(m_rig.changesSince(mark).size(), 0);
}

void Tst_qsettingsex::removeErasesKeyAndBelowFromCache()
{
    {
        QSettings seed(QSettings::NativeFormat, QSettings::SystemScope, organization, application);
        seed.setValue(QStringLiteral("rm/key"), 1);
        seed.setValue(QStringLiteral("rm/key/sub"), 2);
        seed.setValue(QStringLiteral("rm/key/sub/deeper"), 3);
        // keyX and key.x test the prefix match. A dot sorts before a slash, so in key order
        // rm/key.x lies between rm/key and rm/key/sub. A removal that walked on from rm/key and
        // stopped at the first key not below it would miss the sub keys.
        seed.setValue(QStringLiteral("rm/keyX"), 4);
        seed.setValue(QStringLiteral("rm/key.x"), 5);
    }
    const QVariant none(QStringLiteral("none"));
    const qsizetype mark = m_rig.service.storedChanges().size();
    QSettingsEx settings(QSettings::SystemScope, organization, application);
    settings.loadCache();
    settings.beginGroup(QStringLiteral("rm"));
    settings.remove(QStringLiteral("key"));
    QCOMPARE(settings.value(QStringLiteral("key"), none), none);
    QCOMPARE(settings.value(QStringLiteral("key/sub"), none), none);
    QCOMPARE(settings.value(QStringLiteral("key/sub/deeper"), none), none);
    QCOMPARE(settings.value(QStringLiteral("keyX"), none), QVariant(4));
    QCOMPARE(settings.value(QStringLiteral("key.x"), none), QVariant(5));

    const QList<Change> changes = m_rig.changesSince(mark);
    // One removal goes out for the whole branch, not one for each of the three keys.
    QCOMPARE(changes.size(), 1);
    QCOMPARE(changes[0].remove, true);
    QCOMPARE(changes[0].key, QStringLiteral("rm/key"));
    QVERIFY(!changes[0].value.isValid());
}

// The manager drops one array entry with setArrayIndex and remove("").
void Tst_qsettingsex::removeOfEmptyKeyErasesCurrentGroupFromCache()
{
    {
        QSettings seed(QSettings::NativeFormat, QSettings::SystemScope, organization, application);
        seed.setValue(QStringLiteral("arr/devs/1/vendorId"), 1027);
        seed.setValue(QStringLiteral("arr/devs/2/vendorId"), 1137);
        seed.setValue(QStringLiteral("arr/devs/size"), 2);
    }
    const QVariant none(QStringLiteral("none"));
    QSettingsEx settings(QSettings::SystemScope, organization, application);
    settings.loadCache();
    settings.beginGroup(QStringLiteral("arr"));
    settings.beginReadArray(QStringLiteral("devs"));
    settings.setArrayIndex(1);
    // Index 1 stands for arr/devs/2, and an empty key means that whole group. Entry 1 and the size
    // key lie outside it.
    settings.remove(QString());
    QCOMPARE(settings.value(QStringLiteral("vendorId"), none), none);
    settings.setArrayIndex(0);
    QCOMPARE(settings.value(QStringLiteral("vendorId"), none), QVariant(1027));
    settings.endArray();
    settings.beginGroup(QStringLiteral("devs"));
    QCOMPARE(settings.childGroups(), QStringList{QStringLiteral("1")});
}

void Tst_qsettingsex::otherStoresStayLocal_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("user scope, native format") << 0;
    QTest::newRow("system scope, INI format") << 1;
    QTest::newRow("named file") << 2;
}

void Tst_qsettingsex::otherStoresStayLocal()
{
    QFETCH(int, kind);
    const QString namedFile = m_rig.sandbox.userDir() + QStringLiteral("/export.conf");
    const qsizetype mark = m_rig.service.storedChanges().size();
    auto store = openStore<QSettingsEx>(kind, namedFile);
    // Written before loadCache, while other/late comes after it: a store that answered from a
    // cache here would miss the later value.
    store->setValue(QStringLiteral("other/early"), 1);
    store->loadCache();
    // Written behind the store's back, after its cache was taken.
    auto plain = openStore<QSettings>(kind, namedFile);
    plain->setValue(QStringLiteral("other/late"), 2);
    plain->setValue(QStringLiteral("other/lategroup/key"), 3);
    plain.reset();

    // These stores read through to QSettings even after loadCache, so they see what plain has
    // written.
    QCOMPARE(store->value(QStringLiteral("other/late"), 0), QVariant(2));
    store->beginGroup(QStringLiteral("other"));
    QCOMPARE(store->childGroups(), QStringList{QStringLiteral("lategroup")});
    store->endGroup();
    store->remove(QStringLiteral("other/early"));
    // A removal and an array with its end are tried as well, since each of them would send a
    // change from a system store.
    store->beginWriteArray(QStringLiteral("list"));
    store->setArrayIndex(0);
    store->setValue(QStringLiteral("v"), 1);
    store->endArray();
    QVERIFY(!store->contains(QStringLiteral("other/early")));
    QCOMPARE(m_rig.changesSince(mark).size(), 0);
}

void Tst_qsettingsex::cachedValueIgnoresFile()
{
    {
        QSettings seed(QSettings::NativeFormat, QSettings::SystemScope, organization, application);
        seed.setValue(QStringLiteral("cached/early"), 1);
    }
    QSettingsEx settings(QSettings::SystemScope, organization, application);
    settings.loadCache();
    {
        QSettings late(QSettings::NativeFormat, QSettings::SystemScope, organization, application);
        late.setValue(QStringLiteral("cached/late"), 2);
        late.setValue(QStringLiteral("cached/early"), 3);
    }
    // The cache alone answers: an absent key gives the default although the file has it by now,
    // and cached/early stays 1, not 3.
    QCOMPARE(settings.value(QStringLiteral("cached/late"), QStringLiteral("default")),
             QVariant(QStringLiteral("default")));
    QCOMPARE(settings.value(QStringLiteral("cached/late")), QVariant());
    QCOMPARE(settings.value(QStringLiteral("cached/early"), 0), QVariant(1));
    // The store's own changes do reach its cache.
    settings.beginGroup(QStringLiteral("cached"));
    settings.setValue(QStringLiteral("own"), 4);
    QCOMPARE(settings.value(QStringLiteral("own"), 0), QVariant(4));
}

void Tst_qsettingsex::childGroupsFromCache()
{
    {
        QSettings seed(QSettings::NativeFormat, QSettings::SystemScope, organization, application);
        // The two keys under a must yield one child group, direct is a key and not a group, and
        // slotsX only shares the beginning of the name.
        seed.setValue(QStringLiteral("groups/slots/a/port"), 9200);
        seed.setValue(QStringLiteral("groups/slots/a/name"), QStringLiteral("first"));
        seed.setValue(QStringLiteral("groups/slots/b/slot 1/name"), QStringLiteral("second"));
        seed.setValue(QStringLiteral("groups/slots/direct"), 1);
        seed.setValue(QStringLiteral("groups/slotsX/z/port"), 1);
    }
    QSettingsEx settings(QSettings::SystemScope, organization, application);
    settings.loadCache();
    {
        QSettings late(QSettings::NativeFormat, QSettings::SystemScope, organization, application);
        late.setValue(QStringLiteral("groups/slots/c/port"), 9200);
    }
    settings.beginGroup(QStringLiteral("groups/slots"));
    QCOMPARE(settings.childGroups(), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    settings.beginGroup(QStringLiteral("b"));
    QCOMPARE(settings.childGroups(), QStringList{QStringLiteral("slot 1")});
}

void Tst_qsettingsex::serviceStoppedStillWritesLocalFile()
{
    ensureService(false);
    QElapsedTimer timer;
    timer.start();
    {
        // The destructor runs inside the timed block, so a wait there would count as well.
        QSettingsEx settings(QSettings::SystemScope, organization, application);
        settings.setValue(QStringLiteral("stopped/key"), QStringLiteral("written"));
    }
    QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));

    QFile file(systemFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // The text is read raw, not through QSettings, which could answer from what it holds in
    // memory. Native format on Unix is INI text, and the group becomes the section.
    QVERIFY2(text.contains("[stopped]\nkey=written\n"), text.constData());

    // The next change connects again once the service is back and the
    // channel's back-off after the failed connect is over.
    ensureService(true);
    QTest::qWait(StoreChannel::ConnectBackOffMs + 200);
    const qsizetype mark = m_rig.service.storedChanges().size();
    QSettingsEx(QSettings::SystemScope, organization, application).setValue(QStringLiteral("stopped/again"), 1);
    const QList<Change> changes = m_rig.changesSince(mark);
    QCOMPARE(changes.size(), 1);
    QCOMPARE(changes[0].key, QStringLiteral("stopped/again"));
}

void Tst_qsettingsex::unwritableFileKeepsNothingInProcess_data()
{
    QTest::addColumn<bool>("serviceRunning");
    QTest::newRow("service running: the service's copy only") << true;
    QTest::newRow("service stopped: stored nowhere") << false;
}

void Tst_qsettingsex::unwritableFileKeepsNothingInProcess()
{
    QFETCH(bool, serviceRunning);

    const bool unwritable = m_rig.makeSystemFileUnwritable();
    ensureService(serviceRunning);

    const qsizetype mark = m_rig.service.storedChanges().size();
    QSettingsEx settings(QSettings::SystemScope, organization, application);
    if (!unwritable)
        QSKIP("cannot make the system settings file unwritable here");
    settings.loadCache();
    settings.setValue(QStringLiteral("locked/key"), QStringLiteral("new"));

    const QVariant cached = settings.value(QStringLiteral("locked/key"), QStringLiteral("default"));
    // With the service running the value is stored there, so the cache may show it. Without the
    // service nobody holds the value, and the store must not report it.
    QCOMPARE(cached, QVariant(serviceRunning ? QStringLiteral("new") : QStringLiteral("default")));
    // Neither this store's QSettings part nor another object reports a value
    // that no file holds.
    QCOMPARE(static_cast<QSettings &>(settings).value(QStringLiteral("locked/key")), QVariant());
    // value is not virtual, so the cast above picks QSettings' own version and passes by the
    // cache. A second object is asked too because QSettings objects on one file share unsaved
    // changes within a process.
    QSettings other(QSettings::NativeFormat, QSettings::SystemScope, organization, application);
    QCOMPARE(other.value(QStringLiteral("locked/key")), QVariant());

    if (serviceRunning) {
        const QList<Change> changes = m_rig.changesSince(mark);
        QCOMPARE(changes.size(), 1);
        QCOMPARE(changes[0].key, QStringLiteral("locked/key"));
    } else {
        QCOMPARE(m_rig.service.storedChanges().size(), mark);
    }
}

void Tst_qsettingsex::changesStored_data()
{
    QTest::addColumn<int>("answer"); // a result, -1 silent, -2 no service
    QTest::addColumn<bool>("writable");
    QTest::addColumn<bool>("stored");
    QTest::addColumn<bool>("waits");

    const struct
    {
        const char *name;
        int answer;
    } answers[] = {{"answer 0", 0}, {"answer 44", ResultMissingRights}, {"silent", -1}, {"no service", -2}};
    // Four answers by two file states give eight rows. With answer 44 a change counts as stored if
    // the file took it and as lost if not. Only an unwritable file with a silent service is worth
    // a wait.
    for (const auto &answer : answers) {
        for (const bool writable : {true, false}) {
            // The local file holds what it was given, whatever the service says.
            const bool stored = writable || answer.answer == 0;
            QTest::addRow("%s, file %s", answer.name, writable ? "writable" : "unwritable")
                << answer.answer << writable << stored << (!writable && answer.answer == -1);
        }
    }
}

void Tst_qsettingsex::changesStored()
{
    QFETCH(int, answer);
    QFETCH(bool, writable);
    QFETCH(bool, stored);
    QFETCH(bool, waits);

    if (!writable && !m_rig.makeSystemFileUnwritable())
        QSKIP("cannot make the system settings file unwritable here");
    if (answer == -2)
        ensureService(false);
    // nullopt makes the service take frames without answering. It is set for -2 as well, where
    // nobody is listening.
    m_rig.service.setStoreResult(answer >= 0 ? std::optional<ServiceResult>(ServiceResult(answer)) : std::nullopt);
    // Tells cleanup to drop the connection, which still owes answers.
    m_answersOwed = answer == -1;

    QSettingsEx first(QSettings::SystemScope, organization, application);
    QSettingsEx second(QSettings::SystemScope, organization, application);
    // The changes of both stores are made before the first wait, so the second store's change is
    // already outstanding during the first one's time-out.
    first.setValue(QStringLiteral("outcome/first"), 1);
    first.setValue(QStringLiteral("outcome/firstToo"), 2);
    second.setValue(QStringLiteral("outcome/second"), 3);

    QElapsedTimer timer;
    timer.start();
    // With a writable file the result does not depend on the service, so the call has to return
    // early even when the service is silent.
    QCOMPARE(first.changesStored(2000), stored);
    const qint64 firstWait = timer.elapsed();
    // The lower bound shows that the 2000 ms were really waited for; it is set a little low to
    // allow for timer precision.
    if (waits)
        QVERIFY2(firstWait >= 1900 && firstWait < 3000, qPrintable(QString::number(firstWait)));
    else
        QVERIFY2(firstWait < 1000, qPrintable(QString::number(firstWait)));
    // A silent service costs one time-out, not one per store.
    timer.restart();
    QCOMPARE(second.changesStored(2000), stored);
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
}

void Tst_qsettingsex::manyChangesWithoutService_data()
{
    QTest::addColumn<bool>("hung");
    QTest::newRow("connection refused") << false;
    QTest::newRow("connect hangs") << true;
}

// With the service down a rewrite of many keys must not freeze the window for
// a connect time-out per key.
void Tst_qsettingsex::manyChangesWithoutService()
{
    QFETCH(bool, hung);

    ensureService(false);
    HungListener listener;
    if (hung && !listener.start(m_rig.service.requestPort()))
        QSKIP("cannot hold the fake service's port");
    QElapsedTimer timer;
    timer.start();
    // Fifty changes within 4000 ms leave 80 ms for each on average. The back-off must therefore
    // hold across stores, not start afresh with each new object.
    for (int store = 0; store < 5; ++store) {
        QSettingsEx settings(QSettings::SystemScope, organization, application);
        for (int change = 0; change < 10; ++change)
            settings.setValue(QStringLiteral("down/%1/%2").arg(store).arg(change), change);
        // Written to the local file, which is writable here.
        QVERIFY(settings.changesStored(2000));
    }
    QVERIFY2(timer.elapsed() < 4000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(QSettings(QSettings::NativeFormat, QSettings::SystemScope, organization, application)
                 .value(QStringLiteral("down/4/9")),
             QVariant(9));

    // Within the back-off nothing is sent even with the service back.
    listener = HungListener();
    // The service is back before the next change is made, so only the back-off can keep
    // down/during from being sent.
    ensureService(true);
    const qsizetype mark = m_rig.service.storedChanges().size();
    QSettingsEx during(QSettings::SystemScope, organization, application);
    during.setValue(QStringLiteral("down/during"), 1);
    // The back-off began with a connect before this point, so its full length counted from here is
    // sure to cover the rest.
    QTest::qWait(StoreChannel::ConnectBackOffMs);
    QSettingsEx after(QSettings::SystemScope, organization, application);
    after.setValue(QStringLiteral("down/after"), 1);
    const QList<Change> changes = m_rig.changesSince(mark);
    // down/during does not arrive later either: a change skipped in the back-off is not queued.
    QCOMPARE(changes.size(), 1);
    QCOMPARE(changes[0].key, QStringLiteral("down/after"));
    // The back-off has been sat out and the last change got through, so cleanup need not wait
    // again.
    m_connectFailed = false;
}

QTEST_GUILESS_MAIN(Tst_qsettingsex)
#include "tst_qsettingsex.moc"
