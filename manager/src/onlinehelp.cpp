/*
 * Builds the file URL of a language's help page and falls back to English if that page cannot be
 * read. Nothing is opened here.
 */
#include "onlinehelp.h"

#include "datadirectory.h"

#include <QFileInfo>
#include <QObject>

namespace {

QUrl startPageOf(const QString &languageCode)
{
    // For "de" this is doc/de/Start.htm under the data directory.
    return QUrl::fromLocalFile(managerDataDirectory() + QStringLiteral("/doc/") + languageCode
                               + QStringLiteral("/Start.htm"));
}

} // namespace

QUrl helpStartPage(const QString &languageCode)
{
    const QUrl page = startPageOf(languageCode);
    if (QFileInfo(page.toLocalFile()).isReadable())
        return page;
    // A missing English page still goes to the desktop, which reports it.
    return startPageOf(QStringLiteral("en"));
}

QString helpStatusText(const QUrl &startPage)
{
    return QObject::tr("Starting web browser %1").arg(startPage.toString());
}
