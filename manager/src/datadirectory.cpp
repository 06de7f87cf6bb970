#include "datadirectory.h"

#include <QByteArray>

QString dataDirectory()
{
    const QByteArray overrideDirectory = qgetenv("RYX_DATA_DIR");
    if (!overrideDirectory.isEmpty())
        return QString::fromLocal8Bit(overrideDirectory);
    return QStringLiteral("/usr/share/kvx-ryx-manager");
}
