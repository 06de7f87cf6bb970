/*
 * Compiles the pattern anew for each call; an empty pattern is valid and matches every text.
 */
#include "devicelistfilter.h"

#include <QRegularExpression>

bool filterMatches(const QString &pattern, const QString &text)
{
    const QRegularExpression expression(pattern, QRegularExpression::CaseInsensitiveOption);
    return expression.isValid() && expression.match(text).hasMatch();
}
