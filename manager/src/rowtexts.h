#pragma once

// Texts of the device list's rows and of the dialogs that show the same
// codes, so that a vendor id reads alike everywhere.
//   label = manufacturer + hexWordText(vendorId, true); // "Logi (0x046d)"

#include <QString>

// Two lower-case hexadecimal digits, "0x%1"; with parentheses " (0x%1)",
// blank included, to go behind a name.
QString hexByteText(quint8 value, bool parentheses);
// The same with four digits.
QString hexWordText(quint16 value, bool parentheses);

// Only "<" and ">" replaced by "&lt;" and "&gt;": the names and state texts
// that go into the rich-text tooltips, the rest of whose markup the callers
// build.
QString angleBracketsEscaped(QString text);

// A device's own string (descriptor or cached text) up to its first NUL,
// without the control characters U+0001 to U+001F.
QString cleanedDeviceString(const QString &text);

// "1024 Bytes", "1 KByte", "1.0 MByte".
QString byteSizeText(quint64 bytes);
// A transfer rate in bytes per second as "%1 KByte/s" with two decimals.
QString rateText(int bytesPerSecond);
// "59 seconds", "1 minutes", "1h:00m", "1d 1h:01m"; empty for 0 and below.
QString durationText(qint32 seconds);
// "Printer only" for 1, "All functions" for every other mode.
QString pluginModeText(quint8 mode);

// The maker's locally administered prefix of its servers' hardware addresses.
inline constexpr char MakerMacPrefix[] = "02:4b:56:";
// The prefix and the last six characters of a server's name, lower-cased, in
// pairs: default names end in the last three octets of the address. Empty for
// a name shorter than six characters.
QString macAddressText(const QString &serverName);

// The printer texts of a port-cache entry: nothing fills them on this
// platform, so they are empty and the printer checks answer false.
QString cachedPrinterText();
QString cachedPrinterPortText();
QString deviceOnServerText();
bool isDot4Device(const QString &printerPortText);
bool isComPortDevice(quint16 vendorId, quint16 productId, const QString &printerPortText);
