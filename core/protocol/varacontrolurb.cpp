/*
 * Builds GET_DESCRIPTOR control requests and encodes them as URB records. getDescriptor fills in
 * the request and both length fields, and the two specific factories start from its result and
 * overwrite wValue. A caller may then set wIndex before toRecord or serialize copies the fields
 * into a VaraUrbRecord, adjusts the lengths and passes it to VaraUrbCodec::encode.
 */
#include "varacontrolurb.h"

#include <core/protocol/varaurbcodec.h>
#include <core/util/check.h>
#include <core/util/logcategories.h>

#include <algorithm>
#include <limits>

namespace {
constexpr uint8_t RequestTypeDeviceToHost = 0x80;
constexpr uint8_t RequestGetDescriptor = 6;
constexpr uint8_t DescriptorTypeConfiguration = 2;
constexpr uint8_t DescriptorTypeString = 3;
}

VARAControlUrb VARAControlUrb::getDescriptor(uint8_t addr, uint8_t busno, uint16_t length)
{
    VARAControlUrb urb;
    urb.m_addr = addr;
    urb.m_busno = busno;
    urb.m_bmRequestType = RequestTypeDeviceToHost;
    urb.m_bRequest = RequestGetDescriptor;
    urb.m_wValue = 0;
    urb.m_wIndex = 0;
    urb.m_wLength = length;
    urb.m_maxLength = length;
    return urb;
}

VARAControlUrb VARAControlUrb::getConfigurationDescriptor(uint8_t addr, uint8_t busno, uint8_t index,
                                                          uint16_t length)
{
    VARAControlUrb urb = getDescriptor(addr, busno, length);
    // The descriptor type goes in the high byte and the index in the low byte: index 1 gives
    // 0x0201.
    urb.m_wValue = uint16_t((DescriptorTypeConfiguration << 8) | index);
    return urb;
}

VARAControlUrb VARAControlUrb::getStringDescriptor(uint8_t addr, uint8_t busno, uint8_t index, uint16_t length)
{
    VARAControlUrb urb = getDescriptor(addr, busno, length);
    // String index 2 gives 0x0302. wIndex stays 0 until setIndex puts a language id there.
    urb.m_wValue = uint16_t((DescriptorTypeString << 8) | index);
    urb.m_wIndex = 0;
    return urb;
}

void VARAControlUrb::setIndex(uint16_t wIndex)
{
    m_wIndex = wIndex;
}

QByteArray VARAControlUrb::serialize(QByteArrayView outData) const
{
    VaraUrbRecord record;
    record.addr = m_addr;
    record.busno = m_busno;
    record.endpoint = m_endpoint;
    record.transferType = m_transferType;
    record.maxLength = m_maxLength;
    record.length = m_length;
    record.bmRequestType = m_bmRequestType;
    record.bRequest = m_bRequest;
    record.wValue = m_wValue;
    record.wIndex = m_wIndex;
    record.wLength = m_wLength;
    if (m_bmRequestType & RequestTypeDeviceToHost)
        record.maxLength = std::max<uint32_t>(record.maxLength, m_wLength);
    if (!outData.isEmpty()) {
        // The session's control transfers carry a few bytes at most.
        const bool fits = quint64(outData.size()) <= std::numeric_limits<uint32_t>::max() - VaraUrbCodec::SetupSize;
        RYX_CHECK(fits, lcProtocol, (void)0, "OUT data of %lld bytes does not fit the length field; left out",
                  static_cast<long long>(outData.size()));
        // Data that does not fit leaves length and data as they were, so the record is still
        // encoded, without OUT data.
        if (fits) {
            // The length field counts the setup packet as well: 4 bytes of OUT data give 12.
            record.length = uint32_t(VaraUrbCodec::SetupSize + size_t(outData.size()));
            record.data = outData.toByteArray();
        }
    }
    return VaraUrbCodec::encode(record);
}

QByteArray VARAControlUrb::toRecord() const
{
    return serialize();
}
