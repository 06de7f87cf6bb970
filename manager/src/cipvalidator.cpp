/*
 * Reads the text as four numbers between dots; validate() checks their range and fixup() prints
 * them back at a fixed width.
 */
#include "cipvalidator.h"

#include "ipaddresstext.h"

#include <array>

namespace {

// A section that does not convert (blank, letters) counts as 0.
std::array<int, 4> sectionNumbers(const QString &text)
{
    // toInt() gives 0 when it fails, so " 12.  .3." becomes 12, 0, 3, 0.
    std::array<int, 4> numbers{};
    for (int i = 0; i < 4; ++i)
        numbers[size_t(i)] = text.section(QLatin1Char('.'), i, i).toInt(nullptr, 10);
    return numbers;
}

} // namespace

CIpValidator::CIpValidator(QObject *parent)
    : QValidator(parent)
{
}

QValidator::State CIpValidator::validate(QString &text, int &) const
{
    for (const int number : sectionNumbers(text)) {
        if (number < 0 || !isOctet(unsigned(number)))
            return Invalid;
    }
    return Acceptable;
}

void CIpValidator::fixup(QString &text) const
{
    const std::array<int, 4> numbers = sectionNumbers(text);
    text = QStringLiteral("%1.%2.%3.%4")
               .arg(numbers[0], 3)
               .arg(numbers[1], 3)
               .arg(numbers[2], 3)
               .arg(numbers[3], 3);
}
