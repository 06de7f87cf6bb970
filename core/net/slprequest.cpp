/*
 * Builds the SLP request datagrams, sends them, and reads one back as a server would. The
 * predicate functions produce the text, and slpBuildRequest puts the header before it for both
 * ways of sending: slpSendRequest names the destination itself, while slpWriteRequest relies on a
 * device that already has its peer. slpReadRequest also accepts a list of previous responders,
 * which the requests built here leave empty.
 */
#include "slprequest.h"

#include <core/util/bytes.h>
#include <core/util/check.h>
#include <core/util/logcategories.h>

#include <QIODevice>
#include <QString>
#include <QUdpSocket>

using namespace SlpRequestCodec;

static const char ServicePrefix[] = "service:x-kvxps://";

QByteArray slpAddressText(const QHostAddress &address)
{
    QString text = address.toString();
    // A scoped text such as "fe80::1%eth0" is cut to "fe80::1".
    const qsizetype percent = text.indexOf(QLatin1Char('%'));
    if (percent >= 0)
        text.truncate(percent);
    return text.toLatin1();
}

void slpBuildRequest(QByteArray &out, const QByteArray &predicate)
{
    // Both lengths keep their low 16 bits; our predicates are far shorter.
    const size_t predicateLength = size_t(predicate.size());
    // The zeros also stand for the empty responder list, which is why the predicate length can sit
    // at byte 14.
    uint8_t header[HeaderSize] = {};
    SlpHeader::encodeInto(header, FunctionServiceRequest, uint16_t(HeaderSize + predicateLength));
    putU16Be(header, OffPredicateLength, uint16_t(predicateLength));
    out.append(reinterpret_cast<const char *>(header), qsizetype(HeaderSize));
    out.append(predicate);
}

qint64 slpSendRequest(QUdpSocket *socket, const QHostAddress &destination, const QByteArray &predicate)
{
    RYX_CHECK(socket, lcNet, return -1, "no socket for an SLP request");
    QByteArray datagram;
    slpBuildRequest(datagram, predicate);
    return socket->writeDatagram(datagram, destination, SlpPort);
}

void slpWriteRequest(QIODevice *device, const QByteArray &predicate)
{
    RYX_CHECK(device, lcNet, return, "no device for an SLP request");
    QByteArray datagram;
    slpBuildRequest(datagram, predicate);
    if (device->write(datagram) != datagram.size())
        qCDebug(lcNet) << "SLP request not written:" << device->errorString();
}

QByteArray slpServerPredicate(const QHostAddress &server)
{
    QByteArray predicate(ServicePrefix);
    if (server.protocol() == QAbstractSocket::IPv6Protocol)
        predicate += "x-kvx-ipv6 == [" + slpAddressText(server) + "]/";
    else
        predicate += "x-kvx-ip == " + slpAddressText(server) + "/";
    return predicate;
}

QByteArray slpDiscoveryPredicate(const QHostAddress &localAddress)
{
    if (localAddress.protocol() == QAbstractSocket::IPv6Protocol)
        return slpServerPredicate(localAddress);
    // Unsigned arithmetic: 255.255.255.255 gives 0.0.0.0.
    return slpServerPredicate(QHostAddress(quint32(localAddress.toIPv4Address() + 1u)));
}

QByteArray slpSetIpPredicate(const QString &name, const QHostAddress &address, const QHostAddress &netmask,
                             const QHostAddress &gateway)
{
    // Servers expect exactly this spacing: a blank after the first comma only.
    return QByteArray(ServicePrefix) + "x-kvx-ip == " + slpAddressText(address) + ", x-kvx-name == " + name.toUtf8()
        + ",x-kvx-ipmask == " + slpAddressText(netmask) + ",x-kvx-ipgate == " + slpAddressText(gateway) + "/";
}

bool slpReadRequest(QByteArrayView datagram, QByteArray &predicate)
{
    const uint64_t size = uint64_t(datagram.size());
    if (size < HeaderSize)
        return false;
    const auto *p = reinterpret_cast<const uint8_t *>(datagram.data());
    if (!SlpHeader::isFunction(p, FunctionServiceRequest))
        return false;
    // The predicate length moves with the responder list: 12 + 2 + 0 gives byte 14 for an empty
    // list, while 10 list bytes give 24 and a predicate that starts at byte 26.
    const uint64_t lengthOffset = OffPreviousRespondersLength + 2 + uint64_t(getU16Be(p, OffPreviousRespondersLength));
    // The length field itself must lie within the datagram before it is read; the 64-bit sums here
    // cannot wrap.
    if (lengthOffset + 2 > size)
        return false;
    const uint64_t predicateLength = getU16Be(p, size_t(lengthOffset));
    if (lengthOffset + 2 + predicateLength > size)
        return false;
    // Assigned only after every check, and as a copy that does not depend on the datagram's
    // memory.
    predicate = datagram.sliced(qsizetype(lengthOffset + 2), qsizetype(predicateLength)).toByteArray();
    return true;
}
