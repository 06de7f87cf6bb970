#include "builddate.h"

namespace {

// Fixed per release rather than taken from the clock, so that two builds of
// one release compare alike.
constexpr char BuildDate[] = "2024-04-04";

} // namespace

QString buildDateText()
{
    return QString::fromLatin1(BuildDate);
}

QDate buildDate()
{
    return QDate::fromString(buildDateText(), QStringLiteral("yyyy-MM-dd"));
}
