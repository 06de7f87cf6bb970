/*
 * Stores its own copy of the device record and fires once per start.
 */
#include "plugindelaytimer.h"

PluginDelayTimer::PluginDelayTimer(QObject *parent, const DEVICE_INFO &deviceInfo)
    : QTimer(parent)
    , m_deviceInfo(deviceInfo)
{
    setSingleShot(true);
}

PluginDelayTimer::~PluginDelayTimer() = default;
