/*
 * Checks address texts and converts IPv4 text by hand. isOctet holds the range rule for both IPv4
 * functions, while IPv6 is left to QHostAddress's parser.
 */
#include "ipaddresstext.h"

#include <QStringList>

bool isOctet(unsigned number)
{
    return number < 256;
}

bool isValidIPv4Address(const QString &text)
{
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        // "1.2.3" fails at i = 3: the section is empty and toInt clears ok.
        const int number = text.section(QLatin1Char('.'), i, i).toInt(&ok, 10);
        if (!ok || number < 0 || !isOctet(unsigned(number)))
            return false;
    }
    return true;
}

bool isIPv6Address(const QString &text)
{
    QHostAddress address;
    return address.setAddress(text) && address.protocol() == QAbstractSocket::IPv6Protocol;
}

QHostAddress ipv4FromText(const QString &text)
{
    const QStringList sections = text.split(QLatin1Char('.'));
    if (sections.size() != 4)
        return QHostAddress();
    quint32 address = 0;
    for (const QString &section : sections) {
        const QString digits = section.trimmed();
        // Three digits at most keep number below 1000, so it cannot overflow before the range
        // check.
        if (digits.isEmpty() || digits.size() > 3)
            return QHostAddress();
        unsigned number = 0;
        for (const QChar c : digits) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return QHostAddress();
            number = number * 10 + unsigned(c.unicode() - '0');
        }
        if (!isOctet(number))
            return QHostAddress();
        address = (address << 8) | number;
    }
    return QHostAddress(address);
}
