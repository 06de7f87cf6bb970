#pragma once

// The application watcher: plugs in the ports that the settings tie to an
// application (legacy group myDevices, keys application and
// applicationEnabled) when a process of it starts, and plugs them out when
// the last one ends. The jobs go to the service object it is given.
//
//   auto watcher = std::make_unique<CProcessWatcher>(service);
//   watcher->setProcessEnumeration(std::make_unique<PlatformProcesses>());
//   watcher->start();
//
// Main thread only; the jobs it asks for block that thread while they run.

#include <service/src/cwatcherbase.h>

#include <core/records/deviceinfo.h>

#include <QHash>
#include <QHostAddress>
#include <QMultiHash>
#include <QString>

#include <cstdint>
#include <memory>

class CServiceObject;
class ProcessEnumeration;

class CProcessWatcher : public CWatcherBase
{
    Q_OBJECT

public:
    // One port tied to an application.
    struct DeviceEntry {
        QHostAddress server;
        uint16_t vendorId = 0;
        uint16_t productId = 0;
        uint32_t portId = 0;
        bool tls = false;
        // The TLS port when tls is set, else the plain one.
        uint16_t serverPort = 0;
    };

    // Without a service object the checks run and ask for no job.
    explicit CProcessWatcher(CServiceObject *service = nullptr, QObject *parent = nullptr);
    ~CProcessWatcher() override;

    // Replaces the platform's enumeration, which finds no process.
    void setProcessEnumeration(std::unique_ptr<ProcessEnumeration> enumeration);

    // applicationInterval of the service settings, at least 3.
    unsigned interval() override;
    void watch() override;

protected:
    // The service object's checked plug-in and plug-out; their results are
    // not used. A test derives to see the records.
    virtual void requestPlugin(DEVICE_INFO &info);
    virtual void requestPlugout(DEVICE_INFO &info);

private:
    void loadApplications();
    void enumerateProcesses();
    void pluginDevices(const QString &application);
    void plugoutDevices(const QString &application);

    // Application name (lower case, "/" separators) to its ports; filled
    // at the start of a check and emptied at its end.
    QMultiHash<QString, DeviceEntry> m_applications;
    // Process id to name in lower case.
    QHash<int, QString> m_currentProcesses;
    QHash<int, QString> m_previousProcesses;
    std::unique_ptr<ProcessEnumeration> m_enumeration;
    CServiceObject *m_service;
};
