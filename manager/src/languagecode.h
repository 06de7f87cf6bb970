#pragma once

// The language code of the desktop, which picks the translation and the
// language folder of the help pages.

#include <QLocale>
#include <QString>

// Empty for a language without a translation. Korean is "kr", as the
// translation files are named.
QString languageCodeFromLocale(const QLocale &locale);

// Of QLocale::system(); "en" when it has no code.
QString systemLanguageCode();
