// Start and stop of the automatic reconnection.

#include "cserviceobject.h"

#include <service/src/reconnectctrl.h>

#include <QTimer>

void CServiceObject::startReconnect()
{
    stopReconnect();
    m_reconnect = new ReconnectCtrl(m_serviceClient, this);
    connect(m_reconnect, &ReconnectCtrl::pluginDevice, this, &CServiceObject::onPluginDevice);
    // The first pass runs once the event loop does.
    QTimer::singleShot(0, m_reconnect, &ReconnectCtrl::startWorker);
}

void CServiceObject::stopReconnect()
{
    delete m_reconnect;
    m_reconnect = nullptr;
}
