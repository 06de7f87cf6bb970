#pragma once

// Validates and completes one IPv4 address typed under the input mask
// "000.000.000.000": sections that are blank while the user types count as
// 0, so only an octet above 255 is refused.
//   edit->setInputMask(QStringLiteral("000.000.000.000"));
//   edit->setValidator(new CIpValidator(edit));

#include <QValidator>

class CIpValidator : public QValidator
{
public:
    explicit CIpValidator(QObject *parent = nullptr);

    // Acceptable or Invalid, never Intermediate.
    State validate(QString &text, int &position) const override;
    // Each octet in decimal, right-aligned in three places: "  1.  2.  3.  4".
    void fixup(QString &text) const override;
};
