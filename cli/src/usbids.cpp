/*
 * Reads a text file of USB ids into a table of vendors, each with its products, and looks names up
 * in it. Indentation drives the reader: an unindented line opens a vendor, a line with one tab
 * adds a product to it, and deeper lines are skipped. A file that cannot be opened gives an empty
 * table, so lookups then return empty names instead of failing.
 */
#include "usbids.h"

#include <QFile>
#include <QTextStream>

namespace {

// The text after leading blanks and tabs up to the next white space, and
// where it ends.
QStringView firstWord(QStringView line, qsizetype &end)
{
    qsizetype begin = 0;
    while (begin < line.size() && (line[begin] == QLatin1Char(' ') || line[begin] == QLatin1Char('\t')))
        ++begin;
    end = begin;
    while (end < line.size() && !line[end].isSpace())
        ++end;
    return line.mid(begin, end - begin);
}

int hexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

// Exactly four hex digits; toUInt would also take "0x1f" or "+fff".
bool parseId(QStringView word, uint16_t &id)
{
    // Four digits reach 0xffff at most, so the cast below loses nothing. "1f3A" runs through 1, 31
    // and 499 to 7994.
    if (word.size() != 4)
        return false;
    uint value = 0;
    for (const QChar c : word) {
        const int digit = hexDigit(c);
        if (digit < 0)
            return false;
        value = value * 16 + static_cast<uint>(digit);
    }
    id = static_cast<uint16_t>(value);
    return true;
}

} // namespace

QString usbIdsDirectory()
{
    const QByteArray overrideDirectory = qgetenv("RYX_USB_IDS_DIR");
    // A variable that is set but empty counts as unset.
    if (!overrideDirectory.isEmpty())
        return QString::fromLocal8Bit(overrideDirectory);
    return QLatin1String(UsbIdsDirectory);
}

std::unique_ptr<UsbIdTable> loadUsbIds(const QString &filePath)
{
    auto table = std::make_unique<UsbIdTable>();
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return table;

    // Debian's file is UTF-8 throughout.
    QTextStream stream(&file);
    stream.setEncoding(QStringConverter::Utf8);
    UsbIdVendor *current = nullptr;
    QString line;
    while (stream.readLineInto(&line)) {
        if (line.isEmpty())
            continue;
        qsizetype wordEnd = 0;
        // The word is a view into line, which the next read overwrites; the name is therefore
        // copied out with toString.
        const QStringView word = firstWord(line, wordEnd);
        if (word.startsWith(QLatin1Char('#')))
            continue;
        const QString rest = QStringView(line).mid(wordEnd).trimmed().toString();
        uint16_t id = 0;
        if (line[0] != QLatin1Char('\t')) {
            // The class section (and anything else that is no vendor) ends
            // the vendor list.
            if (!parseId(word, id))
                break;
            UsbIdVendor &vendor = (*table)[id];
            // A vendor id that appears again replaces the earlier entry, products included.
            vendor = UsbIdVendor{rest, {}};
            // Set anew after each insertion into the table, so the pointer is not used across one
            // that might move entries.
            current = &vendor;
            continue;
        }
        if (current == nullptr || (line.size() > 1 && line[1] == QLatin1Char('\t')))
            continue;
        // Unlike a bad vendor line, a product line without a valid id is just passed over.
        if (parseId(word, id))
            current->products.insert(id, rest);
    }
    return table;
}

QString usbVendorName(const UsbIdTable &table, uint16_t vendorId)
{
    const auto it = table.constFind(vendorId);
    return it == table.cend() ? QString() : it->name;
}

QString usbProductName(const UsbIdTable &table, uint16_t vendorId, uint16_t productId)
{
    const auto it = table.constFind(vendorId);
    if (it == table.cend())
        return QString();
    // An unknown product gives an empty string, the same answer as an unknown vendor.
    return it->products.value(productId);
}
