#pragma once

// Validator of a TCP port field: decimal digits only, 0 to the top given at
// construction. It never answers Intermediate, so a keystroke that would
// make the text invalid is refused.
//   edit->setValidator(new CPortValidator(0, 65535, dialog));

#include <QIntValidator>

class CPortValidator : public QIntValidator
{
    Q_OBJECT

public:
    CPortValidator(int bottom, int top, QObject *parent = nullptr);
    ~CPortValidator() override = default;

    // Empty is Acceptable. Anything but 0-9 is Invalid, though Qt's number
    // parsing would take " 5" and "+5".
    State validate(QString &input, int &pos) const override;
    // Not a number becomes "0", a number above the top the top.
    void fixup(QString &input) const override;
};
