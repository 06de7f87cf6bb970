#pragma once

// SLP version 1 service requests for the device servers' service type
// "service:x-kvxps:": the datagram layout, the predicates this system sends
// and the reader that a simulated server uses. All fields big-endian.
//
//   (void)slpSendRequest(socket, server, slpServerPredicate(server));

#include <core/net/slpheader.h>

#include <QByteArray>
#include <QByteArrayView>
#include <QHostAddress>

#include <cstddef>
#include <cstdint>

class QIODevice;
class QString;
class QUdpSocket;

// Behind the common SlpHeader.
namespace SlpRequestCodec {

inline constexpr size_t OffPreviousRespondersLength = SlpHeader::Size; // u16 BE, then that many bytes
inline constexpr size_t OffPredicateLength = 14;                      // u16 BE, when no previous responders
inline constexpr size_t OffPredicate = 16;
inline constexpr size_t HeaderSize = 16;

inline constexpr uint8_t FunctionServiceRequest = 1;

static_assert(OffPreviousRespondersLength + 2 == OffPredicateLength && OffPredicateLength + 2 == OffPredicate,
              "an empty responder list puts the predicate at byte 16");
static_assert(HeaderSize == OffPredicate, "the predicate follows the 16-byte header");

} // namespace SlpRequestCodec

// The service-agent port that every request goes to.
inline constexpr quint16 SlpPort = 427;

// Appends the request datagram for the predicate to out.
void slpBuildRequest(QByteArray &out, const QByteArray &predicate);

// Sends the request to the destination's SLP port; what writeDatagram returns
// (-1 on failure).
[[nodiscard]] qint64 slpSendRequest(QUdpSocket *socket, const QHostAddress &destination, const QByteArray &predicate);

// Writes the request to an open device, typically a UDP socket connected to a
// server's SLP port. Callers never act on a lost request, so nothing is returned.
void slpWriteRequest(QIODevice *device, const QByteArray &predicate);

// An address as predicates and URLs carry it: Qt's text form without a
// "%scope" suffix, since the peer cannot use our interface names.
QByteArray slpAddressText(const QHostAddress &address);

// The predicate that asks one server: "x-kvx-ipv6 == [A]" for IPv6 (the
// address without its scope), "x-kvx-ip == A" for anything else.
QByteArray slpServerPredicate(const QHostAddress &server);

// The discovery predicate of a socket bound to localAddress: IPv4 names the
// local address plus one (modulo 2^32), IPv6 the local address itself.
QByteArray slpDiscoveryPredicate(const QHostAddress &localAddress);

// Asks the server called name to take the new IPv4 configuration.
QByteArray slpSetIpPredicate(const QString &name, const QHostAddress &address, const QHostAddress &netmask,
                             const QHostAddress &gateway);

// Reads a service request as a server does; false for anything else and for
// a length that runs past the datagram (predicate left unchanged then).
[[nodiscard]] bool slpReadRequest(QByteArrayView datagram, QByteArray &predicate);
