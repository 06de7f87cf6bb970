/*
 * Formats the message of a failed check and hands it to Qt's logging under the caller's category,
 * unless that category has the level switched off.
 */
#include "check.h"

#include <QString>

#include <cstdarg>

void ryxCheckFailed(QtMsgType type, const QLoggingCategory &category, const char *file, int line,
                    const char *format, ...)
{
    if (!category.isEnabled(type))
        return;
    va_list arguments;
    va_start(arguments, format);
    const QString text = QString::vasprintf(format, arguments);
    va_end(arguments);
    const QMessageLogger logger(file, line, nullptr, category.categoryName());
    // Any type other than critical is logged as a warning.
    if (type == QtCriticalMsg)
        logger.critical("%s:%d: %s", file, line, qUtf8Printable(text));
    else
        logger.warning("%s:%d: %s", file, line, qUtf8Printable(text));
}
