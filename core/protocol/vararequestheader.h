#pragma once

// The 16-byte header of one request to a device server, held in wire order,
// with its payload and its command in host order.
//
//   VARARequestHeader header = VARARequestHeader::build(CmdGetVersion, 0, QByteArray());
//   socket.write(header.bytes()); socket.write(header.payload());

#include <core/protocol/varaprotocol.h>

#include <QByteArray>

#include <array>
#include <cstdint>

class VARARequestHeader
{
public:
    // All zero; not a request until built.
    VARARequestHeader() = default;

    // Takes the next handle of the process-wide counter. flags keep their low
    // 24 bits; the payload length is the payload's size. A forwarded payload
    // may be a QByteArray::fromRawData view of the driver's request, which
    // the request keeps alive.
    static VARARequestHeader build(uint32_t command, uint32_t flags, const QByteArray &payload);

    // Handle in host order.
    uint32_t handle() const;
    // The handle field as it stands on the wire (4 bytes, big-endian): the
    // payload of an Unlink URB.
    QByteArray handleBytes() const;
    uint32_t command() const;
    // Header bytes 0-3 in host order: flags in the high 24 bits, version low.
    uint32_t firstWord() const;
    uint32_t payloadLength() const;
    const QByteArray &payload() const;
    // The 16 header bytes as sent.
    QByteArray bytes() const;
    // The same without a copy, valid while the header is.
    const uint8_t *headerData() const { return m_bytes.data(); }

    // The process-wide handle counter: lock-free, shared by all connections,
    // never 0 (after 0xFFFFFFFF comes 1).
    static uint32_t nextHandle();
    // For tests: the value the next handle takes (0 is skipped as usual).
    static void setNextHandle(uint32_t next);

private:
    std::array<uint8_t, VaraHeaderSize> m_bytes{};
    uint32_t m_command = 0;
    QByteArray m_payload;
};
