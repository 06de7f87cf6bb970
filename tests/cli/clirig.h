#pragma once

// The rig of the tests that send the tool's commands to the service: the
// settings sandbox, the simulated device server and the stand-in service,
// with the manager's settings pointing the tool at the stand-in's channels.
// The sandbox comes first: every settings object comes after it.
//
//   CliRig rig;
//   QVERIFY2(rig.start(FakeService::Script(), &error), qPrintable(error));
//   CLI_OPTIONS options = rig.options();

#include <tests/support/fakeservice.h>

#include <cli/src/clioptions.h>

#include <tests/support/testsettings.h>

#include <platform/devserver/simdeviceserver.h>
#include <platform/devserver/simdevicetable.h>

#include <core/util/settingskeys.h>

#include <QByteArray>
#include <QSettings>
#include <QString>
#include <QStringList>

struct CliRig
{
    TestSettingsSandbox sandbox;
    SimDeviceServer server;
    FakeService service;

    // table: the devices as JSON, empty for the built-in ones; tls: the
    // server listens for TLS too, with a self-signed certificate.
    bool start(const FakeService::Script &script, QString *error, const QByteArray &table = QByteArray(),
               bool tls = false)
    {
        SimDeviceTable devices = SimDeviceTable::builtIn();
        if (!table.isEmpty() && !SimDeviceTable::fromJson(table, devices, *error))
            return false;
        server.setTable(devices);
        SimServerConfig config;
        config.selfSigned = tls;
        if (!server.start(config, error) || !service.start(script, error))
            return false;
        QSettings manager(QSettings::SystemScope, QLatin1String(SettingsKeys::organization),
                          QLatin1String(SettingsKeys::managerApplication));
        manager.setValue(QStringLiteral("options/requestSrvPort"), unsigned(service.requestPort()));
        manager.setValue(QStringLiteral("options/notificationSrvPort"), unsigned(service.notificationPort()));
        manager.sync();
        return manager.status() == QSettings::NoError;
    }

    // The server on 127.0.0.1 without SLP; a time-out of 5 s.
    CLI_OPTIONS options() const
    {
        CLI_OPTIONS options;
        options.server = QStringLiteral("127.0.0.1");
        options.port = server.plainPort();
        options.tlsPort = server.tlsPort() != 0 ? server.tlsPort() : 9443;
        options.useSlp = false;
        options.timeout = 5;
        return options;
    }

    // The same for ryxm as a process: the server's port, no SLP, 5 s.
    QStringList serverOptions() const
    {
        return {QStringLiteral("-p"), QString::number(server.plainPort()), QStringLiteral("--no-slp"),
                QStringLiteral("-t"), QStringLiteral("5")};
    }
};
