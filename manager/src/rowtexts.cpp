/*
 * Formats codes, sizes, rates, durations and names for display. The functions keep no data between
 * calls, and each builds its result from its arguments or from constants alone. Unit words go
 * through the "QObject" translation context, while the hexadecimal forms and the d/h/m patterns
 * are the same in every language. The device checks at the end look for a marker in the printer
 * port text that the caller passes in.
 */
#include "rowtexts.h"

#include "usbiddatabase.h"

#include <QCoreApplication>
#include <QRegularExpression>

namespace {

QString hexText(uint value, int digits, bool parentheses)
{
    // The width pads with zeros and doesn't cut: 10 with two digits gives "0a".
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

QString angleBracketsEscaped(QString text)
{
    // Neither replacement contains an angle bracket, so the second pass can't touch what the first
    // one wrote.
    text.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    text.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    return text;
}

QString cleanedDeviceString(const QString &text)
{
    // Starts at U+0001 because the cut at the first NUL has already dealt with U+0000. Matches are
    // removed without a blank in their place, so "A", tab, "B" becomes "AB".
    static const QRegularExpression controlCharacters(QStringLiteral("[\\x{0001}-\\x{001f}]"));
    const qsizetype nul = text.indexOf(QChar(u'\0'));
    QString cleaned = nul >= 0 ? text.left(nul) : text;
    cleaned.remove(controlCharacters);
    return cleaned;
}

QString byteSizeText(quint64 bytes)
{
    constexpr quint64 KByte = 1024;
    constexpr quint64 MByte = 1024 * 1024;
    // The limits are inclusive: 1024 stays in bytes, 1025 becomes "1 KByte", and 1048576 is still
    // "1024 KByte".
    if (bytes <= KByte)
        return QCoreApplication::translate("QObject", "%1 Bytes").arg(bytes);
    if (bytes <= MByte)
        return QCoreApplication::translate("QObject", "%1 KByte").arg(double(bytes) / double(KByte), 0, 'f', 0);
    return QCoreApplication::translate("QObject", "%1 MByte").arg(double(bytes) / double(MByte), 0, 'f', 1);
}

QString rateText(int bytesPerSecond)
{
    return QCoreApplication::translate("QObject", "%1 KByte/s").arg(double(bytesPerSecond) / 1024.0, 0, 'f', 2);
}

QString durationText(qint32 seconds)
{
    if (seconds <= 0)
        return QString();
    // Minutes within the current hour: 3661 s leaves 61 s, so 1, padded to "01" for the hour and
    // day forms.
    const qint32 minutes = (seconds % 3600) / 60;
    const QString paddedMinutes = QStringLiteral("%1").arg(minutes, 2, 10, QLatin1Char('0'));
    if (seconds >= 86400)
        return QStringLiteral("%1d %2h:%3m").arg(seconds / 86400).arg((seconds / 3600) % 24).arg(paddedMinutes);
    if (seconds >= 3600)
        return QStringLiteral("%1h:%2m").arg(seconds / 3600).arg(paddedMinutes);
    // Below one hour this is the whole minute count; left-over seconds are dropped, so 119 gives
    // "1 minutes".
    if (seconds >= 60)
        return QString::number(minutes) + QLatin1Char(' ') + QCoreApplication::translate("QObject", "minutes");
    return QString::number(seconds) + QLatin1Char(' ') + QCoreApplication::translate("QObject", "seconds");
}

QString pluginModeText(quint8 mode)
{
    return mode == 1 ? QCoreApplication::translate("QObject", "Printer only")
                     : QCoreApplication::translate("QObject", "All functions");
}

QString macAddressText(const QString &serverName)
{
    constexpr qsizetype NameDigits = 6;
    // A shorter name has no three octets to give; a made-up address would be
    // taken for the server's.
    if (serverName.size() < NameDigits)
        return QString();
    // For a name ending in "A1B2C3" the part behind the prefix becomes "a1:b2:c3".
    const QString digits = serverName.right(NameDigits).toLower();
    return QLatin1String(MakerMacPrefix) + digits.mid(0, 2) + QLatin1Char(':') + digits.mid(2, 2) + QLatin1Char(':')
        + digits.mid(4, 2);
}

QString cachedPrinterText()
{
    return QString();
}

QString cachedPrinterPortText()
{
    return QString();
}

QString deviceOnServerText()
{
    return QString();
}

bool isDot4Device(const QString &printerPortText)
{
    return printerPortText.contains(QLatin1String("DOT4"));
}

bool isComPortDevice(quint16 vendorId, quint16 productId, const QString &printerPortText)
{
    // With an empty port text the vendor and product pair alone decides.
    return isInDevicePairList(vendorId, productId) || printerPortText.contains(QLatin1String("COM"));
}
