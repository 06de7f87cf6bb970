/*
 * Converts the USB device descriptor between its 18 wire bytes and the host-order struct. Each
 * field is copied separately at its named offset, so struct padding and host byte order never
 * reach the wire. decode() and encode() take care of sizes and buffers, then leave the copying to
 * decodeFrom() and encodeInto(), which take bare pointers and check nothing. The device-list codec
 * calls those two directly for descriptors that sit inside larger entries.
 */
#include "varadevicedescriptorcodec.h"

#include <core/util/bytes.h>
#include <core/util/serviceresult.h>

namespace VaraDeviceDescriptorCodec {

ServiceResult decode(QByteArrayView bytes, UsbDeviceDescriptor &out)
{
    // Longer input is accepted: the first 18 bytes are decoded and the rest is ignored.
    if (size_t(bytes.size()) < Size)
        return ResultInvalidParameter;
    decodeFrom(bytes.data(), out);
    return ResultSuccess;
}

QByteArray encode(const UsbDeviceDescriptor &descriptor)
{
    QByteArray bytes(qsizetype(Size), '\0');
    encodeInto(descriptor, bytes.data());
    return bytes;
}

void encodeInto(const UsbDeviceDescriptor &descriptor, void *dst)
{
    putU8(dst, OffLength, descriptor.bLength);
    putU8(dst, OffDescriptorType, descriptor.bDescriptorType);
    putU16Be(dst, OffBcdUSBBe, descriptor.bcdUSB);
    putU8(dst, OffDeviceClass, descriptor.bDeviceClass);
    putU8(dst, OffDeviceSubClass, descriptor.bDeviceSubClass);
    putU8(dst, OffDeviceProtocol, descriptor.bDeviceProtocol);
    putU8(dst, OffMaxPacketSize0, descriptor.bMaxPacketSize0);
    // An idVendor of 0x1234 goes out as the bytes 12 34, the reverse of what a USB device itself
    // sends.
    putU16Be(dst, OffIdVendorBe, descriptor.idVendor);
    putU16Be(dst, OffIdProductBe, descriptor.idProduct);
    putU16Be(dst, OffBcdDeviceBe, descriptor.bcdDevice);
    putU8(dst, OffManufacturer, descriptor.iManufacturer);
    putU8(dst, OffProduct, descriptor.iProduct);
    putU8(dst, OffSerialNumber, descriptor.iSerialNumber);
    putU8(dst, OffNumConfigurations, descriptor.bNumConfigurations);
}

void decodeFrom(const void *src, UsbDeviceDescriptor &out)
{
    UsbDeviceDescriptor descriptor;
    // bLength and bDescriptorType are taken as they come; a value other than the standard one is
    // not rejected here.
    descriptor.bLength = getU8(src, OffLength);
    descriptor.bDescriptorType = getU8(src, OffDescriptorType);
    descriptor.bcdUSB = getU16Be(src, OffBcdUSBBe);
    descriptor.bDeviceClass = getU8(src, OffDeviceClass);
    descriptor.bDeviceSubClass = getU8(src, OffDeviceSubClass);
    descriptor.bDeviceProtocol = getU8(src, OffDeviceProtocol);
    descriptor.bMaxPacketSize0 = getU8(src, OffMaxPacketSize0);
    descriptor.idVendor = getU16Be(src, OffIdVendorBe);
    descriptor.idProduct = getU16Be(src, OffIdProductBe);
    descriptor.bcdDevice = getU16Be(src, OffBcdDeviceBe);
    descriptor.iManufacturer = getU8(src, OffManufacturer);
    descriptor.iProduct = getU8(src, OffProduct);
    descriptor.iSerialNumber = getU8(src, OffSerialNumber);
    descriptor.bNumConfigurations = getU8(src, OffNumConfigurations);
    out = descriptor;
}

} // namespace VaraDeviceDescriptorCodec
