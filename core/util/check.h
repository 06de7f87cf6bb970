#pragma once

// A broken invariant of our own code: logged with file and line, then the
// fallback statement runs. Input from a peer, the driver or a user is never
// checked with it; that is refused as an ordinary failure.
//
//   RYX_CHECK(!m_started, lcUtil, return false, "thread started again before it was joined");
//   RYX_CHECK(result == 0, lcUtil, (void)0, "locking a mutex failed: %s", text);  // goes on
//
// RYX_CHECK_CRITICAL does the same at the critical level, for the breaks
// after which the process is in doubt.

#include <QLoggingCategory>
#include <QtGlobal>

// Logs "file:line: " and the printf-style message in category at level
// type (warning or critical).
void ryxCheckFailed(QtMsgType type, const QLoggingCategory &category, const char *file, int line,
                    const char *format, ...) Q_ATTRIBUTE_FORMAT_PRINTF(5, 6);

#define RYX_CHECK_LEVEL(type, condition, category, fallback, ...)                                     \
    do {                                                                                              \
        if (Q_UNLIKELY(!(condition))) {                                                               \
            ryxCheckFailed(type, category(), __FILE__, __LINE__, __VA_ARGS__);                        \
            fallback;                                                                                 \
        }                                                                                             \
    } while (false)

#define RYX_CHECK(condition, category, fallback, ...)                                                 \
    RYX_CHECK_LEVEL(QtWarningMsg, condition, category, fallback, __VA_ARGS__)
#define RYX_CHECK_CRITICAL(condition, category, fallback, ...)                                        \
    RYX_CHECK_LEVEL(QtCriticalMsg, condition, category, fallback, __VA_ARGS__)
