#include "versionstring.h"

namespace {

// The release tag as the build carries it.
constexpr char BuiltInVersion[] = "v4.0.7";

} // namespace

QString getVersionString()
{
    QString version = QString::fromLatin1(BuiltInVersion).trimmed();
    if (version.isEmpty())
        return QStringLiteral("***invalid version***");
    if (version.startsWith(QLatin1Char('v')))
        version.remove(0, 1);
    return version;
}
