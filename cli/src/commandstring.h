#pragma once

// The command string of "-c": the command word, its server, ids and port,
// the setting of "set", and the address ranges of "find".
//
//   CLI_OPTIONS options;
//   if (!parseCommandString(QStringLiteral("activate 10.0.0.7 2"), options)) printUsage();

#include <QString>

#include <cstdint>

struct CLI_OPTIONS;

// The string must already be simplified (single blanks, no outer blanks).
// Fields are written as the words are read, so a failing string may leave
// some written; findRanges only grows.
[[nodiscard]] bool parseCommandString(const QString &commandString, CLI_OPTIONS &options);

// "0x"/"0X" prefix: hexadecimal, else decimal; 0 to 65535. 0 and ok false
// otherwise.
uint16_t parseNumber16(const QString &word, bool &ok);
