#pragma once

// A manager of one host on the notification channel: every port-request
// notification (3 to 8) after the greeting, with its record copied while
// the signal runs.
//
//   NotificationRecorder notifications;
//   {
//       NetworkScope there(&other); // the host's network, when it is another
//       QVERIFY(notifications.connectToService());
//   }
//   QTRY_VERIFY(notifications.greeted());

#include <core/local/cryxservicemanager.h>
#include <core/protocol/requestdeviceinfo.h>

#include <QAbstractSocket>
#include <QList>
#include <QObject>
#include <QPair>
#include <QtTest>

class NotificationRecorder
{
public:
    static constexpr int ConnectTimeoutMs = 10000;

    NotificationRecorder()
    {
        using Notification = CRyxServiceManager::ServiceNotification;
        QObject::connect(&m_manager, &CRyxServiceManager::hello, &m_manager, [this] { m_greeted = true; });
        const auto keep = [this](Notification type) {
            return [this, type](REQUEST_DEVICE_INFO *request) {
                if (request)
                    m_received.append({int(type), *request});
            };
        };
        QObject::connect(&m_manager, &CRyxServiceManager::devRequest, &m_manager, keep(Notification::NotifyDevRequest));
        QObject::connect(&m_manager, &CRyxServiceManager::devRequestYes, &m_manager,
                         keep(Notification::NotifyDevRequestYes));
        QObject::connect(&m_manager, &CRyxServiceManager::devRequestNo, &m_manager,
                         keep(Notification::NotifyDevRequestNo));
        QObject::connect(&m_manager, &CRyxServiceManager::devRequestTimeout, &m_manager,
                         keep(Notification::NotifyDevRequestTimeout));
        QObject::connect(&m_manager, &CRyxServiceManager::devRYXTimeout, &m_manager,
                         keep(Notification::NotifyDevRYXTimeout));
        QObject::connect(&m_manager, &CRyxServiceManager::devRequestNoCon, &m_manager,
                         keep(Notification::NotifyDevRequestNoCon));
    }

    // Qt makes the socket once the event loop runs: the wait belongs in
    // the caller's NetworkScope.
    bool connectToService()
    {
        return m_manager.connectToService()
            && QTest::qWaitFor([this] { return m_manager.state() == QAbstractSocket::ConnectedState; },
                               ConnectTimeoutMs);
    }
    bool greeted() const { return m_greeted; }
    qsizetype count() const { return m_received.size(); }
    int type(qsizetype index) const { return m_received.at(index).first; }
    const REQUEST_DEVICE_INFO &request(qsizetype index) const { return m_received.at(index).second; }
    QList<int> types() const
    {
        QList<int> types;
        for (const auto &entry : m_received)
            types.append(entry.first);
        return types;
    }

private:
    CRyxServiceManager m_manager;
    bool m_greeted = false;
    QList<QPair<int, REQUEST_DEVICE_INFO>> m_received;
};
