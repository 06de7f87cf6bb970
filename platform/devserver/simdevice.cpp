/*
 * Answers questions about a simulated USB device from its stored raw descriptors. The device
 * fields are decoded anew on each call, and vendor, product and class all go through that
 * decoding. Strings are turned into USB string descriptors on request. Endpoint lookups walk the
 * configurations in order and take the first match. The methods are const and cache nothing, so a
 * changed descriptor shows in the next call.
 */
#include "simdevice.h"

#include <core/protocol/varaconfigurationtree.h>
#include <core/records/usbdescriptorwalk.h>
#include <core/util/bytes.h>

namespace {

// The USB layout of the device descriptor: little-endian, 18 bytes.
constexpr size_t DeviceDescriptorSize = 18;

namespace Tree = VaraConfigurationTree;

constexpr uint8_t TypeConfiguration = UsbDescriptorWalk::TypeConfiguration;
constexpr uint8_t TypeString = 3;
constexpr uint8_t ClassHub = 9;
// USB endpoint type (bmAttributes & 3).
constexpr uint8_t EndpointInterrupt = 3;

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

// Goes by the device descriptor alone; a hub class given only in an interface descriptor does not
// count.
bool SimDevice::isHub() const
{
    return deviceClass() == ClassHub;
}

UsbDeviceDescriptor SimDevice::descriptorFields() const
{
    // Works on a copy cut or zero-filled to 18 bytes, so each offset below is valid. A stored
    // descriptor of only 10 bytes still gives its idVendor, at offset 8, while idProduct and what
    // follows read as 0.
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
    // Index 0 is not a text in USB but the list of supported languages; here it holds one, so the
    // descriptor is 2 + 2 bytes.
    if (index == 0) {
        bytes.resize(4);
        putU8(bytes.data(), 0, 4);
        putU8(bytes.data(), 1, TypeString);
        putU16Le(bytes.data(), 2, LanguageId);
        return bytes;
    }
    // An unknown index gives nullopt, while a stored empty text gives a valid descriptor of two
    // bytes.
    const auto it = strings.constFind(index);
    if (it == strings.constEnd())
        return std::nullopt;
    // 126 units make 2 + 252 = 254 bytes, which still fits the length byte written below; 127
    // would need 256. "abc" gives 8 bytes.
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
    // index is the position in the list, not the configuration value inside the descriptor, which
    // hasConfigurationValue looks at.
    if (index < 0 || index >= configurations.size())
        return std::nullopt;
    return configurations.at(index);
}

// address includes the direction bit, so 0x81 and 0x01 are different endpoints. If several
// alternate settings or configurations declare the address, the first one decides type and packet
// size.
std::optional<SimEndpoint> SimDevice::endpoint(uint8_t address) const
{
    std::optional<SimEndpoint> endpoint;
    for (const QByteArray &config : configurations) {
        (void)walkUsbDescriptors(config, UsbDescriptorWalk::HeaderSize, [&](const UsbDescriptor &found) {
            const auto *p = reinterpret_cast<const uint8_t *>(found.bytes.data());
            // The length test comes first, so the fields are read only from a descriptor long
            // enough to hold them.
            if (found.type == UsbDescriptorWalk::TypeEndpoint && found.length >= Tree::EndpointSize
                && p[Tree::EndpointOffAddress] == address) {
                SimEndpoint ep;
                ep.address = address;
                ep.transferType = p[Tree::EndpointOffAttributes] & Tree::TransferTypeMask;
                // The low 11 bits are the packet size; the bits above count extra transactions at
                // high speed. 0x1400 gives 0x400, 1024 bytes.
                ep.maxPacketSize = getU16Le(p, Tree::EndpointOffMaxPacketSizeLe) & 0x7FF;
                endpoint = ep;
                return UsbDescriptorWalk::Stop;
            }
            return size_t(found.length);
        });
        // Stop ends only the walk through this configuration; the outer loop needs its own exit,
        // or a later configuration could replace the match.
        if (endpoint)
            break;
    }
    return endpoint;
}

std::optional<uint8_t> SimDevice::interruptInEndpoint(int interfaceNumber) const
{
    std::optional<uint8_t> endpoint;
    for (const QByteArray &config : configurations) {
        // An endpoint descriptor does not name its interface; it belongs to the interface
        // descriptor before it, which current remembers. Starting each configuration at -1 keeps
        // the last interface of the previous one from claiming endpoints here.
        int current = -1;
        (void)walkUsbDescriptors(config, UsbDescriptorWalk::HeaderSize, [&](const UsbDescriptor &found) {
            const auto *p = reinterpret_cast<const uint8_t *>(found.bytes.data());
            if (found.type == UsbDescriptorWalk::TypeInterface && found.length >= Tree::InterfaceSize) {
                // Alternate settings repeat the interface number, so an endpoint found in any of
                // them counts.
                current = p[Tree::InterfaceOffNumber];
            } else if (found.type == UsbDescriptorWalk::TypeEndpoint && found.length >= Tree::EndpointSize
                       && current == interfaceNumber && (p[Tree::EndpointOffAddress] & 0x80)
                       && (p[Tree::EndpointOffAttributes] & Tree::TransferTypeMask) == EndpointInterrupt) {
                endpoint = p[Tree::EndpointOffAddress];
                return UsbDescriptorWalk::Stop;
            }
            return size_t(found.length);
        });
        if (endpoint)
            break;
    }
    return endpoint;
}

bool SimDevice::hasConfigurationValue(uint8_t value) const
{
    // In USB, selecting configuration 0 puts the device back into the unconfigured state, so 0 is
    // accepted without a descriptor.
    if (value == 0)
        return true;
    for (const QByteArray &config : configurations) {
        // The size test guards the reads at offsets 1 and 5, the type and the configuration value.
        // The casts matter where char is signed: a value of 0x80 or more would otherwise compare
        // as negative and not match.
        if (config.size() >= 9 && uint8_t(config.at(1)) == TypeConfiguration && uint8_t(config.at(5)) == value)
            return true;
    }
    return false;
}
