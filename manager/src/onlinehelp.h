#pragma once

// The installed help pages: one folder per language code under the data
// directory's "doc", each with "Start.htm".
//   const QUrl url = helpStartPage(systemLanguageCode());
//   statusBar()->showMessage(helpStatusText(url), 3000); QDesktopServices::openUrl(url);

#include <QString>
#include <QUrl>

// The language's start page, or the English one when that is not readable.
QUrl helpStartPage(const QString &languageCode);
QString helpStatusText(const QUrl &startPage);
