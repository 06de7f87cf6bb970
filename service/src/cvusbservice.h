#pragma once

// The daemon ryxservice as the kit sees it: the identity of the service,
// start() that builds CServiceObject and the SIGTERM path, stop() and the
// "-c" logging switches.
//
//   CVUSBService service(argc, argv);
//   return service.exec();
//
// The service owns the service object; executeApplication deletes it once
// the event loop has ended, so the shutdown (plug-out of every device,
// threads stopped) runs before the kit tears the application down and
// returns.

#include <platform/service-kit/qtservice.h>

#include <core/local/cryxservicemanager.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QString>

#include <memory>

struct InAddr;
struct varaOusted;
class CServiceObject;

class CVUSBService : public QtService<QCoreApplication>
{
public:
    CVUSBService(int argc, char **argv);
    ~CVUSBService() override;

    // Whether the kit has the service recorded as installed.
    bool isInstalled() const;

    // Forwarded to the service object when it exists; nothing otherwise.
    void sendNotification(CRyxServiceManager::ServiceNotification type, const QByteArray &data, quint32 length);
    void onOwnerOusted(const varaOusted *ousted, const InAddr *server);

    // The service name of the kit and of every message ("KVX RYX Service").
    static QString name();

protected:
    void start() override;
    void stop() override;
    void processCommand(int code) override;
    int executeApplication() override;

private:
    std::unique_ptr<CServiceObject> m_serviceObject;
    QtServiceController m_controller;
};
