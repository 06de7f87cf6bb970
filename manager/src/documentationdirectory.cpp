/*
 * Returns RYX_DOC_DIR when it is set and not empty, else the fixed install path.
 */
#include "documentationdirectory.h"

#include <QByteArray>

QString documentationDirectory()
{
    const QByteArray overrideDirectory = qgetenv("RYX_DOC_DIR");
    if (!overrideDirectory.isEmpty())
        return QString::fromLocal8Bit(overrideDirectory);
    return QStringLiteral("/usr/share/doc/kvx-ryx-manager");
}
