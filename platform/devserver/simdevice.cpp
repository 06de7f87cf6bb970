#include "simdevice.h"

#include <core/util/bytes.h>

namespace {

// The USB layout of the device descriptor: little-endian, 18 bytes.
constexpr size_t DeviceDescriptorSize = 18;

constexpr uint8_t TypeConfiguration = 2;
constexpr uint8_t TypeString = 3;
constexpr uint8_t TypeInterface = 4;
constexpr uint8_t TypeEndpoint = 5;
constexpr uint8_t ClassHub = 9;

// bLength is one byte: a string descriptor holds at most 126 UTF-16 units.
constexpr int MaxStringUnits = (255 - 2) / 2;

} // namespace

uint16_t SimDevice::vendorId() const
{
    return descriptorFields().idVendor;
}

uint16_t SimDevice::productId() const
{
    return descriptorFields().idProduct;
}

uint8_t SimDevice::deviceClass() const
{
    return descriptorFields().bDeviceClass;
}

bool SimDevice::isHub() const
{
    return deviceClass() == ClassHub;
}

UsbDeviceDescriptor SimDevice::descriptorFields() const
{
    QByteArray bytes = deviceDescriptor.left(qsizetype(DeviceDescriptorSize));
    bytes.resize(qsizetype(DeviceDescriptorSize), '\0');
    const char *p = bytes.constData();
    UsbDeviceDescriptor d;
    d.bLength = getU8(p, 0);
    d.bDescriptorType = getU8(p, 1);
    d.bcdUSB = getU16Le(p, 2);
    d.bDeviceClass = getU8(p, 4);
    d.bDeviceSubClass = getU8(p, 5);
    d.bDeviceProtocol = getU8(p, 6);
    d.bMaxPacketSize0 = getU8(p, 7);
    d.idVendor = getU16Le(p, 8);
    d.idProduct = getU16Le(p, 10);
    d.bcdDevice = getU16Le(p, 12);
    d.iManufacturer = getU8(p, 14);
    d.iProduct = getU8(p, 15);
    d.iSerialNumber = getU8(p, 16);
    d.bNumConfigurations = getU8(p, 17);
    return d;
}

std::optional<QByteArray> SimDevice::stringDescriptor(int index) const
{
    QByteArray bytes;
    if (index == 0) {
        bytes.resize(4);
        putU8(bytes.data(), 0, 4);
        putU8(bytes.data(), 1, TypeString);
        putU16Le(bytes.data(), 2, LanguageId);
        return bytes;
    }
    const auto it = strings.constFind(index);
    if (it == strings.constEnd())
        return std::nullopt;
    const QString text = it->left(MaxStringUnits);
    bytes.resize(2 + 2 * text.size());
    putU8(bytes.data(), 0, uint8_t(bytes.size()));
    putU8(bytes.data(), 1, TypeString);
    for (qsizetype i = 0; i < text.size(); ++i)
        putU16Le(bytes.data(), size_t(2 + 2 * i), text.at(i).unicode());
    return bytes;
}

std::optional<QByteArray> SimDevice::configurationDescriptor(int index) const
{
    if (index < 0 || index >= configurations.size())
        return std::nullopt;
    return configurations.at(index);
}

std::optional<SimEndpoint> SimDevice::endpoint(uint8_t address) const
{
    for (const QByteArray &config : configurations) {
        const auto *p = reinterpret_cast<const uint8_t *>(config.constData());
        const size_t size = size_t(config.size());
        size_t pos = 0;
        while (pos + 2 <= size) {
            const uint8_t length = p[pos];
            if (length < 2 || pos + length > size)
                break;
            if (p[pos + 1] == TypeEndpoint && length >= 7 && p[pos + 2] == address) {
                SimEndpoint ep;
                ep.address = address;
                ep.transferType = p[pos + 3] & 3;
                ep.maxPacketSize = getU16Le(p, pos + 4) & 0x7FF;
                return ep;
            }
            pos += length;
        }
    }
    return std::nullopt;
}

std::optional<uint8_t> SimDevice::interruptInEndpoint(int interfaceNumber) const
{
    for (const QByteArray &config : configurations) {
        const auto *p = reinterpret_cast<const uint8_t *>(config.constData());
        const size_t size = size_t(config.size());
        size_t pos = 0;
        int current = -1;
        while (pos + 2 <= size) {
            const uint8_t length = p[pos];
            if (length < 2 || pos + length > size)
                break;
            if (p[pos + 1] == TypeInterface && length >= 9)
                current = p[pos + 2];
            else if (p[pos + 1] == TypeEndpoint && length >= 7 && current == interfaceNumber && (p[pos + 2] & 0x80)
                     && (p[pos + 3] & 3) == 3)
                return p[pos + 2];
            pos += length;
        }
    }
    return std::nullopt;
}

bool SimDevice::hasConfigurationValue(uint8_t value) const
{
    if (value == 0)
        return true;
    for (const QByteArray &config : configurations) {
        if (config.size() >= 9 && uint8_t(config.at(1)) == TypeConfiguration && uint8_t(config.at(5)) == value)
            return true;
    }
    return false;
}
