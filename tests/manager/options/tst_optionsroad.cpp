/*
 * Takes one save of the options dialog through a running service and reads back the file that the
 * service wrote. This process's own system folder is made read-only first, so a value in the
 * service's folder can't be the result of a direct write. The order of the steps carries the test:
 * the port is stored before the mount, the service starts before the save, and it is stopped again
 * before a second save that has to warn.
 */
#include "optionsfixture.h"

#include <manager/src/coptionsdlg.h>
#include <manager/src/csearchsettings.h>
#include <manager/src/managerseams.h>

#include <tests/support/programrig.h>
#include <tests/support/servicehost.h>
#include <tests/support/testsettings.h>

#include <core/util/storedsecret.h>

#include <QtTest>

#include <cerrno>
#include <cstring>

#include <sys/mount.h>

using namespace OptionsFixture;

namespace {

// Both sides get this number: the settings tell the dialog's side where to ask, and startService
// tells the service where to listen.
constexpr quint16 RequestPort = 9301; // the network is the child's own

// Returns false with the system's message in error, which must not be null. The mount needs root
// and stays in place after the function returns.
bool mountReadOnly(const QString &folder, QString *error)
{
    const QByteArray path = QFile::encodeName(folder);
    // Two calls are needed because Linux ignores MS_RDONLY while it creates a bind mount. The
    // first call turns the folder into a mount point of its own, the second makes that mount
    // read-only. The || stops after a failed first call, so errno still belongs to the call that
    // failed.
    if (::mount(path.constData(), path.constData(), nullptr, MS_BIND, nullptr) != 0
        || ::mount(nullptr, path.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        *error = QStringLiteral("mount %1 read-only: %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

} // namespace

class Tst_optionsroad : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void saveThroughService();
};

// Only the service can store here: this process's system folder, which
// holds the request port, is read-only.
void Tst_optionsroad::saveThroughService()
{
    RYX_RUN_AS_SERVICE_HOST(ServiceHost::runChild("needs root: namespaces of its own", {"ip"}, ServiceHost::isRoadLine));

    TestSettingsSandbox sandbox;
    QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
    QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::managerApplication));
    // This has to come before the mount below; afterwards this process can't write to its system
    // folder any more.
    writeOptions({{QLatin1String(SettingsKeys::requestSrvPort), unsigned(RequestPort)}});
    QString error;
    QVERIFY2(mountReadOnly(sandbox.systemDir(), &error), qPrintable(error));
    // Proves the premise of the test: with a writable file the save could succeed without the
    // service.
    QVERIFY(!QSettings(QSettings::SystemScope, QCoreApplication::organizationName(),
                       QCoreApplication::applicationName())
                 .isWritable());

    ProgramRig rig(ProgramRig::Settings::Folder);
    QVERIFY(rig.isValid());
    QVERIFY(QDir().mkpath(rig.path("system")) && QDir().mkpath(rig.path("user")));
    QVERIFY2(rig.startVhci(&error), qPrintable(error));
    QVERIFY2(rig.startService(RequestPort, &error), qPrintable(error));

    ManagerSeams::setAdministrator(true);
    ManagerSeams::setLocalAddresses(QList<QHostAddress>{});
    {
        COptionsDlg dialog;
        fillForAdministrator(dialog);
        QCOMPARE(warningDuring([&] { dialog.save(); }), QString());
    }

    // Follows the QSettings layout of folder/organization/application.conf, but below the rig's
    // folder. Opening it by path keeps the sandbox's system folder out of the lookup.
    const QString serviceFile = rig.path("system") + QStringLiteral("/%1/%2.conf")
                                                         .arg(QLatin1String(SettingsKeys::organization),
                                                              QLatin1String(SettingsKeys::managerApplication));
    QSettings stored(serviceFile, QSettings::IniFormat);
    stored.beginGroup(QLatin1String(SettingsKeys::options));
    const QStringList keys = {
        "updateCheck", "proxy", "proxyAddr", "proxyPort", "proxyUser", "proxyPass", "autoRefresh",
        "autoRefreshValue", "mcSearch", "ipRangeSearch", "globalSelectionList", "ipProtocolSupport",
        "dnsPreferIPv6", "usbstorOptimizationMode", "certVerification", "usbPortDisplayMode", "RYXProxyType",
        "RYXProxyHost", "RYXProxyPort", "RYXProxyUser", "RYXProxyPass", "RYXProxyExceptions",
        "showConTimeoutWarning", "trayicon messages/pluggedInPeriod/enabled",
        "trayicon messages/pluggedInPeriod/value", "showFqdn",
    };
    for (const QString &key : keys)
        QVERIFY2(stored.contains(key), qPrintable(key));
    ServiceHost::step(QStringLiteral("the service stored %1 options").arg(keys.size()));
    // QSettings arrays count from 1, so mcAddresses/2/addr is the second of two entries.
    QCOMPARE(stored.value(QStringLiteral("mcAddresses/size")).toInt(), 2);
    QCOMPARE(stored.value(QStringLiteral("mcAddresses/2/addr")).toString(), QStringLiteral("10.0.0.7"));
    QCOMPARE(stored.value(QStringLiteral("ipRanges/size")).toInt(), 1);
    // The size of an array travels to the service under this marker key. In the file it must
    // appear as "size" and the marker itself must be gone.
    QVERIFY(!stored.contains(QStringLiteral("mcAddresses/__endarray_size__")));
    QCOMPARE(stored.value(QStringLiteral("RYXProxyPort")).toUInt(), 1080u);
    // These three values are stored as secrets, so they are compared after decoding, not as raw
    // file content.
    QCOMPARE(readStoredSecret(stored.value(QStringLiteral("proxyPass"))), QStringLiteral("webpass"));
    QCOMPARE(readStoredSecret(stored.value(QStringLiteral("RYXProxyUser"))), QStringLiteral("socksuser"));
    QCOMPARE(readStoredSecret(stored.value(QStringLiteral("RYXProxyPass"))), QStringLiteral("sockspass"));

    // Waiting for the exit matters: a service that is still shutting down could accept the next
    // save.
    rig.service().terminate();
    QVERIFY(rig.service().waitForFinished(ProgramRig::StopTimeoutMs));
    // Both ways are closed now, as the service is gone and the folder is still read-only. The
    // expected text is the box title, a bar and the message.
    COptionsDlg dialog;
    fillForAdministrator(dialog);
    QCOMPARE(warningDuring([&] { dialog.save(); }),
             QCoreApplication::applicationName() + QStringLiteral("|The options could not be saved for all users. The RYX service is not reachable or "
                            "refused the change."));
    ServiceHost::step(QStringLiteral("without the service the save warns"));
}

QTEST_MAIN(Tst_optionsroad)
#include "tst_optionsroad.moc"
