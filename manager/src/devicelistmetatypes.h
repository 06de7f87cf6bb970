#pragma once

// The types that the device lists carry through queued signals. main and
// every device tree call it; a second call does nothing.

void registerDeviceListMetaTypes();
