#pragma once

// One USB device as the simulated device server exports it: its key, port,
// descriptors in USB (little-endian) layout, strings and the canned data its
// endpoints answer with.
//
//   const SimDevice *device = table.find(addr, busno);
//   QByteArray string = device->stringDescriptor(2);

#include <core/protocol/varadevicedescriptorcodec.h>

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <cstdint>
#include <optional>

struct SimEndpoint
{
    uint8_t address = 0;        // bit 7 set: IN
    uint8_t transferType = 0;   // bmAttributes & 3: 0 control, 1 isochronous, 2 bulk, 3 interrupt
    uint16_t maxPacketSize = 0; // bytes per packet, without the high-bandwidth bits
};

struct SimDevice
{
    uint8_t addr = 0;
    uint8_t busno = 0;
    // The number clients show: 1 to 20, or n * 1000 + x behind a hub on port n.
    uint32_t port = 0;
    // In the numbering of the Linux USB device speeds: 1 low, 2 full, 3 high, 5 super.
    uint8_t speed = 2;
    QByteArray deviceDescriptor;      // 18 bytes
    QList<QByteArray> configurations; // each a whole configuration descriptor set
    QMap<int, QString> strings;       // index 1 to 127; index 0 is the language list
    QMap<uint8_t, QByteArray> interruptReports; // IN endpoint address -> report
    QMap<int, QByteArray> hidReportDescriptors; // interface number -> report descriptor
    // Answers to IN class or vendor requests, by bmRequestType << 8 | bRequest.
    QMap<uint16_t, QByteArray> classAnswers;
    // Bytes of the RAM disk behind a mass-storage device's bulk endpoints;
    // 0: the bulk endpoints echo (OUT data comes back on IN).
    uint64_t diskBytes = 0;
    // Answers for this device's URBs go out compressed.
    bool compressed = false;
    // The device's traffic must be encrypted (shown by Test Claim).
    bool encrypted = false;

    static constexpr uint16_t LanguageId = 0x0409;

    uint16_t vendorId() const;
    uint16_t productId() const;
    uint8_t deviceClass() const;
    bool isHub() const;

    // The fields of the device descriptor, for the device-list codec.
    UsbDeviceDescriptor descriptorFields() const;

    // The string descriptor of index 0 (the language list) or of a stored
    // text, cut to what bLength can say; none for an unknown index.
    std::optional<QByteArray> stringDescriptor(int index) const;

    // The configuration descriptor set of this index; none when out of range.
    std::optional<QByteArray> configurationDescriptor(int index) const;

    // The endpoint with this address in any configuration or alternate setting.
    std::optional<SimEndpoint> endpoint(uint8_t address) const;

    // The interrupt IN endpoint of this interface number; none when it has none.
    std::optional<uint8_t> interruptInEndpoint(int interfaceNumber) const;

    // True when a configuration has this bConfigurationValue (0 unconfigures).
    bool hasConfigurationValue(uint8_t value) const;
};
