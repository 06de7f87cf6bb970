// The rights as the system gives them, not through the administrator seam:
// the same program run as root, as a member of "ryxusers" and as an
// ordinary user with the global list or with a list of his own reports
// which entries its menus enable as they open.

#include "menusrig.h"

#include <tests/support/datedcertificates.h>
#include <tests/support/testprocess.h>

#include <QProcess>
#include <QSslCertificate>
#include <QSslError>
#include <QStandardPaths>

#include <grp.h>
#include <unistd.h>

namespace {

// Set in the environment of the half that runs as the user under test;
// its value is "global" or "own" for the kind of selection list.
constexpr char ChildMarker[] = "RYX_MENURIGHTS_CHILD";
// The certificate of the server row, in a folder every user may read.
constexpr char CertificateMarker[] = "RYX_MENURIGHTS_CERTIFICATE";
constexpr char AdminGroup[] = "ryxusers";
constexpr int Nobody = 65534;

// The window is built and its menus' rules run before the event loop ever
// starts, so no service is needed; the states go to standard output.
int childMain()
{
    TestSettingsSandbox sandbox;
    setSystemOption(QStringLiteral("globalSelectionList"), qgetenv(ChildMarker) == "global");
    setSystemOption(QStringLiteral("usbPortDisplayMode"), 0);
    // Both certificate entries shown: a certificate with errors, and a
    // fingerprint that is not the certificate's.
    setSystemOption(QStringLiteral("certVerification"), true);
    setUpDeviceList();
    CVUsbManager window;
    MyDeviceServer entry;
    entry.address = QHostAddress(QStringLiteral("192.168.1.5"));
    entry.info.product = QStringLiteral("KVX RYX Hub");
    entry.info.numberOfPorts = 8;
    CUsbDevSrvItem *row = window.m_devSrvWidget->addMyDeviceServer(&entry);
    row->peerCertificate = QSslCertificate::fromPath(qEnvironmentVariable(CertificateMarker)).value(0);
    row->sslErrors = {QSslError(QSslError::SelfSignedCertificate, row->peerCertificate)};
    row->setSha256(QByteArray(32, '\x5a'));
    auto *port = new CUsbHubItem(5, row);
    port->updateText();
    port->setSelected(true);
    window.m_portMenu->popup(QPoint());
    window.m_portMenu->close();
    window.m_devSrvWidget->clearSelection();
    row->setSelected(true);
    for (QMenu *menu : {window.m_selectionListMenu, window.m_serverMenu}) {
        menu->popup(QPoint());
        menu->close();
    }
    QAction *import = importAction(window);
    const QList<QPair<const char *, QAction *>> shown = {
        {"Edit", window.m_editAction},
        {"Add", window.m_addAction},
        {"Import", import},
        {"Export", window.m_exportAction},
        {"Server Remove", window.m_serverRemoveAction},
        {"Port Remove", window.m_portRemoveAction},
        {"Server Auto-Connect", window.m_serverAutoConnectAction},
        {"Port Auto-Connect", window.m_portAutoConnectAction},
        {"Server Auto-Disconnect", window.m_serverAutoDisconnectAction},
        {"Port Auto-Disconnect", window.m_portAutoDisconnectAction},
        {"Accept Certificate", window.m_acceptCertAction},
        {"Remove Certificate", window.m_removeCertAction},
        {"Port key (user)", window.m_serverUserPortKeysAction},
    };
    QTextStream out(stdout);
    for (const auto &[name, action] : shown)
        out << name << '=' << (action && action->isEnabled() ? 1 : 0) << '\n';
    window.m_devSrvWidget->clear();
    return 0;
}

QStringList allEntries()
{
    return {"Edit",
            "Add",
            "Import",
            "Export",
            "Server Remove",
            "Port Remove",
            "Server Auto-Connect",
            "Port Auto-Connect",
            "Server Auto-Disconnect",
            "Port Auto-Disconnect",
            "Accept Certificate",
            "Remove Certificate",
            "Port key (user)"};
}

bool runTool(const QStringList &command)
{
    QProcess tool;
    tool.start(command.first(), command.mid(1));
    return tool.waitForFinished(30000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

} // namespace

class Tst_menurights : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void enabledEntries_data();
    void enabledEntries();

private:
    QTemporaryDir m_etc;
    DatedCertificates m_certificates;
};

void Tst_menurights::initTestCase()
{
    if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        QSKIP("needs root and setpriv");
    // The group goes into a copy of /etc in this test's own mount namespace:
    // other tests make and remove it on the host at the same time.
    QString error;
    QVERIFY2(TestProcess::privateEtc(m_etc, &error), qPrintable(error));
    if (!::getgrnam(AdminGroup))
        QVERIFY(runTool({QStringLiteral("groupadd"), QLatin1String(AdminGroup)}));
    QVERIFY(m_certificates.create());
    QVERIFY(QFile::setPermissions(m_certificates.folder(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                             | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                                             | QFileDevice::ExeOther));
}

void Tst_menurights::enabledEntries_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("list");
    QTest::addColumn<QStringList>("enabled");
    QTest::newRow("root") << "root" << "global" << allEntries();
    QTest::newRow("member of ryxusers") << "member" << "global" << allEntries();
    QTest::newRow("ordinary user, global list") << "nobody" << "global" << QStringList{"Port key (user)"};
    QTest::newRow("ordinary user, own list")
        << "nobody" << "own"
        << QStringList{"Edit", "Add", "Import", "Server Remove", "Port Remove", "Port key (user)"};
}

void Tst_menurights::enabledEntries()
{
    QFETCH(QString, user);
    QFETCH(QString, list);
    QFETCH(QStringList, enabled);

    QStringList command;
    if (user != QLatin1String("root")) {
        command << QStringLiteral("setpriv") << QStringLiteral("--reuid=%1").arg(Nobody)
                << QStringLiteral("--regid=%1").arg(Nobody);
        if (user == QLatin1String("member")) {
            const group *admins = ::getgrnam(AdminGroup);
            QVERIFY(admins);
            command << QStringLiteral("--groups=%1").arg(admins->gr_gid);
        } else {
            command << QStringLiteral("--clear-groups");
        }
        command << QStringLiteral("--");
    }
    command << QCoreApplication::applicationFilePath();
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(ChildMarker), list);
    environment.insert(QLatin1String(CertificateMarker), m_certificates.path("current.pem"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // A home the user may write: his own list lives there.
    environment.insert(QStringLiteral("HOME"), QStringLiteral("/tmp"));
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    child.setProcessEnvironment(environment);
    child.start(command.first(), command.mid(1));
    QVERIFY(child.waitForFinished(60000));
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
             child.readAllStandardError().constData());

    QStringList found;
    for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
        if (line.endsWith("=1"))
            found.append(QString::fromUtf8(line.chopped(2)));
    }
    QCOMPARE(found, enabled);
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet(ChildMarker)) {
        QApplication app(argc, argv);
        return childMain();
    }
    QApplication app(argc, argv);
    Tst_menurights test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_menurights.moc"
