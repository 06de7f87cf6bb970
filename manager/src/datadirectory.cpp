/*
 * Reads the environment on each call; a variable that is set but empty counts as unset.
 */
#include "datadirectory.h"

#include <QByteArray>
#include <QtGlobal>

QString managerDataDirectory()
{
    const QByteArray overrideDirectory = qgetenv("RYX_MANAGER_DATA_DIR");
    if (!overrideDirectory.isEmpty())
        return QString::fromLocal8Bit(overrideDirectory);
    return QLatin1String(ManagerDataDirectory);
}
