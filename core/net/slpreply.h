#pragma once

// SLP version 1 service replies of the device servers: the datagram layout,
// the reader that turns one into a server address and its KvxDeviceInfo, and
// the writer that the simulated server answers with. All fields big-endian.
// Only the first URL entry counts; it reads
// "service:x-kvxps://ADDRESS;name=value;name=value", IPv6 in brackets.
//
//   QHostAddress address;
//   KvxDeviceInfo info;
//   if (parseSlpReply(datagram, sender, address, info)) ...

#include <core/net/kvxdeviceinfo.h>
#include <core/net/slpheader.h>

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPair>

#include <cstddef>
#include <cstdint>

class QString;

// Behind the common SlpHeader.
namespace SlpReplyCodec {

inline constexpr size_t OffErrorCode = SlpHeader::Size; // u16 BE, 0 = no error
inline constexpr size_t OffUrlCount = 14;               // u16 BE
inline constexpr size_t OffUrlLifetime = 16;            // u16 BE, seconds, first entry
inline constexpr size_t OffUrlLength = 18;              // u16 BE, first entry
inline constexpr size_t OffUrl = 20;
inline constexpr size_t HeaderSize = 20;                // up to the first URL's text
inline constexpr size_t MaxUrlLength = 0xFFFF - HeaderSize; // the whole datagram's length is 16 bits

inline constexpr uint8_t FunctionServiceReply = 2;

static_assert(OffUrlLength + 2 == OffUrl && OffUrl == HeaderSize, "the first URL starts at byte 20");

} // namespace SlpReplyCodec

using SlpAttribute = QPair<QByteArray, QByteArray>;

// The value of the named attribute: the first occurrence of its UTF-8 name
// in bytes 0 .. endOffset - 1 (no check of word boundaries), the first "="
// after it, then up to the next ";" or endOffset, trimmed. Empty when the name
// or the "=" is missing. Nothing at or past endOffset is read.
QByteArray slpAttributeValue(const QByteArray &datagram, int endOffset, const QString &name);

// True for a service reply without error whose first URL is a device
// server's and names a valid address; then address (a link-local or
// site-local IPv6 address with the sender's scope) and all of info are set.
// False leaves both partly written. Every length is checked against the
// datagram first.
[[nodiscard]] bool parseSlpReply(const QByteArray &datagram, const QHostAddress &sender, QHostAddress &address,
                                 KvxDeviceInfo &info);

// "service:x-kvxps://ADDRESS;" and the attributes as name=value joined by ";".
QByteArray slpServiceUrl(const QHostAddress &address, const QList<SlpAttribute> &attributes);

// A reply with one URL entry; empty when the URL is longer than MaxUrlLength.
QByteArray slpBuildReply(const QByteArray &url);
