#include "protocollog.h"

#include "cmutex.h"
#include "uniquefd.h"

#include <QFile>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int MaxMessageLength = 4095;
constexpr int MaxDirectoryLength = 4095;
constexpr int DefaultMaxFileSize = 5;
constexpr qint64 BytesPerMegabyte = 1048576;

// The open log file.
class LogFile
{
public:
    bool isOpen() const { return m_fd.isValid(); }

    // The default directory may be a shared, world-writable one, so a planted
    // link, a foreign file, a hard link or a FIFO at the name is refused
    // rather than written through (O_NONBLOCK keeps a FIFO from blocking us).
    [[nodiscard]] bool open(const QString &fileName, bool truncate)
    {
        close();
        const QByteArray name = QFile::encodeName(fileName);
        UniqueFd file(::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                             0600));
        if (!file.isValid())
            return false;
        struct stat info;
        if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()
            || info.st_nlink != 1)
            return false;
        // Only after the checks: truncating first would cut a file we refuse.
        if (truncate && ::ftruncate(file.get(), 0) != 0)
            return false;
        m_fd = std::move(file);
        return true;
    }

    void close() { m_fd.reset(); }

    // Unbuffered, so every message is on disk when this returns.
    void write(const char *data, size_t length)
    {
        while (length > 0) {
            const ssize_t n = ::write(m_fd.get(), data, length);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            data += n;
            length -= size_t(n);
        }
    }

private:
    UniqueFd m_fd;
};

struct LogState
{
    CMutex mutex;
    bool enabled = false;
    bool detailed = false;
    int maxFileSize = DefaultMaxFileSize; // MB
    int maxFiles = 0;                     // 0: the numbers grow without end
    QString directory;
    QString baseName;
    int fileIndex = 1;
    LogFile file;
    qint64 written = 0; // message bytes in the current file, stamps not counted
};

// Never destroyed: other threads may still log while statics are torn down.
LogState &logState()
{
    static LogState *state = new LogState;
    return *state;
}

void formatTimestamp(char *out, size_t size)
{
    const LogTimeParts parts = logTimeParts();
    std::snprintf(out, size, "%.19s.%hu %.4s ", parts.classic, parts.milliseconds, parts.classic + 20);
}

QString firstFileName(const QString &directory)
{
    const QString name = QStringLiteral("kvxryx-%1-1.log").arg(0LL);
    return directory.isEmpty() ? name : directory + QLatin1Char('/') + name;
}

QString rotationFileName(const QString &directory, const QString &baseName, int index)
{
    const QString name = QStringLiteral("%1-%2.log").arg(baseName).arg(index);
    return directory.isEmpty() ? name : directory + QLatin1Char('/') + name;
}

} // namespace

void logSetEnabled(bool enabled, int level)
{
    LogState &state = logState();
    CMutexLocker lock(state.mutex);
    state.enabled = enabled;
    state.detailed = level != 0;
}

void logSetMaxFiles(int count)
{
    if (count == 0)
        return;
    LogState &state = logState();
    CMutexLocker lock(state.mutex);
    state.maxFiles = count;
}

void logSetMaxFileSize(int megabytes)
{
    LogState &state = logState();
    CMutexLocker lock(state.mutex);
    state.maxFileSize = megabytes >= 1 && megabytes <= 49 ? megabytes : DefaultMaxFileSize;
}

int logMaxFileSize()
{
    LogState &state = logState();
    CMutexLocker lock(state.mutex);
    return state.maxFileSize;
}

void logSetDirectory(const QString &directory)
{
    LogState &state = logState();
    CMutexLocker lock(state.mutex);
    state.directory = directory.left(MaxDirectoryLength);
}

bool logIsEnabled()
{
    LogState &state = logState();
    CMutexLocker lock(state.mutex);
    return state.enabled;
}

bool logIsDetailed()
{
    LogState &state = logState();
    CMutexLocker lock(state.mutex);
    return state.detailed;
}

void logPrintf(bool withTimestamp, const char *format, ...)
{
    LogState &state = logState();
    CMutexLocker lock(state.mutex);
    if (!state.enabled) {
        state.file.close();
        return;
    }

    if (state.file.isOpen() && state.written > qint64(state.maxFileSize) * BytesPerMegabyte) {
        state.file.close();
        state.written = 0;
        state.fileIndex =
            state.maxFiles > 0 && state.fileIndex >= state.maxFiles ? 1 : state.fileIndex + 1;
        // With a maximum the files form a ring: each one starts afresh, or the
        // count would bound the number of files but not the space they take.
        // On failure the first file below takes the message.
        (void)state.file.open(rotationFileName(state.directory, state.baseName, state.fileIndex),
                              state.maxFiles > 0);
    }

    char message[MaxMessageLength + 1];
    va_list arguments;
    va_start(arguments, format);
    const int formatted = std::vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    if (formatted < 0)
        return;
    const int length = formatted < MaxMessageLength ? formatted : MaxMessageLength;

    if (!state.file.isOpen()) {
        state.baseName = QStringLiteral("kvxryx-%1").arg(0LL);
        state.written = 0;
        // The first file is number 1, so the next rotation goes on from there.
        state.fileIndex = 1;
        if (!state.file.open(firstFileName(state.directory), false))
            return;
    }

    if (withTimestamp) {
        char stamp[64];
        formatTimestamp(stamp, sizeof stamp);
        state.file.write(stamp, std::strlen(stamp));
    }
    state.file.write(message, size_t(length));
    state.written += length;
}

// The classic local-time text built by hand, so the names stay English
// whatever locale the program runs in.
LogTimeParts logTimeParts()
{
    static const char *const weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local = {};
    if (!localtime_r(&now.tv_sec, &local))
        std::memset(&local, 0, sizeof local);
    const int weekday = local.tm_wday >= 0 && local.tm_wday < 7 ? local.tm_wday : 0;
    const int month = local.tm_mon >= 0 && local.tm_mon < 12 ? local.tm_mon : 0;
    LogTimeParts parts = {};
    std::snprintf(parts.classic, sizeof parts.classic, "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n",
                  weekdays[weekday], months[month], local.tm_mday, local.tm_hour, local.tm_min,
                  local.tm_sec, 1900 + local.tm_year);
    parts.milliseconds = static_cast<unsigned short>(now.tv_nsec / 1000000);
    return parts;
}

void logTimestamp()
{
    char stamp[64];
    formatTimestamp(stamp, sizeof stamp);
    logPrintf(false, "%s", stamp);
}

void logHexdump(const void *data, int length)
{
    if (!logIsDetailed())
        return;
    if (!data || length < 0)
        length = 0;
    logPrintf(false, "\nhexdump (length of data: %d)\n", length);

    static const char hexDigits[] = "0123456789ABCDEF";
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    for (int offset = 0; offset < length; offset += 16) {
        const int count = length - offset < 16 ? length - offset : 16;
        char line[65];
        std::memset(line, ' ', 64);
        line[64] = '\0';
        line[0] = ' ';
        line[1] = '>';
        int column = 2;
        for (int i = 0; i < count; ++i) {
            if (i > 0 && i % 4 == 0)
                ++column;
            const unsigned char byte = bytes[offset + i];
            line[column++] = hexDigits[byte >> 4];
            line[column++] = hexDigits[byte & 0x0f];
            line[39 + i] = byte >= 0x20 && byte < 0x7f ? char(byte) : '.';
        }
        line[column] = '<';
        char offsetText[9];
        std::snprintf(offsetText, sizeof offsetText, "%08X", unsigned(offset));
        std::memcpy(line + 56, offsetText, 8);
        logPrintf(false, "%s\n", line);
    }
    logPrintf(false, "\n");
}

void logHeartbeatError(const char *serverAddress)
{
    if (!logIsEnabled())
        return;
    logTimestamp();
    logPrintf(false, "RYX Manager: heartbeat error: cancel all operations for %s\n\n",
              serverAddress ? serverAddress : "");
}

const char *ipv4ToString(uint32_t address)
{
    // Per thread: several threads format addresses for their messages at once.
    thread_local char text[64];
    unsigned char bytes[4];
    std::memcpy(bytes, &address, sizeof bytes);
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}
