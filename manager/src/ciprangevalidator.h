#pragma once

// The same as CIpValidator for a range typed as start, " - ", end under the
// mask "000.000.000.000 - 000.000.000.000".

#include "cipvalidator.h"

#include <QValidator>

class CIpRangeValidator : public QValidator
{
public:
    explicit CIpRangeValidator(QObject *parent = nullptr);

    // Acceptable when both halves at "-" are.
    State validate(QString &text, int &position) const override;
    // Both halves fixed up and joined by " - ".
    void fixup(QString &text) const override;

private:
    CIpValidator m_address;
};
