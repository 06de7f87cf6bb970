/*
 * Turns the text of a command into fields of the run options. The first word selects an entry in
 * the command table, and that entry's grammar decides which parser reads the rest: plain words
 * with trailing numbers, address ranges, or a key and value for a setting. Numbers are mapped to
 * port, vendor and product by how many there are, so the count is checked before any is read. A
 * setting whose value is refused still parses; its value is left invalid and the reason is kept
 * beside it for the command to report.
 */
#include "commandstring.h"

#include "clicommand.h"
#include "clioptions.h"
#include "commandsession.h"

#include <core/util/serviceresult.h>
#include <core/util/settingskeys.h>

#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QStringList>

namespace {

constexpr uint32_t Number16Max = 0xffff;

using NumberFields = QList<uint16_t *>;

// The fields that a count of number words fills, the same for every
// command: a port; a vendor and a product id; or all three.
NumberFields numberFields(CLI_OPTIONS &options, qsizetype count)
{
    // The pointers lead into options, which must outlive the list. With "2" the port is 2; with
    // "0x1234 0x5678 2" the ids come first and the port last.
    switch (count) {
    case 1:
        return {&options.usbPort};
    case 2:
        return {&options.vendorId, &options.productId};
    case 3:
        return {&options.vendorId, &options.productId, &options.usbPort};
    default:
        // No numbers means no fields, and readNumbers then succeeds without reading a word.
        return {};
    }
}

bool takesNumberCount(CliCommand::Grammar grammar, qsizetype count)
{
    switch (grammar) {
    case CliCommand::Grammar::PortOrIds:
        return count >= 1 && count <= 3;
    case CliCommand::Grammar::Port:
        // Two numbers would be a vendor and product id without a port, which these commands cannot
        // do without.
        return count == 1 || count == 3;
    case CliCommand::Grammar::NoNumbers:
        return count == 0;
    case CliCommand::Grammar::FindRanges:
    case CliCommand::Grammar::Setting:
        // parseCommandString sends these two grammars to their own parsers, so no count fits them
        // here.
        break;
    }
    return false;
}

// Reads words[first...] as the number fields in order; the first failing
// number stops, the ones before it stay written.
bool readNumbers(const QStringList &words, qsizetype first, const NumberFields &fields)
{
    // The caller has already matched the word count to the fields, so the index stays within
    // words.
    qsizetype index = first;
    for (uint16_t *field : fields) {
        bool ok = false;
        const uint16_t value = parseNumber16(words.at(index++), ok);
        if (!ok)
            return false;
        *field = value;
    }
    return true;
}

bool parseIPv4(const QString &text, quint32 &value)
{
    QHostAddress address;
    if (!address.setAddress(text) || address.protocol() != QAbstractSocket::IPv4Protocol)
        return false;
    value = address.toIPv4Address();
    return true;
}

bool parseFindRanges(const QStringList &words)
{
    // Starts at 1 to skip the command word; "find" alone succeeds and adds no range.
    for (qsizetype i = 1; i < words.size(); ++i) {
        const QString word = words.at(i).trimmed();
        if (word.isEmpty())
            continue;
        quint32 first = 0;
        quint32 last = 0;
        if (word.contains(QLatin1Char('-'))) {
            const QStringList parts = word.split(QLatin1Char('-'));
            // Blanks around the dash are refused: a lone "-" splits into two empty parts, and
            // neither is an address. Equal ends are allowed, a reversed range is not.
            if (parts.size() != 2 || !parseIPv4(parts.at(0), first) || !parseIPv4(parts.at(1), last)
                || first > last)
                return false;
        } else {
            if (!parseIPv4(word, first))
                return false;
            last = first;
        }
        // Appended at once, so ranges read before a bad word remain in the list although the parse
        // fails.
        findRanges().append(FindRange(QHostAddress(first), QHostAddress(last)));
    }
    return true;
}

// The switch values the tool sends as "true" or "false". Anything else is
// left invalid with a text naming it, so that no typo reaches the settings
// as a false and the set command fails without sending.
QVariant switchSetting(const QString &value, QString &refusal)
{
    static const QStringList on = {QStringLiteral("true"), QStringLiteral("on"), QStringLiteral("yes"),
                                   QStringLiteral("1")};
    static const QStringList off = {QStringLiteral("false"), QStringLiteral("off"), QStringLiteral("no"),
                                    QStringLiteral("0")};
    // Case does not matter: "ON" and "Yes" both give the text "true". An empty value is in neither
    // list and is refused.
    const QString lower = value.toLower();
    if (on.contains(lower))
        return QStringLiteral("true");
    if (off.contains(lower))
        return QStringLiteral("false");
    refusal = QStringLiteral("\"%1\" is not a switch value: use true, on, yes, 1, false, off, no or 0.").arg(value);
    return QVariant();
}

// The pin to store for "set cert=". An empty value removes the pin; a file
// that gives no certificate leaves the value invalid, so the set command
// fails instead of removing the pin.
QVariant certificateSetting(const QString &fileName, QString &refusal)
{
    // An empty byte array still makes a valid QVariant, which is how removing the pin differs from
    // a refusal.
    if (fileName.isEmpty())
        return QByteArray();
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        refusal = QStringLiteral("%1: %2").arg(fileName, file.errorString());
        return QVariant();
    }
    // Checked here because certificateFileFingerprint returns a digest even when the file holds no
    // certificate, and that digest would be stored as a pin.
    if (QSslCertificate::fromDevice(&file, QSsl::Pem).isEmpty()) {
        refusal = QStringLiteral("%1: no PEM certificate.").arg(fileName);
        return QVariant();
    }
    const QByteArray digest = certificateFileFingerprint(fileName, &refusal);
    if (digest.isEmpty())
        return QVariant();
    // Base64 is the form that storedFingerprint decodes; 32 digest bytes become 44 characters.
    return digest.toBase64();
}

bool parseSetString(const QString &commandString, CLI_OPTIONS &options)
{
    const qsizetype blank = commandString.indexOf(QLatin1Char(' '));
    const QString rest = blank < 0 ? QString() : commandString.mid(blank + 1);
    // The first equals sign ends the key; later ones belong to the value.
    const qsizetype equals = rest.indexOf(QLatin1Char('='));
    if (equals < 0)
        return false;

    const QString key = rest.left(equals).trimmed().toLower();
    const QString after = rest.mid(equals + 1);
    QString value;
    QString remainder;
    // Quotes let a value hold blanks: 'a b' closes at index 4, so three characters are taken.
    // Without a closing quote the value runs to the end and nothing is left for a server.
    if (after.startsWith(QLatin1Char('\''))) {
        const qsizetype close = after.indexOf(QLatin1Char('\''), 1);
        value = close < 0 ? after.mid(1) : after.mid(1, close - 1);
        remainder = close < 0 ? QString() : after.mid(close + 1);
    } else if (after.startsWith(QLatin1Char(' '))) {
        remainder = after;
    } else {
        const qsizetype end = after.indexOf(QLatin1Char(' '));
        value = end < 0 ? after : after.left(end);
        remainder = end < 0 ? QString() : after.mid(end + 1);
    }
    if (key.isEmpty())
        return false;

    const QStringList further = remainder.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // The 3 stands for the command word, the key and the value, so n is the word count with a
    // quoted value as one word.
    const qsizetype n = 3 + further.size();

    if (n == 3 && key == QLatin1String("certverification")) {
        options.settingName =
            QLatin1String(SettingsKeys::options) + QLatin1Char('/') + QLatin1String(SettingsKeys::certVerification);
        // A refused value still returns true here and below, so that the command can show the
        // refusal text instead of a usage error.
        options.settingValue = switchSetting(value, options.settingRefusal);
        options.systemScope = true;
        return true;
    }
    if (n == 4 && key == QLatin1String("cert")) {
        options.settingName = QLatin1String(SettingsKeys::certSha256);
        options.server = further.at(0);
        options.settingValue = certificateSetting(value, options.settingRefusal);
        options.systemScope = true;
        return true;
    }
    // Five words are a server and a port, seven a server, both ids and a port. Six would give ids
    // without a port.
    if (n != 5 && n != 7)
        return false;

    if (key == QLatin1String("autoconnect")) {
        options.settingName = QLatin1String(SettingsKeys::autoConnect);
        options.settingValue = switchSetting(value, options.settingRefusal);
        options.systemScope = true;
    } else if (key == QLatin1String("userportkey")) {
        // The same setting name as for "portkey"; the scope alone separates a user's key from the
        // system-wide one. loadStoredPortKeys looks at the user's first.
        options.settingName = QLatin1String(SettingsKeys::usbPortKey);
        options.settingValue = value;
        options.systemScope = false;
    } else if (key == QLatin1String("portkey") || key == QLatin1String("autoconnectportkey")) {
        options.settingName = QLatin1String(SettingsKeys::usbPortKey);
        options.settingValue = value;
        options.systemScope = true;
    } else {
        return false;
    }

    options.server = further.at(0);
    return readNumbers(further, 1, numberFields(options, further.size() - 1));
}

// The command word, its server when it needs one, then the numbers its
// grammar takes.
bool parseWords(const CliCommand &command, const QStringList &words, CLI_OPTIONS &options)
{
    const qsizetype first = command.needsServer ? 2 : 1;
    // Negative when the server is missing: "activate" alone gives 1 - 2 = -1, which no grammar
    // takes, so words.at(1) is not reached.
    const qsizetype count = words.size() - first;
    if (!takesNumberCount(command.grammar, count))
        return false;
    if (command.needsServer)
        options.server = words.at(1);
    return readNumbers(words, first, numberFields(options, count));
}

} // namespace

// Signs, blanks and a bare "0x" are refused, and a leading zero does not mean octal: "010" is 10,
// "0x10" is 16.
uint16_t parseNumber16(const QString &word, bool &ok)
{
    ok = false;
    const bool hex = word.size() >= 2 && word.at(0) == QLatin1Char('0')
        && (word.at(1) == QLatin1Char('x') || word.at(1) == QLatin1Char('X'));
    const qsizetype first = hex ? 2 : 0;
    const uint32_t base = hex ? 16 : 10;
    if (word.size() <= first)
        return 0;

    uint32_t value = 0;
    for (qsizetype i = first; i < word.size(); ++i) {
        const char16_t c = word.at(i).unicode();
        uint32_t digit = 0;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (hex && c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (hex && c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        else
            return 0;
        // The previous value is at most 65535, so the largest step is 65535 * 16 + 15, well inside
        // 32 bits. "65536" reaches 6553, then 65536, and is refused.
        value = value * base + digit;
        // Checked per digit, so a long word cannot overflow the sum.
        if (value > Number16Max)
            return 0;
    }
    ok = true;
    return uint16_t(value);
}

bool parseCommandString(const QString &commandString, CLI_OPTIONS &options)
{
    const QString firstWord = commandString.section(QLatin1Char(' '), 0, 0);
    if (firstWord.isEmpty())
        return false;

    // Written before the lookup, so an unknown command leaves its lower-case name in the options.
    // The table is searched in lower case, so "Activate" and "activate" are the same.
    options.command = firstWord.toLower();
    const CliCommand *command = CliCommand::find(options.command);
    if (command == nullptr)
        return false;
    switch (command->grammar) {
    case CliCommand::Grammar::Setting:
        // Its value may hold blanks inside quotes: it reads the string itself.
        return parseSetString(commandString, options);
    case CliCommand::Grammar::FindRanges:
        return parseFindRanges(commandString.split(QLatin1Char(' '), Qt::SkipEmptyParts));
    case CliCommand::Grammar::PortOrIds:
    case CliCommand::Grammar::Port:
    case CliCommand::Grammar::NoNumbers:
        break;
    }
    return parseWords(*command, commandString.split(QLatin1Char(' '), Qt::SkipEmptyParts), options);
}
