/*
 * Reads text in the usb.ids layout into maps of vendors and classes and answers name lookups from
 * them. A load walks the file line by line and remembers the current vendor or class, so that
 * indented lines land below the right parent. Vendor and product lookups try the override table,
 * the device's own text, the base table and last an unknown text; class lookups use one table with
 * built-in names behind it. Loading writes to a global instance that readers get as const.
 */
#include "usbiddatabase.h"

#include "rowtexts.h"

#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

namespace {

UsbIdDatabase &globalDatabase()
{
    // Created on the first call, so it exists whichever of loading and reading comes first.
    static UsbIdDatabase database;
    return database;
}

// A word of exactly digits hexadecimal digits, either case; no sign, no "0x".
bool parseHexCode(QStringView word, int digits, uint &value)
{
    // The exact length keeps other words out, so the "C" of a class line is not taken for a
    // vendor. Each digit moves the value up by four bits: "1d6b" gives 1, 29, 470 and then 7531.
    // After a false result value may hold a partial number or be untouched, so callers read it on
    // true.
    if (word.size() != digits)
        return false;
    value = 0;
    for (const QChar c : word) {
        const char16_t u = c.unicode();
        uint digit = 0;
        if (u >= u'0' && u <= u'9')
            digit = uint(u - u'0');
        else if (u >= u'a' && u <= u'f')
            digit = uint(u - u'a') + 10;
        else if (u >= u'A' && u <= u'F')
            digit = uint(u - u'A') + 10;
        else
            return false;
        value = value * 16 + digit;
    }
    return value <= 0xFFFF;
}

// The first whitespace-separated word and the rest, both without surrounding
// white space.
void splitFirstWord(QStringView line, QStringView &first, QStringView &rest)
{
    // Both results are views into the caller's text and hold until that text changes; names to be
    // kept are copied with toString. "\t0001  Some device" splits into "0001" and "Some device".
    const QStringView trimmed = line.trimmed();
    qsizetype end = 0;
    while (end < trimmed.size() && !trimmed.at(end).isSpace())
        ++end;
    first = trimmed.left(end);
    rest = trimmed.mid(end).trimmed();
}

// "<" the translated text ">".
QString unknownText(const char *text)
{
    return QLatin1Char('<') + QCoreApplication::translate("QObject", text) + QLatin1Char('>');
}

// Steps 3 to 6 of the naming once the override table had no answer.
QString nameFromSources(const QString &deviceString, const QString *baseName, const char *unknown, bool withUnknown,
                        bool html)
{
    // A device text that is still non-empty after cleaning beats the base name. Without either,
    // the result is the unknown text or, when that is not wanted, empty. Escaping comes last so
    // that it also covers the angle brackets of the unknown text.
    QString name = cleanedDeviceString(deviceString);
    if (name.isEmpty() && baseName)
        name = *baseName;
    if (name.isEmpty() && withUnknown)
        name = unknownText(unknown);
    return html ? angleBracketsEscaped(name) : name;
}

// An indented line below the current vendor or class: with one tab a new
// product or subclass, which becomes the current one; with two a code text
// or protocol name under the current one.
template <typename Key, typename Entry>
void readIndentedLine(bool twoTabs, QStringView first, QStringView rest, int digits, std::map<Key, Entry> &entries,
                      Entry *&current, std::map<Key, QString> Entry::*texts)
{
    uint code = 0;
    if (!twoTabs) {
        // Cleared before the code is parsed: if this line is malformed, the two-tab lines below it
        // are dropped instead of landing under the previous entry.
        current = nullptr;
        if (parseHexCode(first, digits, code)) {
            Entry &entry = entries[Key(code)];
            // Replaces the whole entry, so children read earlier for the same code go too. The
            // pointer kept below stays valid, because a std::map does not move its nodes on later
            // inserts.
            entry = Entry{rest.toString(), {}};
            current = &entry;
        }
    } else if (current && parseHexCode(first, digits, code)) {
        (current->*texts)[Key(code)] = rest.toString();
    }
}

struct BuiltInClass
{
    quint8 code;
    const char *text;
};

// Fallback names for classes that the files did not name. The texts are only marked for
// translation here; classText translates them at lookup, so they follow the translator installed
// then.
constexpr BuiltInClass BuiltInClasses[] = {
    {1, QT_TRANSLATE_NOOP("QObject", "Audio")},
    {2, QT_TRANSLATE_NOOP("QObject", "Communications")},
    {3, QT_TRANSLATE_NOOP("QObject", "Human interface")},
    {5, QT_TRANSLATE_NOOP("QObject", "Physical interface")},
    {7, QT_TRANSLATE_NOOP("QObject", "Printer")},
    {8, QT_TRANSLATE_NOOP("QObject", "Storage")},
    {9, QT_TRANSLATE_NOOP("QObject", "Hub")},
    {255, QT_TRANSLATE_NOOP("QObject", "Vendor specific")},
};

} // namespace

const UsbIdDatabase &UsbIdDatabase::global()
{
    return globalDatabase();
}

int UsbIdDatabase::load(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    std::map<quint16, Vendor> &vendors =
        path.contains(QLatin1String("extra_usb.ids")) ? m_overrideVendors : m_baseVendors;

    // After a top-level line at most one of vendor and usbClass is set, and that decides where
    // indented lines go. product and subClass point to the current entry one level further down.
    Vendor *vendor = nullptr;
    Product *product = nullptr;
    UsbClass *usbClass = nullptr;
    SubClass *subClass = nullptr;
    QTextStream stream(&file);
    QString line;
    while (stream.readLineInto(&line)) {
        if (line.isEmpty())
            continue;
        QStringView first;
        QStringView rest;
        splitFirstWord(line, first, rest);
        // Tested after trimming, so an indented comment is skipped as well and leaves the current
        // parents as they are.
        if (first.startsWith(QLatin1Char('#')))
            continue;
        uint code = 0;
        const bool indented = line.at(0) == QLatin1Char('\t');
        if (!indented) {
            // A new top-level line ends the previous section; a stale child pointer would collect
            // two-tab lines that belong to no product or subclass of the new one.
            product = nullptr;
            subClass = nullptr;
            if (parseHexCode(first, 4, code)) {
                Vendor &entry = vendors[quint16(code)];
                entry = Vendor{rest.toString(), {}};
                vendor = &entry;
                usbClass = nullptr;
            } else if (first == QLatin1String("C")) {
                vendor = nullptr;
                usbClass = nullptr;
                QStringView classCode;
                QStringView className;
                splitFirstWord(rest, classCode, className);
                // "C 03  Human Interface Device" arrives here as "03" and the name, and is stored
                // under 3. With a malformed code both parents stay null, so the indented lines
                // below are ignored.
                if (parseHexCode(classCode, 2, code)) {
                    UsbClass &entry = m_classes[quint8(code)];
                    entry = UsbClass{className.toString(), {}};
                    usbClass = &entry;
                }
            } else {
                // The first section after the classes (or anything unknown):
                // the rest of the file is not for this reader.
                break;
            }
            continue;
        }
        // The size test guards at(1) against a line that holds a single tab.
        const bool twoTabs = line.size() > 1 && line.at(1) == QLatin1Char('\t');
        if (vendor)
            readIndentedLine(twoTabs, first, rest, 4, vendor->products, product, &Product::codes);
        else if (usbClass)
            readIndentedLine(twoTabs, first, rest, 2, usbClass->subClasses, subClass, &SubClass::protocols);
    }
    return 0;
}

QString UsbIdDatabase::manufacturerName(quint16 vendorId, const QString &deviceString, bool withUnknown,
                                        bool html) const
{
    // The maker's own names win as they are written, even an empty one.
    const auto override = m_overrideVendors.find(vendorId);
    if (override != m_overrideVendors.end())
        return override->second.name;
    const auto base = m_baseVendors.find(vendorId);
    return nameFromSources(deviceString, base != m_baseVendors.end() ? &base->second.name : nullptr,
                           QT_TRANSLATE_NOOP("QObject", "Unknown manufacturer"), withUnknown, html);
}

QString UsbIdDatabase::productName(quint16 vendorId, quint16 productId, const QString &deviceString,
                                   bool withUnknown, bool html) const
{
    const auto override = m_overrideVendors.find(vendorId);
    // An override vendor that does not list the product does not end the search: the device text
    // and the base table still get their turn.
    if (override != m_overrideVendors.end()) {
        const auto product = override->second.products.find(productId);
        if (product != override->second.products.end())
            return product->second.name;
    }
    const QString *baseName = nullptr;
    const auto base = m_baseVendors.find(vendorId);
    if (base != m_baseVendors.end()) {
        const auto product = base->second.products.find(productId);
        if (product != base->second.products.end())
            baseName = &product->second.name;
    }
    return nameFromSources(deviceString, baseName, QT_TRANSLATE_NOOP("QObject", "Unknown product"), withUnknown,
                           html);
}

QString UsbIdDatabase::deviceName(quint16 vendorId, quint16 productId, const QString &manufacturerString,
                                  const QString &productString) const
{
    // The blank is added only behind a manufacturer, so a missing one leaves no leading space:
    // "Acme" and no known product give "Acme <Unknown product>", no manufacturer gives just
    // "<Unknown product>".
    QString name = manufacturerName(vendorId, manufacturerString, false, false);
    if (!name.isEmpty())
        name += QLatin1Char(' ');
    return name + productName(vendorId, productId, productString, true, false);
}

QString UsbIdDatabase::classText(quint8 classCode, bool withUnknown, bool html) const
{
    // A name from the files hides the built-in one, even when it is empty. With no file loaded,
    // code 9 falls through to "Hub".
    const auto entry = m_classes.find(classCode);
    if (entry != m_classes.end())
        return entry->second.name;
    for (const BuiltInClass &builtIn : BuiltInClasses) {
        if (builtIn.code == classCode)
            return QCoreApplication::translate("QObject", builtIn.text);
    }
    if (!withUnknown)
        return QString();
    const QString unknown = unknownText(QT_TRANSLATE_NOOP("QObject", "Unknown"));
    return html ? angleBracketsEscaped(unknown) : unknown;
}

int loadUsbIds(const QString &path)
{
    // Uses the mutable accessor, since global() hands out a const reference.
    return globalDatabase().load(path);
}

bool isInDevicePairList(quint16 vendorId, quint16 productId)
{
    Q_UNUSED(vendorId);
    Q_UNUSED(productId);
    return false;
}

QString usbClassText(quint8 classCode, bool withUnknown, bool html)
{
    return UsbIdDatabase::global().classText(classCode, withUnknown, html);
}
