/*
 * Makes both types known to Qt by name, so queued connections can copy their values.
 */
#include "devicelistmetatypes.h"

#include <core/records/deviceinfo.h>

#include <QHostAddress>
#include <QMetaType>

void registerDeviceListMetaTypes()
{
    qRegisterMetaType<DEVICE_INFO>("DEVICE_INFO");
    qRegisterMetaType<QHostAddress>("QHostAddress");
}
