#pragma once

// Port keys travel in a 64-byte field of the device record, and the service
// refuses a longer key: this validator holds a line edit's text to 64 bytes
// of UTF-8, so 64 characters of plain ASCII still fit.
//   edit->setValidator(new PortKeyValidator(edit));
//   const QByteArray key = limitPortKey(edit->text());

#include <QByteArray>
#include <QValidator>

inline constexpr int PortKeyMaxBytes = 64;

// The key as UTF-8, cut at its first NUL and then at the last whole
// character within 64 bytes.
QByteArray limitPortKey(const QString &text);

class PortKeyValidator : public QValidator
{
    Q_OBJECT

public:
    explicit PortKeyValidator(QObject *parent = nullptr);

    State validate(QString &input, int &pos) const override;
    void fixup(QString &input) const override;
};
