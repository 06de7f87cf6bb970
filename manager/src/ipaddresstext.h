#pragma once

// Checks of typed address texts, and the one conversion of an accepted IPv4
// text into an address.
//   if (isValidIPv4Address(text)) server = ipv4FromText(text);

#include <QHostAddress>
#include <QString>

bool isOctet(unsigned number);

// The first four sections at "." are decimal numbers below 256; sections
// after the fourth are not looked at.
bool isValidIPv4Address(const QString &text);

bool isIPv6Address(const QString &text);

// Exactly four sections of one to three decimal digits below 256, blanks
// around them allowed; a null address for any other text. QHostAddress
// would read "010" as octal.
QHostAddress ipv4FromText(const QString &text);
