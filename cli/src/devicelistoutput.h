#pragma once

// The text of "getlist": the devices of a fetched session in port order,
// named from the ID files or their own strings, with their state from the
// service, as aligned tables or one tab-separated line each.

#include <QString>

#include <cstdint>

struct CLI_OPTIONS;
class VARADeviceServer;

// "0x" and lower-case hex of 4 or 2 digits; any other count gives "".
QString hexString(uint32_t value, int digits);

// Also returns the text it leaves in output.
QString formatDeviceList(QString &output, VARADeviceServer &session, const CLI_OPTIONS &options,
                         bool machineReadable);
