/*
 * Holds port keys to their byte limit: the validator refuses longer input, and limitPortKey, which
 * fixup also uses, cuts it down.
 */
#include "portkeyvalidator.h"

QByteArray limitPortKey(const QString &text)
{
    QByteArray key = text.toUtf8();
    const qsizetype nul = key.indexOf('\0');
    if (nul >= 0)
        key.truncate(nul);
    if (key.size() <= PortKeyMaxBytes)
        return key;
    // With 63 ASCII bytes and then a two-byte character, byte 64 is a continuation byte, so end
    // steps back to 63 and the character is dropped whole.
    qsizetype end = PortKeyMaxBytes;
    // Back over continuation bytes (10xxxxxx) to the start of the cut character.
    while (end > 0 && (quint8(key.at(end)) & 0xC0) == 0x80)
        --end;
    return key.left(end);
}

PortKeyValidator::PortKeyValidator(QObject *parent)
    : QValidator(parent)
{
}

QValidator::State PortKeyValidator::validate(QString &input, int &pos) const
{
    Q_UNUSED(pos);
    return input.toUtf8().size() <= PortKeyMaxBytes ? Acceptable : Invalid;
}

void PortKeyValidator::fixup(QString &input) const
{
    input = QString::fromUtf8(limitPortKey(input));
}
