#pragma once

// One host of a two-host test: the driver stand-in, ryxservice -e and, when
// asked, the simulated device server, run in this test's network or in
// another one (othernetwork.h), with settings and folders in a temporary
// folder of its own; the destructor stops them.
//
//   OtherNetwork other; // created and linked
//   HostRig hostA(nullptr);
//   HostRig hostB(&other);
//   QVERIFY2(hostB.configure(sandbox, managerKeys, serviceKeys, &error) && hostB.startVhci(&error), ...);
//   QVERIFY2(hostB.startService(requestPort, &error), qPrintable(error));

#include <tests/support/networkscope.h>
#include <tests/support/othernetwork.h>
#include <tests/support/programrig.h>
#include <tests/support/testsettings.h>

#include <core/util/settingskeys.h>

#include <QDir>
#include <QProcess>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <utility>

class HostRig : public ProgramRig
{
public:
    explicit HostRig(const OtherNetwork *network)
        : ProgramRig(Settings::Folder)
        , m_network(network)
    {
    }

    // Both settings files where this process's sandbox has them, but under
    // this host's folder.
    bool configure(const TestSettingsSandbox &sandbox, const QVariantMap &managerKeys, const QVariantMap &serviceKeys,
                   QString *error)
    {
        if (!isValid()) {
            *error = QStringLiteral("no temporary folder");
            return false;
        }
        const QDir system(sandbox.systemDir());
        const std::pair<const char *, const QVariantMap *> files[] = {
            {SettingsKeys::managerApplication, &managerKeys},
            {SettingsKeys::serviceApplication, &serviceKeys},
        };
        for (const auto &[application, keys] : files) {
            const QString ours = QSettings(QSettings::NativeFormat, QSettings::SystemScope,
                                           QLatin1String(SettingsKeys::organization), QLatin1String(application))
                                     .fileName();
            QSettings settings(path("system") + QLatin1Char('/') + system.relativeFilePath(ours),
                               QSettings::IniFormat);
            for (auto it = keys->begin(); it != keys->end(); ++it)
                settings.setValue(it.key(), it.value());
            settings.sync();
            if (settings.status() != QSettings::NoError) {
                *error = QStringLiteral("cannot write ") + settings.fileName();
                return false;
            }
        }
        return true;
    }

    bool startServer(QString *error)
    {
        return ProgramRig::startServer(
            {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--tls-port"), QStringLiteral("0")}, error);
    }

    // Ready once its request port takes connections; its output is the test's.
    bool startService(quint16 requestPort, QString *error)
    {
        return ProgramRig::startService(requestPort, error, QProcess::ForwardedChannels);
    }

protected:
    QStringList wrapped(const QStringList &command) const override
    {
        return m_network ? m_network->inside(command) : command;
    }

    bool takesConnections(quint16 port) const override
    {
        // Qt makes the socket only once it connects, so the wait is in the
        // scope too.
        NetworkScope scope(m_network);
        return ProgramRig::takesConnections(port);
    }

private:
    const OtherNetwork *m_network;
};
