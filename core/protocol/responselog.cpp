/*
 * Writes the answer to a request into the protocol log as readable text. logResponse takes a
 * bounded view of the reply buffer, looks up the request's command in a table and lets the row
 * choose the title, the body layout and whether a plain success is left out. URB answers go
 * deeper: the request's own URB record tells the transfer type, and the answer to a GET_DESCRIPTOR
 * is taken apart field by field. Nothing here changes the request, and lengths found in the answer
 * or in a descriptor are held to the bytes present before they are used.
 */
#include "responselog.h"

#include <core/protocol/varaconfigurationtree.h>
#include <core/protocol/varadevicedescriptorcodec.h>
#include <core/protocol/varadevicelistcodec.h>
#include <core/protocol/varaprotocol.h>
#include <core/protocol/vararequest.h>
#include <core/protocol/varaurbcodec.h>
#include <core/protocol/varaversioncodec.h>
#include <core/records/usbdescriptorwalk.h>
#include <core/records/varageturb.h>
#include <core/records/varaseturb.h>
#include <core/util/bytes.h>
#include <core/util/protocollog.h>

#include <QByteArrayView>
#include <QtEndian>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

// Ordinary answers are shown by their start; descriptors up to the longest
// one a device can send.
constexpr size_t ShortDumpLimit = 32;
constexpr size_t DescriptorDumpLimit = 255;

namespace Tree = VaraConfigurationTree;

// Request and descriptor type numbers as the USB standard and its HID class assign them; they are
// compared with raw bytes of the URB record and of the answer.
constexpr uint8_t RequestGetDescriptor = 6;
constexpr uint8_t DescriptorDevice = 1;
constexpr uint8_t DescriptorConfiguration = UsbDescriptorWalk::TypeConfiguration;
constexpr uint8_t DescriptorString = 3;
constexpr uint8_t DescriptorInterface = UsbDescriptorWalk::TypeInterface;
constexpr uint8_t DescriptorEndpoint = UsbDescriptorWalk::TypeEndpoint;
constexpr uint8_t DescriptorHid = 33;
constexpr uint8_t DescriptorHidReport = 34;
constexpr uint8_t DescriptorHidPhysical = 35;
// Windows hosts ask for their OS descriptor at this string index.
constexpr uint8_t MicrosoftOsStringIndex = 238;

// The walk shows a descriptor of one byte too, by the fields its type has.
constexpr size_t MinimumShownLength = 1;

// Spaces before the labels. Some headings and endpoint lines spell out their indent in the format
// string, so a change here must be made there too.
constexpr int DeviceIndent = 12;
constexpr int WalkIndent = 18;

// The layout that follows the title. StatusErrorPair prints plain numbers and only for an answered
// request, Named adds the names of the codes, and NamedHexdump also shows the start of the
// payload.
enum class Body { Version, DeviceList, StatusErrorPair, Named, NamedHexdump, Urb, Heartbeat };

// One known command. The title is printed as it stands, so it carries its own line end.
struct CommandRow {
    uint32_t command;
    const char *title;
    Body body;
    // Left out at level 0 when the answer has status 0 and error 0: these
    // come by the thousand in normal work.
    bool quiet;
};

// Searched from the top by command number; a command without a row is logged as unknown. The
// heartbeat row needs no title and its quiet flag has no effect, because logResponse hands
// heartbeats over before it looks at either.
const CommandRow CommandRows[] = {
    {CmdGetVersion, "Get Version Resp\n", Body::Version, true},
    {CmdGetDeviceDescriptorList, "Get Device Descriptor List Resp\n", Body::DeviceList, true},
    {CmdClaimDeviceObsolete, "CmdClaimDeviceObsolete Resp \n", Body::StatusErrorPair, false},
    {CmdReleaseDevice, "Release Device Resp \n", Body::NamedHexdump, false},
    {CmdTestClaimDevice, "Test Claim Device Resp \n", Body::NamedHexdump, true},
    {CmdSubmitUrb, "Submit URB Resp \n", Body::Urb, true},
    {CmdUnlinkUrb, "Unlink URB Rqst \n", Body::NamedHexdump, true},
    {CmdReturnUrb, "Return URB Rqst \n", Body::NamedHexdump, true},
    {CmdAbortPipe, "Abort Pipe Rqst \n", Body::NamedHexdump, true},
    {CmdResetPipe, "Reset Pipe Rqst \n", Body::NamedHexdump, true},
    {CmdHeartbeat, "", Body::Heartbeat, false},
    {CmdDeviceRemoved, "Device Removed Resp \n", Body::NamedHexdump, false},
    {CmdGetPortId, "Get Port ID Resp\n", Body::NamedHexdump, true},
    {CmdOwnerOusted, "Owner Ousted Resp \n", Body::NamedHexdump, false},
    {CmdClaimDevice, "CmdClaimDevice Resp\n", Body::StatusErrorPair, false},
    {CmdSetConfiguration, "SetConfiguration Resp \n", Body::Named, false},
    {CmdGetPortTags, "GetPortTags Resp \n", Body::Named, false},
    {CmdClaimDevice2, "CmdClaimDevice2 Resp\n", Body::StatusErrorPair, false},
    {CmdTestClaimDevice2, "Test Claim Device2 Resp \n", Body::NamedHexdump, true},
    // The newer list differs only in its 22-byte entries.
    {CmdGetDeviceDescriptorList2, "Get Device Descriptor List Resp\n", Body::DeviceList, true},
};

// The pointer leads into the static table and stays valid; null means an unknown command, which
// the caller must expect.
const CommandRow *findRow(uint32_t command)
{
    for (const CommandRow &row : CommandRows) {
        if (row.command == command)
            return &row;
    }
    return nullptr;
}

// The answer as the reply buffer holds it. payload is the data length held
// to the bytes really behind the head, so a bad length cannot over-read.
struct Reply {
    // The other fields are filled from the buffer whatever this says, so a printer that needs a
    // real answer has to test it.
    bool answered = false;
    int32_t status = 0;
    int32_t error = 0;
    // The length as the answer states it, which may be more than payload holds.
    uint32_t dataLength = 0;
    QByteArrayView payload;
};

// The payload is a view into the request's reply buffer, not a copy: the Reply must not outlive
// that buffer or be used after it changes.
Reply readReply(const VARARequest &request)
{
    const QByteArrayView buffer(request.replyBuffer);
    Reply reply;
    reply.answered = request.state == VaraRequestAnswered;
    reply.status = VaraSetUrb::status(buffer);
    reply.error = VaraSetUrb::error(buffer);
    reply.dataLength = VaraSetUrb::dataLength(buffer);
    // With a stated length of 100 and 40 bytes behind the head, payload gets 40 bytes while
    // dataLength stays 100.
    const size_t present = std::min<size_t>(reply.dataLength, VaraSetUrb::payloadCapacity(buffer));
    if (present > 0)
        reply.payload = buffer.sliced(qsizetype(VaraSetUrb::OffPayload), qsizetype(present));
    return reply;
}

// Field reads that give 0 beyond the bytes: URB records from the driver are
// not checked before they are forwarded.
uint8_t byteAt(QByteArrayView bytes, size_t offset)
{
    return offset < size_t(bytes.size()) ? getU8(bytes.data(), offset) : 0;
}

uint16_t u16BeAt(QByteArrayView bytes, size_t offset)
{
    // Both bytes must be inside: in an 8-byte record offset 6 is read, while offset 7 gives 0 and
    // not half a value.
    return offset + 2 <= size_t(bytes.size()) ? getU16Be(bytes.data(), offset) : 0;
}

uint16_t u16LeAt(QByteArrayView bytes, size_t offset)
{
    return offset + 2 <= size_t(bytes.size()) ? getU16Le(bytes.data(), offset) : 0;
}

uint32_t u32BeAt(QByteArrayView bytes, size_t offset)
{
    return offset + 4 <= size_t(bytes.size()) ? getU32Be(bytes.data(), offset) : 0;
}

void dumpPayload(QByteArrayView payload, size_t limit)
{
    // The limit is applied before the cast, so a large payload size cannot overflow the int.
    logHexdump(payload.data(), int(std::min<size_t>(size_t(payload.size()), limit)));
}

// One labelled line of a descriptor: the label padded to 20 characters.
void decimalLine(int indent, const char *label, int value)
{
    // The star takes the indent as the width of an empty string, which prints that many spaces. A
    // label longer than 20 characters is not cut; it pushes the colon to the right.
    logPrintf(false, "%*s%-20s: %d\n", indent, "", label, value);
}

void hexLine(int indent, const char *label, unsigned value)
{
    logPrintf(false, "%*s%-20s: 0x%x\n", indent, "", label, value);
}

// For 16-bit codes, padded to four digits: 0x200 appears as 0x0200, where hexLine would print
// 0x200.
void hex4Line(int indent, const char *label, unsigned value)
{
    logPrintf(false, "%*s%-20s: 0x%04x\n", indent, "", label, value);
}

// Expects the 16-bit fields as plain numbers, already in the right byte order. Device list entries
// come straight from their decoder; a descriptor read from the device has to pass through
// busDeviceDescriptor first.
void logDeviceDescriptor(const UsbDeviceDescriptor &descriptor)
{
    decimalLine(DeviceIndent, "bLength", descriptor.bLength);
    decimalLine(DeviceIndent, "bDescriptorType", descriptor.bDescriptorType);
    hex4Line(DeviceIndent, "bcdUSB", descriptor.bcdUSB);
    hexLine(DeviceIndent, "bDeviceClass", descriptor.bDeviceClass);
    hexLine(DeviceIndent, "bDeviceSubClass", descriptor.bDeviceSubClass);
    hexLine(DeviceIndent, "bMaxPacketSize0", descriptor.bMaxPacketSize0);
    hex4Line(DeviceIndent, "idVendor", descriptor.idVendor);
    hex4Line(DeviceIndent, "idProduct", descriptor.idProduct);
    hex4Line(DeviceIndent, "bcdDevice", descriptor.bcdDevice);
    // Twice, where bDeviceProtocol might be looked for: the block keeps the
    // layout that readers of these logs know.
    hex4Line(DeviceIndent, "bcdUSB", descriptor.bcdUSB);
    hexLine(DeviceIndent, "iManufacturer", descriptor.iManufacturer);
    hexLine(DeviceIndent, "iProduct", descriptor.iProduct);
    hexLine(DeviceIndent, "iSerialNumber", descriptor.iSerialNumber);
    hexLine(DeviceIndent, "bNumConfigurations", descriptor.bNumConfigurations);
    logPrintf(false, "\n");
}

// A device descriptor read from the device itself: unlike the device lists'
// copies its 16-bit fields are little-endian, as on the bus.
UsbDeviceDescriptor busDeviceDescriptor(QByteArrayView bytes)
{
    UsbDeviceDescriptor descriptor;
    // The decoder gets a bare pointer and no length, so the caller must have checked the size;
    // logDescriptor does so before the call.
    VaraDeviceDescriptorCodec::decodeFrom(bytes.data(), descriptor);
    // The decoder reads these fields as big-endian. The bus bytes 00 02 of a USB 2.0 device thus
    // come out as 0x0002, and the swap makes them 0x0200.
    descriptor.bcdUSB = qbswap(descriptor.bcdUSB);
    descriptor.idVendor = qbswap(descriptor.idVendor);
    descriptor.idProduct = qbswap(descriptor.idProduct);
    descriptor.bcdDevice = qbswap(descriptor.bcdDevice);
    return descriptor;
}

// The bytes a descriptor of this type must have for its printer to show real fields: logInterface
// reads up to offset 8 and logEndpoint up to offset 6. Other types need only the header, since
// just their type and length are printed.
size_t fixedSize(uint8_t descriptorType)
{
    switch (descriptorType) {
    case DescriptorConfiguration: return Tree::ConfigurationSize;
    case DescriptorInterface: return Tree::InterfaceSize;
    case DescriptorEndpoint: return Tree::EndpointSize;
    default: return UsbDescriptorWalk::HeaderSize;
    }
}

// MaxPower is printed as the raw byte and not in milliamperes: on USB 2.0 a value of 50 stands for
// 100 mA.
void logConfiguration(QByteArrayView d)
{
    decimalLine(WalkIndent, "bLength", byteAt(d, 0));
    decimalLine(WalkIndent, "bDescriptorType", byteAt(d, 1));
    decimalLine(WalkIndent, "wTotalLength", u16LeAt(d, 2));
    decimalLine(WalkIndent, "bNumInterfaces", byteAt(d, 4));
    decimalLine(WalkIndent, "bConfigurationValue", byteAt(d, 5));
    decimalLine(WalkIndent, "iConfiguration", byteAt(d, 6));
    hexLine(WalkIndent, "bmAttributes", byteAt(d, 7));
    decimalLine(WalkIndent, "MaxPower", byteAt(d, 8));
}

// The number in the heading is bInterfaceNumber, so the alternate settings of one interface share
// a heading and differ in the bAlternateSetting line.
void logInterface(QByteArrayView d)
{
    logPrintf(false, "\n");
    logPrintf(false, "                  Interface Descriptor %d\n\n", byteAt(d, 2));
    decimalLine(WalkIndent, "bLength", byteAt(d, 0));
    decimalLine(WalkIndent, "bDescriptorType", byteAt(d, 1));
    decimalLine(WalkIndent, "bInterfaceNumber", byteAt(d, 2));
    decimalLine(WalkIndent, "bAlternateSetting", byteAt(d, 3));
    decimalLine(WalkIndent, "bNumEndpoints", byteAt(d, 4));
    hexLine(WalkIndent, "bInterfaceClass", byteAt(d, 5));
    hexLine(WalkIndent, "bInterfaceSubClass", byteAt(d, 6));
    decimalLine(WalkIndent, "bInterfaceProtocol", byteAt(d, 7));
    decimalLine(WalkIndent, "iInterface", byteAt(d, 8));
}

void logEndpoint(QByteArrayView d)
{
    // Ordered by the low two bits of bmAttributes, the transfer type. The mask at the lookup keeps
    // the index within the four entries: 0x0d gives 1, ISO. Each text also ends the line it is
    // printed on.
    static const char *const kinds[] = {"Ctrl\n", "ISO\n", "Bulk\n", "Int\n"};
    const uint8_t address = byteAt(d, 2);
    const uint8_t attributes = byteAt(d, 3);
    logPrintf(false, "\n");
    logPrintf(false, "                  Endpoint Descriptor adr:%d (0x%x)\n\n", address, address);
    decimalLine(WalkIndent, "bLength", byteAt(d, 0));
    decimalLine(WalkIndent, "bDescriptorType", byteAt(d, 1));
    // The direction is the top bit of the address: 0x81 prints IN, 0x02 prints OUT.
    logPrintf(false, "                  bEndpointAddress    : 0x%x (%d)%s", address, address,
              (address & VaraUrbCodec::EndpointIn) ? " IN\n" : " OUT\n");
    logPrintf(false, "                  bmAttributes        : 0x%x (%d) %s", attributes, attributes,
              kinds[attributes & 0x03]);
    decimalLine(WalkIndent, "wMaxPacketSize", u16LeAt(d, 4));
    hexLine(WalkIndent, "bInterval", byteAt(d, 6));
}

// Prints a configuration answer descriptor by descriptor. The walker hands each one to the lambda,
// whose return value is the number of bytes to step on, or Stop to end the walk.
void logConfigurationWalk(QByteArrayView data)
{
    decimalLine(WalkIndent, "dataLength", int(data.size()));
    // Only a zero length ends the dump, since it would never move on; a
    // descriptor cut off by the end of the answer is not shown by halves.
    (void)walkUsbDescriptors(data, MinimumShownLength, [](const UsbDescriptor &found) -> size_t {
        // The larger of the stated and the fixed size. An interface descriptor that states 4 bytes
        // is still shown by its full nine when they are there, but the walk then moves on by 4.
        const size_t needed = std::max<size_t>(found.length, fixedSize(found.type));
        // With 5 bytes left, a descriptor that states 9 ends the walk here.
        if (needed > size_t(found.rest.size()))
            return UsbDescriptorWalk::Stop;
        const QByteArrayView descriptor = found.rest.first(qsizetype(needed));
        switch (found.type) {
        case DescriptorConfiguration:
            logConfiguration(descriptor);
            break;
        case DescriptorInterface:
            logInterface(descriptor);
            break;
        case DescriptorEndpoint:
            logEndpoint(descriptor);
            break;
        default:
            logPrintf(false, "\n");
            logPrintf(false, "                  Unknown descriptor type: %d, length:%d\n\n", found.type,
                      found.length);
            break;
        }
        // A configuration is stepped over by its 9 bytes, whatever its bLength
        // says: the dump keeps the layout that readers of these logs know.
        return found.type == DescriptorConfiguration ? Tree::ConfigurationSize : found.length;
    });
    // The raw bytes follow however the walk ended, so a part it did not show can still be found
    // here, within the limit.
    dumpPayload(data, DescriptorDumpLimit);
}

// The answer of a GET_DESCRIPTOR; wValue names the descriptor type (high
// byte) and index (low byte).
void logDescriptor(uint16_t wValue, const Reply &reply)
{
    // A wValue of 0x0302 asks for type 3, a string, at index 2.
    const uint8_t type = uint8_t(wValue >> 8);
    const uint8_t index = uint8_t(wValue & 0xff);
    switch (type) {
    case DescriptorDevice:
        logPrintf(false, "            Device Descriptor\n");
        // Only a whole descriptor is taken apart. A host that first asks for just the first 8
        // bytes, as is common during enumeration, gets the heading alone.
        if (size_t(reply.payload.size()) == VaraDeviceDescriptorCodec::Size)
            logDeviceDescriptor(busDeviceDescriptor(reply.payload));
        break;
    case DescriptorConfiguration:
        logPrintf(false, "            Configuration Descriptor\n");
        // Hosts often read the nine fixed bytes first to learn wTotalLength. Such an answer passes
        // this test, and the walk then shows the configuration block by itself.
        if (size_t(reply.payload.size()) >= Tree::ConfigurationSize)
            logConfigurationWalk(reply.payload);
        break;
    case DescriptorString:
        logPrintf(false, "            String Descriptor - idx: %d ", index);
        // Ends the heading line begun above, in both cases.
        logPrintf(false, "%s", index == MicrosoftOsStringIndex ? " (Microsoft OS Descriptor)\n" : "\n");
        if (!reply.payload.isEmpty())
            dumpPayload(reply.payload, DescriptorDumpLimit);
        break;
    case DescriptorHid:
    case DescriptorHidReport:
    case DescriptorHidPhysical:
        logPrintf(false, "%s",
                  type == DescriptorHid          ? "            HID Descriptor\n"
                  : type == DescriptorHidReport ? "            HID Report Descriptor\n"
                                                : "            HID Physical Descriptor\n");
        // A report descriptor can be longer than the limit; then only its first 255 bytes are
        // shown.
        dumpPayload(reply.payload, DescriptorDumpLimit);
        break;
    default:
        logPrintf(false, "            Get Unknown Descriptor (%d)\n", type);
        break;
    }
}

// The URB record is the request's payload: for a forwarded request the
// driver's record, for a session-internal one the session's own.
void logUrb(const VARARequest &request, const Reply &reply)
{
    using namespace VaraUrbCodec;
    const QByteArrayView urb(request.header.payload());
    const uint8_t endpoint = byteAt(urb, OffEndpoint);
    const uint8_t transferType = byteAt(urb, OffTransferType);
    const uint32_t maxLength = u32BeAt(urb, OffMaxLengthBe);
    const uint32_t length = u32BeAt(urb, OffLengthBe);
    logPrintf(false, "    addr       : %d\n", byteAt(urb, OffAddr));
    logPrintf(false, "    busno      : %d\n", byteAt(urb, OffBusno));
    logPrintf(false, "    ep         : %d\n", endpoint);
    logPrintf(false, "    type       : %d\n", transferType);
    // Lengths are unsigned in the record but printed as int, so a value above 0x7fffffff appears
    // negative.
    logPrintf(false, "    maxLength  : %d\n", int(maxLength));
    logPrintf(false, "    length     : %d\n", int(length));
    logPrintf(false, "    status     : 0x%04x (%d)\n", unsigned(reply.status), reply.status);
    logPrintf(false, "    error      : 0x%04x (%d)\n", unsigned(reply.error), reply.error);
    // The length the answer states, not the number of bytes present; a dump below may therefore be
    // shorter.
    logPrintf(false, "    data length: %d\n", int(reply.dataLength));

    // Decides the direction for interrupt and bulk transfers only; a control transfer takes it
    // from bmRequestType.
    const bool in = (endpoint & EndpointIn) != 0;
    switch (transferType) {
    // Returns before the dump at the end, so isochronous data is never shown.
    case TransferIsochronous:
        logPrintf(false, "    Isochronous Transfer\n");
        return;
    case TransferInterrupt:
    case TransferBulk:
        logPrintf(false, "%s", transferType == TransferInterrupt ? "    Interrupt Transfer " : "    Bulk Transfer ");
        // Shows the length that matters for the direction: the room offered for IN, the bytes sent
        // for OUT.
        if (in)
            logPrintf(false, "IN\n        maxLength: %d\n", int(maxLength));
        else
            logPrintf(false, "OUT\n        length: %d\n", int(length));
        break;
    case TransferControl: {
        const uint8_t requestType = byteAt(urb, OffBmRequestType);
        const uint8_t bRequest = byteAt(urb, OffBRequest);
        // The setup fields are big-endian in this record, unlike the setup packet on the bus.
        const uint16_t wValue = u16BeAt(urb, OffWValueBe);
        logPrintf(false, "    Control Transfer\n");
        logPrintf(false, "        bmRequestType: 0x%x%s", requestType,
                  (requestType & EndpointIn) ? " IN \n" : " OUT \n");
        logPrintf(false, "        bRequest     : 0x%x\n", bRequest);
        logPrintf(false, "        wValue       : 0x%x\n", wValue);
        logPrintf(false, "        wIndex       : %d\n", u16BeAt(urb, OffWIndexBe));
        logPrintf(false, "        wLength      : %d\n", u16BeAt(urb, OffWLengthBe));
        // logDescriptor does its own dumping with a higher limit; returning here avoids a second,
        // shorter dump of the same bytes.
        if (bRequest == RequestGetDescriptor) {
            logDescriptor(wValue, reply);
            return;
        }
        break;
    }
    default:
        logPrintf(false, "Unknown Transfer Type: %d\n\n", transferType);
        return;
    }
    // Reached by interrupt and bulk transfers and by control requests other than GET_DESCRIPTOR.
    dumpPayload(reply.payload, ShortDumpLimit);
}

// Prints nothing without an answer, only the two codes for a failed one, and the devices when both
// codes are zero and the list decodes.
void logDeviceList(const VARARequest &request, const Reply &reply)
{
    if (!reply.answered)
        return;
    logPrintf(false, "    status     : 0x%04x (%d)\n", unsigned(reply.status), reply.status);
    logPrintf(false, "    error      : 0x%04x (%d)\n\n", unsigned(reply.error), reply.error);
    if (reply.status != 0 || reply.error != 0)
        return;
    // Only entries wholly inside the answer are decoded, whatever its count says.
    VaraDeviceList list;
    // The command goes along because the two list commands share this printer but differ in their
    // entry layout.
    if (VaraDeviceListCodec::decode(reply.payload, request.header.command(), list) != ResultSuccess)
        return;
    logPrintf(false, "    no. : %d, length: %d", list.count, list.length);
    for (const VaraDeviceListEntry &entry : list.entries)
        logDeviceDescriptor(entry.descriptor);
}

// Shows a version only for a full success. In any other case the entry has no body, and the title
// and handle written by logResponse stand alone.
void logVersion(const Reply &reply)
{
    VaraVersion version;
    // The stated length must match exactly, and the decoder then judges the bytes really present,
    // which may be fewer.
    if (!reply.answered || reply.status != 0 || reply.error != 0
        || reply.dataLength != VaraVersionCodec::Size
        || VaraVersionCodec::decode(reply.payload, version) != ResultSuccess)
        return;
    // The constants are right because the test above lets only status 0 and error 0 through.
    logPrintf(false, "    status        :  0x%04x (%d)\n", 0u, 0);
    logPrintf(false, "    error         :  0x%04x (%d)\n\n", 0u, 0);
    logPrintf(false, "    Server Version: %d.%d.%d\n\n", version.major, version.minor, version.patch);
}

// Gives each code in hex and in decimal, so that a negative one can be recognised: -1 appears as
// 0xffffffff (-1).
void logStatusErrorPair(const Reply &reply)
{
    if (!reply.answered)
        return;
    logPrintf(false, "    status     : 0x%04x (%d)\n    error      : 0x%04x (%d)\n", unsigned(reply.status),
              reply.status, unsigned(reply.error), reply.error);
}

// Does not look at answered: the lines are written with whatever codes the reply buffer gave.
// errorName gets the status as well, so the error is named from the pair.
void logNamedStatusError(const Reply &reply)
{
    logPrintf(false, "    status: 0x%x (%d) - %s\n", unsigned(reply.status), reply.status,
              statusName(reply.status));
    logPrintf(false, "    error:  0x%x (%d) - %s\n", unsigned(reply.error), reply.error,
              errorName(reply.status, reply.error));
}

// Written at every level: a missing heartbeat answer is what explains a
// session that was given up.
void logHeartbeat(const VARARequest &request, const Reply &reply)
{
    if (!reply.answered) {
        logPrintf(true, "heartbeat response: error in response packet hdl: 0x%x\n\n", request.handle);
        return;
    }
    // The format strings below print the first 19 characters of the time text, then the
    // milliseconds, then the four characters from offset 20. In the ctime layout these are date
    // and time, and the year, so the milliseconds land between them.
    const LogTimeParts time = logTimeParts();
    // Both lengths are tested: one is what the answer states, the other what is present. A head
    // that states 4 with only 2 bytes behind it takes the short line below, and getU32Be never
    // reads past the view.
    if (reply.status == 0 && reply.error == 0 && reply.dataLength == 4 && reply.payload.size() == 4) {
        logPrintf(false,
                  "%.19s.%hu %.4s <- CmdHeartbeat Resp: hdl:0x%x stat:0x%x err:0x%x ackhbCnt:0x%x\n\n",
                  time.classic, time.milliseconds, time.classic + 20, request.handle, 0u, 0u,
                  getU32Be(reply.payload.data(), 0));
        return;
    }
    logPrintf(false, "%.19s.%hu %.4s <- CmdHeartbeat Resp: hdl:0x%x stat:0x%x err:0x%x\n\n", time.classic,
              time.milliseconds, time.classic + 20, request.handle, unsigned(reply.status),
              unsigned(reply.error));
}

} // namespace

// Entry point: writes one log entry for the request's answer. A null request or a disabled log
// writes nothing.
void logResponse(const VARARequest *request)
{
    if (!request || !logIsEnabled())
        return;
    const Reply reply = readReply(*request);
    const uint32_t command = request->header.command();
    const CommandRow *row = findRow(command);

    // Must come before the quiet test and the common heading, since a heartbeat is logged at every
    // level and writes its own time and handle.
    if (row && row->body == Body::Heartbeat) {
        logHeartbeat(*request, reply);
        return;
    }
    // Drops a plain success of a quiet command unless the log is detailed. A submitted URB with
    // status 0 and error 0 is left out, but with any other code it is written; an unknown command
    // has no row and is always written.
    if (row && row->quiet && !logIsDetailed() && reply.status == 0 && reply.error == 0)
        return;

    // A request without a driver record has no instance to show, so its entry starts directly with
    // the title, without a timestamp.
    if (!request->driverRequest.isEmpty()) {
        logTimestamp();
        // The driver names the session by its instance number here; the log
        // shows it in the dotted form.
        logPrintf(false, "<- %s    ", ipv4ToString(VaraGetUrb::instance(request->driverRequest)));
    }
    // An unknown command still gets its handle line below, but no body.
    if (row)
        logPrintf(false, "%s", row->title);
    else
        logPrintf(false, "Error: Unknown command (%d)\n\n", int(command));
    logPrintf(false, "    hdl        : 0x%x\n", request->handle);

    if (row) {
        // Has a case for each Body value and no default, so a compiler can warn about a new one.
        // Heartbeat is listed for that only; it has already returned above.
        switch (row->body) {
        case Body::Version:
            logVersion(reply);
            break;
        case Body::DeviceList:
            logDeviceList(*request, reply);
            break;
        case Body::StatusErrorPair:
            logStatusErrorPair(reply);
            break;
        case Body::Named:
            logNamedStatusError(reply);
            break;
        case Body::NamedHexdump:
            logNamedStatusError(reply);
            dumpPayload(reply.payload, ShortDumpLimit);
            break;
        case Body::Urb:
            logUrb(*request, reply);
            break;
        case Body::Heartbeat:
            break;
        }
    }
    // The blank line that separates this entry from the next.
    logPrintf(false, "\n");
}
