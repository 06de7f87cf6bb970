/*
 * Maps a locale to one of a fixed set of language codes, with an empty string for the rest.
 */
#include "languagecode.h"

QString languageCodeFromLocale(const QLocale &locale)
{
    switch (locale.language()) {
    case QLocale::Chinese:
        // Only Chinese depends on the territory: Taiwan gives zh_TW, any other, Hong Kong too,
        // zh_CN.
        return locale.territory() == QLocale::Taiwan ? QStringLiteral("zh_TW") : QStringLiteral("zh_CN");
    case QLocale::English:
        return QStringLiteral("en");
    case QLocale::French:
        return QStringLiteral("fr");
    case QLocale::German:
        return QStringLiteral("de");
    case QLocale::Italian:
        return QStringLiteral("it");
    case QLocale::Japanese:
        return QStringLiteral("ja");
    case QLocale::Korean:
        // Not the ISO code "ko", so it cannot be derived from the locale's name.
        return QStringLiteral("kr");
    case QLocale::Portuguese:
        return QStringLiteral("pt");
    case QLocale::Spanish:
        return QStringLiteral("es");
    default:
        return QString();
    }
}

QString systemLanguageCode()
{
    const QString code = languageCodeFromLocale(QLocale::system());
    // English stands in for a system language outside the set.
    return code.isEmpty() ? QStringLiteral("en") : code;
}
