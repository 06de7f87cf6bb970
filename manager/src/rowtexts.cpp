#include "rowtexts.h"

namespace {

QString hexText(uint value, int digits, bool parentheses)
{
    const QString digitsText = QStringLiteral("%1").arg(value, digits, 16, QLatin1Char('0'));
    return parentheses ? QStringLiteral(" (0x%1)").arg(digitsText) : QStringLiteral("0x%1").arg(digitsText);
}

} // namespace

QString hexByteText(quint8 value, bool parentheses)
{
    return hexText(value, 2, parentheses);
}

QString hexWordText(quint16 value, bool parentheses)
{
    return hexText(value, 4, parentheses);
}
