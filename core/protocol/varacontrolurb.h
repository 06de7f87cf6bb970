#pragma once

// Builder of the control URB records with which the session reads a
// device's descriptors (layout: VaraUrbCodec).
//
//   VARAControlUrb urb = VARAControlUrb::getStringDescriptor(addr, busno, 2, 255);
//   urb.setIndex(languageId);
//   const QByteArray record = urb.toRecord();

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>

class VARAControlUrb
{
public:
    // Endpoint 0, control transfer, maximum length 1024, length 8, an
    // all-zero setup packet.
    VARAControlUrb() = default;

    // GET_DESCRIPTOR: bmRequestType 0x80, bRequest 6, wValue 0, wIndex 0,
    // wLength and the maximum length length.
    static VARAControlUrb getDescriptor(uint8_t addr, uint8_t busno, uint16_t length);
    // getDescriptor for descriptor type 2 with the index in wValue.
    static VARAControlUrb getConfigurationDescriptor(uint8_t addr, uint8_t busno, uint8_t index, uint16_t length);
    // getDescriptor for descriptor type 3 with the string index in wValue.
    static VARAControlUrb getStringDescriptor(uint8_t addr, uint8_t busno, uint8_t index, uint16_t length);

    // wIndex: the language id of a string request.
    void setIndex(uint16_t wIndex);

    // The URB record, 20 bytes plus the OUT data. An IN request (bit 7 of
    // bmRequestType) asks for at least wLength bytes back; with OUT data the
    // length field is 8 plus its size. The builder itself is not changed.
    QByteArray serialize(QByteArrayView outData = {}) const;
    // serialize without data.
    QByteArray toRecord() const;

    uint8_t addr() const { return m_addr; }
    uint8_t busno() const { return m_busno; }
    uint8_t endpoint() const { return m_endpoint; }
    uint8_t transferType() const { return m_transferType; }
    uint32_t maxLength() const { return m_maxLength; }
    uint32_t length() const { return m_length; }
    uint8_t bmRequestType() const { return m_bmRequestType; }
    uint8_t bRequest() const { return m_bRequest; }
    uint16_t wValue() const { return m_wValue; }
    uint16_t wIndex() const { return m_wIndex; }
    uint16_t wLength() const { return m_wLength; }

private:
    uint8_t m_addr = 0;
    uint8_t m_busno = 0;
    uint8_t m_endpoint = 0;
    uint8_t m_transferType = 2;
    uint32_t m_maxLength = 1024;
    uint32_t m_length = 8;
    uint8_t m_bmRequestType = 0;
    uint8_t m_bRequest = 0;
    uint16_t m_wValue = 0;
    uint16_t m_wIndex = 0;
    uint16_t m_wLength = 0;
};
