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
