#pragma once

// The HTML tooltips of server and device rows: a borderless table of label
// and value cells, built anew each time the view asks, so that it shows the
// current names and state. Every value is escaped: names, host names and
// owner texts come from device servers and devices.
//   row->setToolTip(0, serverToolTip(*row));

#include <QString>

class CUsbDeviceItem;
class CUsbDevSrvItem;

// IP address and hardware address always, the names and versions when set.
QString serverToolTip(const CUsbDevSrvItem &row);

// Manufacturer, product, port number and status; class and serial number
// for a live device. Asks the service for the state of a live device
// (a synchronous query of at most 400 ms).
QString deviceToolTip(const CUsbDeviceItem &row);
