// Exporting the selection list into an INI file of the user's choosing,
// reading such a file back, and following the service's change of the
// system-wide settings: what the file dialog offers, what the file holds
// and who may read it, what an import adds, and that a configuration change
// re-reads the shared file without touching it.

#include <tests/manager/devicelist/devicerig.h>
#include <tests/support/fakeservice.h>
#include <tests/support/testsettings.h>

#include <manager/src/cusbdevsrvitem.h>
#include <manager/src/cvusbmanager.h>
#include <manager/src/managerseams.h>
#include <manager/src/manageroptions.h>
#include <manager/src/mydeviceserver.h>
#include <manager/src/portkeys.h>
#include <manager/src/storagerule.h>

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QProgressDialog>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QtTest>

#include <functional>
#include <memory>
#include <sys/stat.h>

namespace {

const QHostAddress First(QStringLiteral("192.0.2.40"));
const QHostAddress Second(QStringLiteral("192.0.2.41"));
const QByteArray Key("port-three-secret");

// Answers the modal widgets that open while it lives: a file dialog with
// the next answer (empty: cancel), after noting the file it offered; the
// question whether to replace a file with Yes; any other box by closing it.
// The service wait's progress dialog is left to the service.
class ModalAnswerer
{
public:
    ModalAnswerer()
    {
        QObject::connect(&m_poll, &QTimer::timeout, [this] { answer(); });
        m_poll.start(10);
    }

    void expectFileDialog(const QString &answer) { m_answers.append(answer); }
    QStringList offered;

private:
    void answer()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible() || qobject_cast<QProgressDialog *>(modal))
            return;
        if (auto *dialog = qobject_cast<QFileDialog *>(modal)) {
            if (m_answers.isEmpty())
                return;
            offered.append(dialog->selectedFiles().value(0));
            const QString answer = m_answers.takeFirst();
            if (answer.isEmpty()) {
                dialog->reject();
                return;
            }
            dialog->selectFile(answer);
            // Queued: the dialog's accept asks its own question in a loop.
            QMetaObject::invokeMethod(dialog, [dialog] { static_cast<QDialog *>(dialog)->accept(); },
                                      Qt::QueuedConnection);
            return;
        }
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            if (QAbstractButton *yes = box->button(QMessageBox::Yes)) {
                yes->click();
                return;
            }
        }
        modal->close();
    }

    QTimer m_poll;
    QStringList m_answers;
};

// A service that greets, so that the window's wait ends at once.
bool startService(FakeService &service)
{
    FakeService::Script script;
    script.greet = true;
    QString error;
    if (!service.start(script, &error)) {
        qWarning() << error;
        return false;
    }
    return service.writePorts();
}

// The window's own wait for the service has run to its end.
bool waitedForService(const FakeService &service)
{
    return QTest::qWaitFor([&service] { return service.greetings() == 1 && !QApplication::activeModalWidget(); },
                           15000);
}

QString desktopDefault()
{
    return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation) + QLatin1Char('/')
        + QCoreApplication::applicationName() + QStringLiteral(".ini");
}

QString systemFile()
{
    return QSettings(QSettings::NativeFormat, QSettings::SystemScope, QCoreApplication::organizationName(),
                     QCoreApplication::applicationName())
        .fileName();
}

} // namespace

class Tst_selectionexport : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void exportedFile();
    void offeredNames();
    void withoutTheRight_data();
    void withoutTheRight();
    void import();
    void configurationChange();
    void configurationChangeWithoutFile();

private:
    std::unique_ptr<TestSettingsSandbox> m_sandbox;
    QTemporaryDir m_files;
};

void Tst_selectionexport::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    // A home and desktop of the test's own.
    qputenv("HOME", QFile::encodeName(m_files.path()));
    const QString desktop = m_files.filePath(QStringLiteral("Desktop"));
    QVERIFY(QDir().mkpath(desktop));
    QCOMPARE(QStandardPaths::writableLocation(QStandardPaths::DesktopLocation), desktop);
    setUpDeviceList();
}

void Tst_selectionexport::init()
{
    m_sandbox = std::make_unique<TestSettingsSandbox>();
    ManagerSeams::setAdministrator(true);
}

void Tst_selectionexport::cleanup()
{
    ManagerSeams::setAdministrator(std::nullopt);
}

// Two servers, one with a user port key: the old content goes, the file is
// the owner's alone, and the key is not there as plain text.
void Tst_selectionexport::exportedFile()
{
    const QString target = m_files.filePath(QStringLiteral("list.ini"));
    {
        QSettings old(target, QSettings::IniFormat);
        old.setValue(QStringLiteral("stale/key"), 1);
    }
    ::chmod(QFile::encodeName(target).constData(), 0644);
    QSettings::Scope scope;
    QSettings::Format format;
    settingsScopeAndFormat(scope, format);
    QList<QByteArray> keys(3);
    keys[2] = Key;
    QVERIFY(storePortKeys(keys, First, format, QSettings::UserScope));

    FakeService service;
    QVERIFY(startService(service));
    ModalAnswerer answerer;
    CVUsbManager window;
    QVERIFY(waitedForService(service));
    MyDeviceServer first;
    first.address = First;
    first.addOrUpdatePort(0x1111, 0x2222, 3, false);
    MyDeviceServer second;
    second.address = Second;
    second.addOrUpdatePort(0x3333, 0x4444, 1, false);
    window.m_devSrvWidget->addMyDeviceServer(&first);
    window.m_devSrvWidget->addMyDeviceServer(&second);

    answerer.expectFileDialog(target);
    window.exportSelectionList();
    QCOMPARE(answerer.offered, QStringList{desktopDefault()});

    struct stat status {};
    QCOMPARE(::stat(QFile::encodeName(target).constData(), &status), 0);
    QCOMPARE(status.st_mode & 0777, 0600u);
    QSettings file(target, QSettings::IniFormat);
    QCOMPARE(file.childGroups(), QStringList{QStringLiteral("slots")});
    file.beginGroup(QStringLiteral("slots"));
    QCOMPARE(file.childGroups(), (QStringList{First.toString(), Second.toString()}));
    file.endGroup();
    const QString stored = file.value(QStringLiteral("slots/%1/usbPortKey3").arg(First.toString())).toString();
    QVERIFY(!stored.isEmpty());
    QVERIFY(!stored.toUtf8().contains(Key));
    QFile raw(target);
    QVERIFY(raw.open(QIODevice::ReadOnly));
    QVERIFY(!raw.readAll().contains(Key));
    window.m_devSrvWidget->clear();
}

// The next export offers the file chosen last; a cancel forgets it.
void Tst_selectionexport::offeredNames()
{
    FakeService service;
    QVERIFY(startService(service));
    ModalAnswerer answerer;
    CVUsbManager window;
    QVERIFY(waitedForService(service));
    const QString chosen = m_files.filePath(QStringLiteral("chosen.ini"));
    for (const QString &answer : {chosen, QString(), QString()}) {
        answerer.expectFileDialog(answer);
        window.exportSelectionList();
    }
    QCOMPARE(answerer.offered, (QStringList{desktopDefault(), chosen, desktopDefault()}));
    QVERIFY(QFile::exists(chosen));
}

void Tst_selectionexport::withoutTheRight_data()
{
    QTest::addColumn<bool>("import");
    QTest::newRow("export") << false;
    // An ordinary user of the global list may not bring servers into it.
    QTest::newRow("import into the global list") << true;
}

void Tst_selectionexport::withoutTheRight()
{
    QFETCH(bool, import);
    ManagerSeams::setAdministrator(false);
    QVERIFY(isGlobalSelectionList());
    FakeService service;
    QVERIFY(startService(service));
    ModalAnswerer answerer;
    CVUsbManager window;
    QVERIFY(waitedForService(service));
    answerer.expectFileDialog(m_files.filePath(QStringLiteral("refused.ini")));
    if (import)
        window.importSelectionList();
    else
        window.exportSelectionList();
    QTest::qWait(100);
    QCOMPARE(answerer.offered, QStringList());
    QVERIFY(window.m_devSrvWidget->serverItems().isEmpty());
}

// A file with a server the list holds and a new one: one row each, both
// handed on for probing, and nothing stored yet.
void Tst_selectionexport::import()
{
    // Closed ports on the loopback: the probes end at once.
    const QHostAddress held(QStringLiteral("127.0.0.61"));
    const QHostAddress added(QStringLiteral("127.0.0.62"));
    const QString source = m_files.filePath(QStringLiteral("import.ini"));
    {
        QSettings file(source, QSettings::IniFormat);
        for (const QHostAddress &address : {held, added}) {
            file.beginGroup(QStringLiteral("slots/") + address.toString());
            file.setValue(QStringLiteral("port"), 9200);
            file.setValue(QStringLiteral("sslPort"), 9443);
            file.setValue(QStringLiteral("name"), QStringLiteral("RYX-") + address.toString());
            file.setValue(QStringLiteral("slot 2/slot"), 2);
            file.endGroup();
        }
    }
    QSettings::Scope scope;
    QSettings::Format format;
    settingsScopeAndFormat(scope, format);
    const QString storeName =
        QSettings(format, scope, QCoreApplication::organizationName(), QCoreApplication::applicationName()).fileName();
    const auto storeBytes = [&storeName] {
        QFile store(storeName);
        return store.open(QIODevice::ReadOnly) ? store.readAll() : QByteArray();
    };

    FakeService service;
    QVERIFY(startService(service));
    ModalAnswerer answerer;
    CVUsbManager window;
    QVERIFY(waitedForService(service));
    MyDeviceServer entry;
    entry.address = held;
    entry.addOrUpdatePort(0x1111, 0x2222, 2, false);
    QVERIFY(window.m_devSrvWidget->addMyDeviceServer(&entry));
    const QByteArray before = storeBytes();
    QSignalSpy probes(&window, qOverload<QHostAddress, KvxDeviceInfo, uint, uint, QByteArray>(
                                   &CVUsbManager::sig_AddDeviceServer));

    answerer.expectFileDialog(source);
    window.importSelectionList();
    QCOMPARE(answerer.offered.size(), 1);

    QStringList rows;
    for (const CUsbDevSrvItem *row : window.m_devSrvWidget->serverItems())
        rows.append(row->address().toString());
    rows.sort();
    QCOMPARE(rows, (QStringList{held.toString(), added.toString()}));
    QCOMPARE(probes.size(), 2);
    QStringList probed;
    for (const QList<QVariant> &arguments : std::as_const(probes))
        probed.append(arguments.at(0).value<QHostAddress>().toString());
    probed.sort();
    QCOMPARE(probed, rows);
    QVERIFY(window.m_devSrvWidget->findServerItemByName(added, QString())->myDeviceServer());
    QCOMPARE(storeBytes(), before);
    window.m_devSrvWidget->clear();
}

// The service rewrites the shared file and says so (notification 10): the
// manager's accessors see the new value; the file keeps its bytes and time.
void Tst_selectionexport::configurationChange()
{
    {
        QSettings system(QSettings::NativeFormat, QSettings::SystemScope, QCoreApplication::organizationName(),
                         QCoreApplication::applicationName());
        system.setValue(QStringLiteral("options/certVerification"), false);
        system.setValue(QStringLiteral("slots/192.0.2.50/slot"), 1);
    }
    FakeService service;
    QVERIFY(startService(service));
    ModalAnswerer answerer;
    CVUsbManager window;
    QVERIFY(waitedForService(service));
    QVERIFY(!isCertVerificationEnabled());

    // Another writer, as the service: a new value, a new time stamp.
    QTest::qWait(1100);
    {
        QFile file(systemFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QByteArray content = file.readAll();
        file.close();
        content.replace("certVerification=false", "certVerification=true");
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }
    const QFileInfo before(systemFile());
    QFile bytesBefore(systemFile());
    QVERIFY(bytesBefore.open(QIODevice::ReadOnly));
    const QByteArray content = bytesBefore.readAll();
    QVERIFY(service.notify(10) > 0);
    QTRY_VERIFY(isCertVerificationEnabled());
    QTest::qWait(200);
    QFile bytesAfter(systemFile());
    QVERIFY(bytesAfter.open(QIODevice::ReadOnly));
    QCOMPARE(bytesAfter.readAll(), content);
    QCOMPARE(QFileInfo(systemFile()).lastModified(), before.lastModified());
    window.m_devSrvWidget->clear();
}

void Tst_selectionexport::configurationChangeWithoutFile()
{
    QVERIFY(!QFile::exists(systemFile()));
    CVUsbManager window;
    window.onConfigHasChanged();
    QVERIFY(!QFile::exists(systemFile()));
    QVERIFY(!isCertVerificationEnabled());
}

QTEST_MAIN(Tst_selectionexport)
#include "tst_selectionexport.moc"
