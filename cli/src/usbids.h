#pragma once

// Vendor and product names from a file in the public usb.ids format. The
// reader stops where the vendor list ends (the device-class section).
//
//   const std::unique_ptr<UsbIdTable> ids = loadUsbIds(usbIdsDirectory() + QLatin1String(UsbIdsFileName));
//   QString vendor = usbVendorName(*ids, 0x1d6b);

#include <QMap>
#include <QString>

#include <cstdint>
#include <memory>

struct UsbIdVendor
{
    QString name;
    QMap<uint16_t, QString> products;
};

using UsbIdTable = QMap<uint16_t, UsbIdVendor>;

inline constexpr char UsbIdsDirectory[] = "/usr/share/kvx-ryx-manager";
inline constexpr char UsbIdsFileName[] = "/usb.ids";
inline constexpr char ExtraUsbIdsFileName[] = "/extra_usb.ids";

// UsbIdsDirectory, unless the environment variable RYX_USB_IDS_DIR names
// another directory (tests only).
QString usbIdsDirectory();

// Never null; empty when the file cannot be opened.
std::unique_ptr<UsbIdTable> loadUsbIds(const QString &filePath);

// Empty when the table does not know the id.
QString usbVendorName(const UsbIdTable &table, uint16_t vendorId);
QString usbProductName(const UsbIdTable &table, uint16_t vendorId, uint16_t productId);
