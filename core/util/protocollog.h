#pragma once

// The process-wide protocol log: one text writer shared by every thread, off
// until a program switches it on, its files rotated by size and count.
//
//   logSetDirectory(directory); logSetEnabled(true, 1);
//   logPrintf(true, "-> %s connect\n", ipv4ToString(address));

#include <QString>

#include <cstdint>

// level 0 is the short log; any other level adds the hexdumps.
void logSetEnabled(bool enabled, int level);

// 0 is ignored and keeps the previous count; with a count set the file
// numbers wrap around to 1 after it.
void logSetMaxFiles(int count);

// Megabytes per file, 1 to 49; any other value gives 5.
void logSetMaxFileSize(int megabytes);
int logMaxFileSize();

// Empty: the files go to the working directory. At most 4095 characters kept.
void logSetDirectory(const QString &directory);

bool logIsEnabled();
bool logIsDetailed();

// One message, cut at 4095 bytes after formatting; callers add their own "\n".
// Nothing is reported when the file cannot be opened or written.
void logPrintf(bool withTimestamp, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Writes the time stamp alone, "Wed Jun  3 21:49:08.7 2024 ", as a message.
void logTimestamp();

// The parts of a time stamp, for messages that carry it inside their own
// text: classic is the local time "Wed Jun  3 21:49:08 2024\n" in English
// whatever the locale, its year at classic + 20. The stamp itself is
// "%.19s.%hu %.4s " of classic, milliseconds and classic + 20.
struct LogTimeParts {
    char classic[64];
    unsigned short milliseconds;
};
LogTimeParts logTimeParts();

// Hex and character lines of the data, 16 bytes a line; only when detailed.
void logHexdump(const void *data, int length);

void logHeartbeatError(const char *serverAddress);

// address: IPv4 in network order. The text lives in a per-thread buffer that
// the thread's next call overwrites.
const char *ipv4ToString(uint32_t address);
