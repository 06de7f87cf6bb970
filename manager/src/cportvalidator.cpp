/*
 * Judges and repairs port text with one shared digit parse; validate() lets empty text pass, while
 * fixup() turns it into "0".
 */
#include "cportvalidator.h"

namespace {

// Digits only; false as well beyond 32 bits.
bool portNumber(const QString &text, uint &number)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    bool ok = false;
    number = text.toUInt(&ok, 10);
    return ok;
}

} // namespace

CPortValidator::CPortValidator(int bottom, int top, QObject *parent)
    : QIntValidator(bottom, top, parent)
{
}

QValidator::State CPortValidator::validate(QString &input, int &) const
{
    if (input.isEmpty())
        return Acceptable;
    uint number = 0;
    // The parse runs first, so number is compared only once set. With a top of 65535, "65535"
    // passes and "65536" is refused.
    return portNumber(input, number) && number <= uint(top()) ? Acceptable : Invalid;
}

void CPortValidator::fixup(QString &input) const
{
    uint number = 0;
    if (!portNumber(input, number))
        input = QStringLiteral("0");
    else if (number > uint(top()))
        input = QString::number(top());
}
