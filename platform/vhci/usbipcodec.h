#pragma once

// Byte layout of the USB/IP messages with which the driver stand-in exports
// a plugged device: the OP_* handshake (device list, import) and the URB
// messages (CMD_SUBMIT, RET_SUBMIT, CMD_UNLINK, RET_UNLINK). Big-endian
// throughout, the setup packet excepted (USB layout, copied as it is).
//
//   UsbipMessage head;
//   uint64_t rest = 0;
//   if (UsbipCodec::decodeHeader(bytes48, head) != UsbipError::None) ...close...
//   rest = UsbipCodec::trailingSize(head, true);   // then read rest bytes
//   if (UsbipCodec::decodeTrailing(restBytes, head, true) != UsbipError::None) ...close...

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>

enum class UsbipError : uint32_t {
    None = 0,
    // Fewer bytes than the message needs.
    TooShort = 1,
    // More bytes than the message takes.
    TooLong = 2,
    BadVersion = 3,
    UnknownCode = 4,
    BadDirection = 5,
    LengthOverCap = 6,
    PacketsOverCap = 7,
    // An isochronous packet outside the transfer buffer, or lengths that do not add up.
    BadIsoPacket = 8,
    CountOverCap = 9,
};

QString usbipErrorText(UsbipError error);

struct UsbipOpHeader {
    uint16_t version = 0;
    uint16_t code = 0;
    uint32_t status = 0;
};

// struct usbip_usb_device.
struct UsbipDevice {
    // At most 255 and 31 bytes: both fields end with a NUL.
    QByteArray path;
    QByteArray busid;
    uint32_t busnum = 0;
    uint32_t devnum = 0;
    // Linux USB speeds: 1 low, 2 full, 3 high, 5 super.
    uint32_t speed = 0;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint16_t bcdDevice = 0;
    uint8_t bDeviceClass = 0;
    uint8_t bDeviceSubClass = 0;
    uint8_t bDeviceProtocol = 0;
    uint8_t bConfigurationValue = 0;
    uint8_t bNumConfigurations = 0;
    uint8_t bNumInterfaces = 0;
};

struct UsbipInterface {
    uint8_t bInterfaceClass = 0;
    uint8_t bInterfaceSubClass = 0;
    uint8_t bInterfaceProtocol = 0;
};

// One device of OP_REP_DEVLIST: as many interfaces as bNumInterfaces says.
struct UsbipListedDevice {
    UsbipDevice device;
    QList<UsbipInterface> interfaces;
};

struct UsbipIsoPacket {
    // Bytes from the start of the transfer buffer.
    uint32_t offset = 0;
    uint32_t length = 0;
    uint32_t actualLength = 0;
    // 0 or a negative Linux errno.
    int32_t status = 0;
};

// One URB message: the 48-byte header, then data and packet descriptors.
struct UsbipMessage {
    uint32_t command = 0;
    uint32_t seqnum = 0;
    // busnum << 16 | devnum; 0 in replies.
    uint32_t devid = 0;
    // UsbipCodec::DirectionOut or DirectionIn.
    uint32_t direction = 0;
    // Endpoint number 0-15, without the direction bit.
    uint32_t ep = 0;

    // CMD_SUBMIT.
    uint32_t transferFlags = 0;
    uint32_t transferBufferLength = 0;
    int32_t startFrame = 0;
    // 0 (or 0xFFFFFFFF) when not isochronous.
    uint32_t numberOfPackets = 0;
    int32_t interval = 0;
    // bmRequestType, bRequest, wValue, wIndex, wLength little-endian, as on the bus.
    std::array<uint8_t, 8> setup{};

    // RET_SUBMIT and RET_UNLINK: 0 or a negative Linux errno.
    int32_t status = 0;
    uint32_t actualLength = 0;
    int32_t errorCount = 0;

    // CMD_UNLINK.
    uint32_t unlinkSeqnum = 0;

    // CMD_SUBMIT OUT: transferBufferLength bytes; RET_SUBMIT IN: actualLength
    // bytes, for an isochronous URB the packets' data back to back.
    QByteArray data;
    QList<UsbipIsoPacket> iso;
};

namespace UsbipCodec {

inline constexpr uint16_t Version = 0x0111;

inline constexpr uint16_t OpReqDevlist = 0x8005;
inline constexpr uint16_t OpRepDevlist = 0x0005;
inline constexpr uint16_t OpReqImport = 0x8003;
inline constexpr uint16_t OpRepImport = 0x0003;

// OP_REP_* status values.
inline constexpr uint32_t StatusOk = 0;
inline constexpr uint32_t StatusNotAvailable = 1;
inline constexpr uint32_t StatusDeviceBusy = 2;
inline constexpr uint32_t StatusDeviceError = 3;
inline constexpr uint32_t StatusNoDevice = 4;

inline constexpr uint32_t CmdSubmit = 1;
inline constexpr uint32_t CmdUnlink = 2;
inline constexpr uint32_t RetSubmit = 3;
inline constexpr uint32_t RetUnlink = 4;

inline constexpr uint32_t DirectionOut = 0;
inline constexpr uint32_t DirectionIn = 1;

// transfer_flags bits the stand-in looks at.
inline constexpr uint32_t UrbShortNotOk = 0x0001;
inline constexpr uint32_t UrbZeroPacket = 0x0040;

// OP header: version, code, status.
inline constexpr size_t OffOpVersion = 0; // u16
inline constexpr size_t OffOpCode = 2;    // u16
inline constexpr size_t OffOpStatus = 4;  // u32
inline constexpr size_t OpHeaderSize = 8;
inline constexpr size_t BusidSize = 32;
inline constexpr size_t ImportRequestSize = OpHeaderSize + BusidSize;
inline constexpr size_t DevlistCountSize = 4;

// usbip_usb_device.
inline constexpr size_t OffDevPath = 0;      // 256 bytes, NUL-padded
inline constexpr size_t PathSize = 256;
inline constexpr size_t OffDevBusid = 256;   // 32 bytes, NUL-padded
inline constexpr size_t OffDevBusnum = 288;  // u32
inline constexpr size_t OffDevDevnum = 292;  // u32
inline constexpr size_t OffDevSpeed = 296;   // u32
inline constexpr size_t OffDevIdVendor = 300;  // u16
inline constexpr size_t OffDevIdProduct = 302; // u16
inline constexpr size_t OffDevBcdDevice = 304; // u16
inline constexpr size_t OffDevClass = 306;     // u8, then subclass, protocol
inline constexpr size_t OffDevConfigurationValue = 309; // u8
inline constexpr size_t OffDevNumConfigurations = 310;  // u8
inline constexpr size_t OffDevNumInterfaces = 311;      // u8
inline constexpr size_t DeviceSize = 312;
// Class, subclass, protocol, one byte of padding.
inline constexpr size_t InterfaceSize = 4;

static_assert(OffDevBusid == OffDevPath + PathSize && OffDevBusnum == OffDevBusid + BusidSize, "path, busid");
static_assert(OffDevNumInterfaces + 1 == DeviceSize, "usbip_usb_device is 312 bytes");

// usbip_header_basic.
inline constexpr size_t OffCommand = 0;   // u32
inline constexpr size_t OffSeqnum = 4;    // u32
inline constexpr size_t OffDevid = 8;     // u32
inline constexpr size_t OffDirection = 12; // u32
inline constexpr size_t OffEp = 16;       // u32
// CMD_SUBMIT.
inline constexpr size_t OffTransferFlags = 20;        // u32
inline constexpr size_t OffTransferBufferLength = 24; // i32
inline constexpr size_t OffStartFrame = 28;           // i32
inline constexpr size_t OffNumberOfPackets = 32;      // i32
inline constexpr size_t OffInterval = 36;             // i32
inline constexpr size_t OffSetup = 40;                // 8 bytes
// RET_SUBMIT.
inline constexpr size_t OffStatus = 20;       // i32; RET_UNLINK too
inline constexpr size_t OffActualLength = 24; // i32
inline constexpr size_t OffRetStartFrame = 28;
inline constexpr size_t OffRetNumberOfPackets = 32;
inline constexpr size_t OffErrorCount = 36;   // i32
// CMD_UNLINK.
inline constexpr size_t OffUnlinkSeqnum = 20; // u32
inline constexpr size_t HeaderSize = 48;

// usbip_iso_packet_descriptor.
inline constexpr size_t OffIsoOffset = 0;
inline constexpr size_t OffIsoLength = 4;
inline constexpr size_t OffIsoActualLength = 8;
inline constexpr size_t OffIsoStatus = 12;
inline constexpr size_t IsoPacketSize = 16;

static_assert(OffSetup + 8 == HeaderSize, "the setup packet ends the 48-byte header");

// The largest transfer: its request record must fit the driver link's
// socket buffers; the kernel's usb-storage asks for at most 1 MiB.
inline constexpr uint32_t MaxTransferLength = 1u << 20;
// The kernel's own limit of packets in one isochronous URB.
inline constexpr uint32_t MaxIsoPackets = 1024;
// Devices in one OP_REP_DEVLIST a decoder takes.
inline constexpr uint32_t MaxListedDevices = 256;

QByteArray encodeOpHeader(uint16_t code, uint32_t status);
[[nodiscard]] UsbipError decodeOpHeader(QByteArrayView bytes, UsbipOpHeader &out);

QByteArray encodeImportRequest(const QByteArray &busid);
// bytes: the BusidSize bytes after the OP header; busid ends at its first NUL.
[[nodiscard]] UsbipError decodeImportBody(QByteArrayView bytes, QByteArray &busid);

QByteArray encodeDevice(const UsbipDevice &device);
[[nodiscard]] UsbipError decodeDevice(QByteArrayView bytes, UsbipDevice &out);

QByteArray encodeDevlistReply(const QList<UsbipListedDevice> &devices);
// A whole OP_REP_DEVLIST, header included.
[[nodiscard]] UsbipError decodeDevlistReply(QByteArrayView bytes, QList<UsbipListedDevice> &out);

// The header, and the device only when status is StatusOk.
QByteArray encodeImportReply(uint32_t status, const UsbipDevice &device);
// A whole OP_REP_IMPORT, header included.
[[nodiscard]] UsbipError decodeImportReply(QByteArrayView bytes, uint32_t &status, UsbipDevice &out);

// True for a CMD_SUBMIT or RET_SUBMIT whose packet count names packets.
bool isIsochronous(const UsbipMessage &message);

// The first HeaderSize bytes: command, direction, lengths and packet count
// checked against the caps; data and packets left empty.
[[nodiscard]] UsbipError decodeHeader(QByteArrayView bytes, UsbipMessage &out);
// Bytes behind the header of message (decoded by decodeHeader). RET_SUBMIT
// carries data only when its URB was IN, which the header does not say:
// retSubmitData tells.
uint64_t trailingSize(const UsbipMessage &message, bool retSubmitData);
// Exactly trailingSize bytes into data and iso; packets checked against the
// transfer buffer (CMD_SUBMIT) or the actual length (RET_SUBMIT).
[[nodiscard]] UsbipError decodeTrailing(QByteArrayView bytes, UsbipMessage &message, bool retSubmitData);
// A whole message: decodeHeader, then decodeTrailing on exactly the rest.
[[nodiscard]] UsbipError decodeMessage(QByteArrayView bytes, UsbipMessage &out, bool retSubmitData);
// HeaderSize bytes (the fields of message.command), then data and packets as given.
QByteArray encodeMessage(const UsbipMessage &message);

} // namespace UsbipCodec
