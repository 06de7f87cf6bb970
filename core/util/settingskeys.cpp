/*
 * Joins settings names with decimal port numbers and supplies the fallback log folder.
 */
#include "settingskeys.h"

#include <QDir>

QString SettingsKeys::perPort(const char *key, int port)
{
    return QString::fromLatin1(key) + QString::number(port);
}

QString SettingsKeys::portGroup(int port)
{
    // The prefix itself ends in the separating space.
    return QString::fromLatin1(slotGroupPrefix) + QString::number(port);
}

QString defaultLoggingPath()
{
    return QDir::tempPath();
}
