#include <core/local/qsettingsex.h>

#include <core/local/ryxframe.h>
#include <core/util/bytes.h>
#include <core/util/settingskeys.h>

#include <tests/support/testsettings.h>

#include <QDataStream>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

namespace {

const QString organization = QString::fromLatin1(SettingsKeys::organization);
const QString application = QString::fromLatin1(SettingsKeys::managerApplication);

struct Change
{
    quint16 command = 0;
    bool remove = false;
    QString key;
    QVariant value;
};

// Stands in for the service's request port: cuts the frames it receives,
// decodes each change and answers it with result 0 as the service does.
class FakeService : public QObject
{
public:
    FakeService()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                m_clients.append(socket);
                connect(socket, &QIODevice::readyRead, this, [this, socket] { read(socket); });
            }
        });
    }

    bool start(quint16 port = 0)
    {
        return m_server.listen(QHostAddress(QHostAddress::LocalHost), port);
    }

    // Refuses connections from now on and drops those it has.
    void stop()
    {
        m_server.close();
        for (QTcpSocket *socket : std::as_const(m_clients)) {
            socket->abort();
            socket->deleteLater();
        }
        m_clients.clear();
        m_buffers.clear();
    }

    quint16 port() const { return m_server.serverPort(); }
    bool isRunning() const { return m_server.isListening(); }

    QList<Change> changes;
    bool broken = false; // a frame that is not a well-formed store change arrived

private:
    void read(QTcpSocket *socket)
    {
        QByteArray &buffer = m_buffers[socket];
        buffer += socket->readAll();
        while (buffer.size() >= RyxFrame::PrefixedHeaderSize) {
            const uchar *bytes = reinterpret_cast<const uchar *>(buffer.constData());
            const quint32 length = getU32Be(bytes, RyxFrame::OffLength);
            if (getU32Be(bytes, RyxFrame::OffMagic) != RyxFrame::Magic
                || getU32Be(bytes, RyxFrame::OffPayloadPrefix) != length) {
                broken = true;
                buffer.clear();
                return;
            }
            if (quint64(buffer.size()) < RyxFrame::PrefixedHeaderSize + quint64(length))
                return;
            Change change;
            change.command = getU16Be(bytes, RyxFrame::OffType);
            QDataStream stream(buffer.mid(RyxFrame::OffPayload, length));
            stream.setByteOrder(QDataStream::BigEndian);
            QVariant removeFlag;
            stream >> removeFlag >> change.key >> change.value;
            if (stream.status() != QDataStream::Ok || !stream.atEnd() || removeFlag.typeId() != QMetaType::Bool)
                broken = true;
            change.remove = removeFlag.toBool();
            changes.append(change);
            buffer.remove(0, RyxFrame::PrefixedHeaderSize + length);
            socket->write(QByteArray(4, '\0'));
        }
    }

    QTcpServer m_server;
    QList<QTcpSocket *> m_clients;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

// The stores that never write through: only scope and format decide, and a
// store on a named file is never of system scope.
template <typename Store>
std::unique_ptr<Store> openStore(int kind, const QString &namedFile)
{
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

private:
    void ensureService(bool running);
    // Changes that arrived since `mark`, up to a sentinel change sent now over
    // the same connection: proves that nothing else was sent in between.
    QList<Change> changesSince(qsizetype mark);
    QString systemFile() const;

    TestSettingsSandbox m_sandbox;
    FakeService m_service;
    quint16 m_port = 0;
    int m_sentinels = 0;
};

void Tst_qsettingsex::initTestCase()
{
    QCoreApplication::setOrganizationName(organization);
    QCoreApplication::setApplicationName(application);
    QVERIFY(m_service.start());
    m_port = m_service.port();
    {
        QSettings system(QSettings::NativeFormat, QSettings::SystemScope, organization, application);
        system.setValue(QStringLiteral("options/requestSrvPort"), uint(m_port));
        system.sync();
        QCOMPARE(system.status(), QSettings::NoError);
    }
    // The store channel reads the port once, when the first store is built.
    QSettingsEx first(QSettings::SystemScope, organization, application);
    Q_UNUSED(first);
}

void Tst_qsettingsex::init()
{
    ensureService(true);
}

void Tst_qsettingsex::cleanup()
{
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, m_sandbox.systemDir());
    // Lets what a failed test left on the way arrive now, not in the next test.
    ensureService(true);
    changesSince(m_service.changes.size());
    QVERIFY(!m_service.broken);
}

void Tst_qsettingsex::ensureService(bool running)
{
    if (running == m_service.isRunning())
        return;
    if (running) {
        if (!m_service.start(m_port))
            QSKIP("the fake service's port was taken meanwhile");
        return;
    }
    m_service.stop();
    // Lets the store channel see the close before the next change.
    QTest::qWait(50);
}

QList<Change> Tst_qsettingsex::changesSince(qsizetype mark)
{
    const QString sentinel = QStringLiteral("sentinel/%1").arg(++m_sentinels);
    QSettingsEx(QSettings::SystemScope, organization, application).setValue(sentinel, true);
    const auto arrived = [&] { return !m_service.changes.isEmpty() && m_service.changes.last().key == sentinel; };
    if (!QTest::qWaitFor(arrived, 5000)) {
        qWarning("sentinel %s never arrived", qPrintable(sentinel));
        return {};
    }
    return m_service.changes.mid(mark, m_service.changes.size() - mark - 1);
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

    const qsizetype mark = m_service.changes.size();
    {
        QSettingsEx settings(QSettings::SystemScope, organization, application);
        if (!group.isEmpty())
            settings.beginGroup(group);
        if (remove)
            settings.remove(key);
        else
            settings.setValue(key, value);
    }
    const QList<Change> changes = changesSince(mark);
    QCOMPARE(changes.size(), 1);
    QCOMPARE(changes[0].command, quint16(17));
    QCOMPARE(changes[0].remove, remove);
    QCOMPARE(changes[0].key, fullKey);
    QCOMPARE(changes[0].value, value);

    // The local write still happens where the file is writable.
    QSettings local(QSettings::NativeFormat, QSettings::SystemScope, organization, application);
    QCOMPARE(local.value(fullKey), value);
}

void Tst_qsettingsex::arrayWriteSendsElementsThenMarker()
{
    const qsizetype mark = m_service.changes.size();
    {
        QSettingsEx settings(QSettings::SystemScope, organization, application);
        settings.beginGroup(QStringLiteral("options"));
        settings.beginWriteArray(QStringLiteral("mcAddresses"), -1);
        settings.setArrayIndex(0);
        settings.setValue(QStringLiteral("addr"), QStringLiteral("239.255.255.253"));
        settings.endArray();
        QCOMPARE(settings.group(), QStringLiteral("options"));
        settings.endGroup();
    }
    const QList<Change> changes = changesSince(mark);
    QCOMPARE(changes.size(), 2);
    QCOMPARE(changes[0].key, QStringLiteral("options/mcAddresses/1/addr"));
    QCOMPARE(changes[0].value, QVariant(QStringLiteral("239.255.255.253")));
    QCOMPARE(changes[1].key, QStringLiteral("options/mcAddresses/__endarray_size__"));
    QCOMPARE(changes[1].remove, false);
    QCOMPARE(changes[1].value, QVariant(-1));
}

void Tst_qsettingsex::endArrayAfterReadArraySendsNothing()
{
    const qsizetype mark = m_service.changes.size();
    {
        QSettingsEx settings(QSettings::SystemScope, organization, application);
        settings.beginGroup(QStringLiteral("options"));
        settings.beginReadArray(QStringLiteral("mcAddresses"));
        settings.setArrayIndex(0);
        settings.endArray();
        settings.endGroup();
    }
    QCOMPARE(changesSince(mark).size(), 0);
}

void Tst_qsettingsex::removeErasesKeyAndBelowFromCache()
{
    {
        QSettings seed(QSettings::NativeFormat, QSettings::SystemScope, organization, application);
        seed.setValue(QStringLiteral("rm/key"), 1);
        seed.setValue(QStringLiteral("rm/key/sub"), 2);
        seed.setValue(QStringLiteral("rm/key/sub/deeper"), 3);
        seed.setValue(QStringLiteral("rm/keyX"), 4);
        seed.setValue(QStringLiteral("rm/key.x"), 5);
    }
    const QVariant none(QStringLiteral("none"));
    const qsizetype mark = m_service.changes.size();
    QSettingsEx settings(QSettings::SystemScope, organization, application);
    settings.loadCache();
    settings.beginGroup(QStringLiteral("rm"));
    settings.remove(QStringLiteral("key"));
    QCOMPARE(settings.value(QStringLiteral("key"), none), none);
    QCOMPARE(settings.value(QStringLiteral("key/sub"), none), none);
    QCOMPARE(settings.value(QStringLiteral("key/sub/deeper"), none), none);
    QCOMPARE(settings.value(QStringLiteral("keyX"), none), QVariant(4));
    QCOMPARE(settings.value(QStringLiteral("key.x"), none), QVariant(5));

    const QList<Change> changes = changesSince(mark);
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
    const QString namedFile = m_sandbox.userDir() + QStringLiteral("/export.conf");
    const qsizetype mark = m_service.changes.size();
    auto store = openStore<QSettingsEx>(kind, namedFile);
    store->setValue(QStringLiteral("other/early"), 1);
    store->loadCache();
    // Written behind the store's back, after its cache was taken.
    auto plain = openStore<QSettings>(kind, namedFile);
    plain->setValue(QStringLiteral("other/late"), 2);
    plain->setValue(QStringLiteral("other/lategroup/key"), 3);
    plain.reset();

    QCOMPARE(store->value(QStringLiteral("other/late"), 0), QVariant(2));
    store->beginGroup(QStringLiteral("other"));
    QCOMPARE(store->childGroups(), QStringList{QStringLiteral("lategroup")});
    store->endGroup();
    store->remove(QStringLiteral("other/early"));
    store->beginWriteArray(QStringLiteral("list"));
    store->setArrayIndex(0);
    store->setValue(QStringLiteral("v"), 1);
    store->endArray();
    QVERIFY(!store->contains(QStringLiteral("other/early")));
    QCOMPARE(changesSince(mark).size(), 0);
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
        QSettingsEx settings(QSettings::SystemScope, organization, application);
        settings.setValue(QStringLiteral("stopped/key"), QStringLiteral("written"));
    }
    QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));

    QFile file(systemFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    QVERIFY2(text.contains("[stopped]\nkey=written\n"), text.constData());

    // The next change connects again once the service is back.
    ensureService(true);
    const qsizetype mark = m_service.changes.size();
    QSettingsEx(QSettings::SystemScope, organization, application).setValue(QStringLiteral("stopped/again"), 1);
    const QList<Change> changes = changesSince(mark);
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

    // File modes do not stop root; a path below a regular file cannot be
    // created by anyone.
    const QString blocker = m_sandbox.userDir() + QStringLiteral("/blocker");
    {
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, blocker);
    ensureService(serviceRunning);

    const qsizetype mark = m_service.changes.size();
    QSettingsEx settings(QSettings::SystemScope, organization, application);
    if (settings.isWritable())
        QSKIP("cannot make the system settings file unwritable here");
    settings.loadCache();
    settings.setValue(QStringLiteral("locked/key"), QStringLiteral("new"));

    const QVariant cached = settings.value(QStringLiteral("locked/key"), QStringLiteral("default"));
    QCOMPARE(cached, QVariant(serviceRunning ? QStringLiteral("new") : QStringLiteral("default")));
    // Neither this store's QSettings part nor another object reports a value
    // that no file holds.
    QCOMPARE(static_cast<QSettings &>(settings).value(QStringLiteral("locked/key")), QVariant());
    QSettings other(QSettings::NativeFormat, QSettings::SystemScope, organization, application);
    QCOMPARE(other.value(QStringLiteral("locked/key")), QVariant());

    if (serviceRunning) {
        const QList<Change> changes = changesSince(mark);
        QCOMPARE(changes.size(), 1);
        QCOMPARE(changes[0].key, QStringLiteral("locked/key"));
    } else {
        QCOMPARE(m_service.changes.size(), mark);
    }
}

QTEST_GUILESS_MAIN(Tst_qsettingsex)
#include "tst_qsettingsex.moc"
