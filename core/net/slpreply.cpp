/*
 * Turns a device server's reply datagram into an address and a KvxDeviceInfo, and builds such
 * replies. Reading goes from the fixed header to the first URL, then to the address between "//"
 * and the first ";", and last to the attributes, each found by its own search of the same URL
 * copy. Writing runs the other way: slpServiceUrl makes the text and slpBuildReply puts the header
 * before it. Both sides share ServiceType and the offsets, so a change to these affects reader and
 * writer alike.
 */
#include "slpreply.h"

#include <core/net/slprequest.h>
#include <core/util/bytes.h>

#include <QByteArrayView>
#include <QString>

using namespace SlpReplyCodec;

static const char ServiceType[] = "service:x-kvxps:";

// The lifetime servers announce; nobody here reads it.
static constexpr uint16_t UrlLifetimeSeconds = 10800;

QByteArray slpAttributeValue(const QByteArray &datagram, int endOffset, const QString &name)
{
    // A negative endOffset becomes 0 and one past the data becomes its size, so first() below
    // stays within the array.
    const qsizetype end = qBound(qsizetype(0), qsizetype(endOffset), datagram.size());
    const QByteArrayView bounded = QByteArrayView(datagram).first(end);
    const qsizetype at = bounded.indexOf(name.toUtf8());
    if (at < 0)
        return QByteArray();
    const qsizetype equals = bounded.indexOf('=', at);
    if (equals < 0)
        return QByteArray();
    qsizetype stop = bounded.indexOf(';', equals);
    if (stop < 0)
        stop = end;
    // For "a=12;b=3" and the name "a", equals is 1 and stop is 4, which slices out the two bytes
    // "12".
    return bounded.sliced(equals + 1, stop - equals - 1).trimmed().toByteArray();
}

// Decimal, as the server announces its ports; the fallback when it is no number.
static uint16_t portOr(const QByteArray &text, uint16_t fallback)
{
    bool ok = false;
    const ushort value = text.toUShort(&ok, 10);
    return ok ? value : fallback;
}

static void readAttributes(const QByteArray &url, KvxDeviceInfo &info)
{
    const int end = int(url.size());
    info.name = QString::fromUtf8(slpAttributeValue(url, end, QStringLiteral("x-kvx-name")));
    info.product = QString::fromUtf8(slpAttributeValue(url, end, QStringLiteral("x-kvx-product")));
    info.numberOfPorts = kvxModelPortCount(info.product);
    info.version = QString::fromUtf8(slpAttributeValue(url, end, QStringLiteral("x-kvx-ver")));
    // Base from the prefix: servers write both "6" and "0x6".
    info.swId = slpAttributeValue(url, end, QStringLiteral("x-kvx-swid")).toUShort(nullptr, 0);

    // A missing attribute gives fewer than two parts and takes the else branch; "9300," has two
    // and gives 9300 and, for the empty one, 9443.
    const QList<QByteArray> ports = slpAttributeValue(url, end, QStringLiteral("x-kvx-up")).split(',');
    if (ports.size() >= 2) {
        info.port = portOr(ports.at(0), 9200);
        info.sslPort = portOr(ports.at(1), 9443);
    } else {
        // Not announced: the caller learns the ports some other way.
        info.port = 0;
        info.sslPort = 0;
    }

    // "0126:Demo": four hex digits, then the project text after a ":".
    const QByteArray project = slpAttributeValue(url, end, QStringLiteral("x-kvx-project"));
    info.projectText.clear();
    if (project.size() > 3) {
        // The example's "0126" is 294 in base 16; text that is not hex gives 0.
        info.project = project.first(4).toUShort(nullptr, 16);
        if (project.size() > 5 && project.at(4) == ':')
            info.projectText = QString::fromUtf8(project.sliced(5));
    } else {
        info.project = 0;
    }
}

bool parseSlpReply(const QByteArray &datagram, const QHostAddress &sender, QHostAddress &address,
                   KvxDeviceInfo &info)
{
    const uint64_t size = uint64_t(datagram.size());
    if (size < HeaderSize)
        return false;
    const auto *p = reinterpret_cast<const uint8_t *>(datagram.constData());
    const uint64_t urlLength = getU16Be(p, OffUrlLength);
    // The 64-bit sum of 20 and at most 65535 cannot wrap; bytes after the first URL are allowed
    // and ignored.
    if (size < HeaderSize + urlLength)
        return false;
    if (!SlpHeader::isFunction(p, FunctionServiceReply) || getU16Be(p, OffErrorCode) != 0
        || getU16Be(p, OffUrlCount) == 0)
        return false;

    // Later searches see this URL alone, so nothing from a following entry can be taken for an
    // attribute.
    const QByteArray url = datagram.sliced(qsizetype(OffUrl), qsizetype(urlLength));
    if (!url.startsWith(ServiceType))
        return false;

    const qsizetype slashes = url.indexOf("//");
    const qsizetype semicolon = url.indexOf(';');
    if (slashes < 0 || semicolon < 0)
        return false;
    qsizetype begin = slashes + 2;
    qsizetype end = semicolon;
    const qsizetype open = url.indexOf('[', begin);
    // Brackets count only before the first ";", so a pair inside an attribute value is ignored.
    // With "[::1];" after the "//" at 16, begin moves from 18 to 19 and end from 23 to 22, leaving
    // "::1".
    if (open >= 0) {
        const qsizetype close = url.indexOf(']', open);
        if (close >= 0 && close < semicolon) {
            begin = open + 1;
            end = close;
        }
    }
    // Also catches an empty address and a ";" that stands before the "//".
    if (begin >= end)
        return false;

    address = QHostAddress(QString::fromUtf8(url.sliced(begin, end - begin)).trimmed());
    if (address.isNull())
        return false;
    // The server cannot know our interface: a scoped address is reachable
    // through the interface its reply came in on.
    if (address.protocol() == QAbstractSocket::IPv6Protocol && (address.isLinkLocal() || address.isSiteLocal()))
        address.setScopeId(sender.scopeId());

    readAttributes(url, info);
    return true;
}

QByteArray slpServiceUrl(const QHostAddress &address, const QList<SlpAttribute> &attributes)
{
    QByteArray url(ServiceType);
    url += "//";
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        url += "[" + slpAddressText(address) + "]";
    else
        url += slpAddressText(address);
    // Written even without attributes, because parseSlpReply rejects a URL that has no ";".
    url += ';';
    for (qsizetype i = 0; i < attributes.size(); ++i) {
        if (i > 0)
            url += ';';
        url += attributes.at(i).first + '=' + attributes.at(i).second;
    }
    return url;
}

QByteArray slpBuildReply(const QByteArray &url)
{
    const uint64_t urlLength = uint64_t(url.size());
    if (urlLength > MaxUrlLength)
        return QByteArray();
    QByteArray reply(qsizetype(HeaderSize), '\0');
    auto *p = reinterpret_cast<uint8_t *>(reply.data());
    SlpHeader::encodeInto(p, FunctionServiceReply, uint16_t(HeaderSize + urlLength));
    putU16Be(p, OffUrlCount, 1);
    putU16Be(p, OffUrlLifetime, UrlLifetimeSeconds);
    putU16Be(p, OffUrlLength, uint16_t(urlLength));
    // Appending may move the data and leave p dangling, so the header is complete before this.
    reply += url;
    return reply;
}
