/*
 * Builds request headers as finished wire bytes and hands out their handles. Building encodes all
 * fields once; handle, first word and payload length are later read back from those bytes, so they
 * match what is sent, while command and payload are kept beside them. The handle counter is the
 * only state shared between headers.
 */
#include "vararequestheader.h"

#include <core/protocol/varaheadercodec.h>
#include <core/util/bytes.h>
#include <core/util/check.h>
#include <core/util/logcategories.h>

#include <atomic>
#include <limits>

namespace {
// Every connection of the process takes its handles from here; threads send
// at once, so the counter is atomic.
std::atomic<uint32_t> s_nextHandle{1};
}

VARARequestHeader VARARequestHeader::build(uint32_t command, uint32_t flags, const QByteArray &payload)
{
    VARARequestHeader header;
    header.m_command = command;
    header.m_payload = payload;
    // No caller has such payloads: driver payload lengths are u32.
    RYX_CHECK(quint64(payload.size()) <= std::numeric_limits<uint32_t>::max(), lcProtocol, header.m_payload.clear(),
              "payload of %lld bytes does not fit the length field; sent without",
              static_cast<long long>(payload.size()));
    VaraHeader fields;
    fields.flags = flags;
    fields.command = command;
    fields.handle = nextHandle();
    // Taken from the stored payload, not the argument, so that a payload cleared by the check
    // above is announced with length 0.
    fields.payloadLength = uint32_t(header.m_payload.size());
    VaraHeaderCodec::encodeInto(fields, header.m_bytes.data());
    return header;
}

uint32_t VARARequestHeader::handle() const
{
    return getU32Be(m_bytes.data(), VaraHeaderCodec::OffHandleBe);
}

QByteArray VARARequestHeader::handleBytes() const
{
    // A deep copy, so the four bytes may outlive this header.
    return QByteArray(reinterpret_cast<const char *>(m_bytes.data()) + VaraHeaderCodec::OffHandleBe, 4);
}

uint32_t VARARequestHeader::command() const
{
    return m_command;
}

uint32_t VARARequestHeader::firstWord() const
{
    return getU32Be(m_bytes.data(), VaraHeaderCodec::OffFlagsBe);
}

uint32_t VARARequestHeader::payloadLength() const
{
    return getU32Be(m_bytes.data(), VaraHeaderCodec::OffPayloadLengthBe);
}

const QByteArray &VARARequestHeader::payload() const
{
    return m_payload;
}

QByteArray VARARequestHeader::bytes() const
{
    return QByteArray(reinterpret_cast<const char *>(m_bytes.data()), qsizetype(m_bytes.size()));
}

uint32_t VARARequestHeader::nextHandle()
{
    for (;;) {
        // Relaxed order is enough because the counter guards no other data. At 0xFFFFFFFF the
        // caller gets that value and the counter wraps to 0; the next call draws 0, loops and
        // returns 1.
        const uint32_t handle = s_nextHandle.fetch_add(1, std::memory_order_relaxed);
        if (handle != 0)
            return handle;
    }
}

void VARARequestHeader::setNextHandle(uint32_t next)
{
    s_nextHandle.store(next, std::memory_order_relaxed);
}
