/*
 * Splits the typed range at the hyphen and lets the address validator judge or complete each half.
 * Text without a hyphen has an empty second half, whose sections then count as 0.
 */
#include "ciprangevalidator.h"

namespace {

QString half(const QString &text, int index)
{
    return text.section(QLatin1Char('-'), index, index).trimmed();
}

} // namespace

CIpRangeValidator::CIpRangeValidator(QObject *parent)
    : QValidator(parent)
{
}

QValidator::State CIpRangeValidator::validate(QString &text, int &position) const
{
    // The halves are copies, so validating never changes the typed text.
    QString start = half(text, 0);
    QString end = half(text, 1);
    if (m_address.validate(start, position) == Acceptable && m_address.validate(end, position) == Acceptable)
        return Acceptable;
    return Invalid;
}

void CIpRangeValidator::fixup(QString &text) const
{
    QString start = half(text, 0);
    QString end = half(text, 1);
    m_address.fixup(start);
    m_address.fixup(end);
    text = start + QStringLiteral(" - ") + end;
}
