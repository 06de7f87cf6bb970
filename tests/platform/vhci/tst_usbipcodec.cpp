/*
 * Checks the USB/IP codec on byte arrays alone, without a socket or a device. One half covers the
 * URB messages, a 48-byte header with optional data and isochronous packet descriptors behind it;
 * the other covers the operations that list and import devices. Both pair fixed layouts and round
 * trips with a table of malformed input in which each row names the exact error due. Malformed URB
 * messages are put together field by field, since the encoder is itself under test; malformed
 * operation replies are mostly cut or patched from encoded ones.
 */
#include <platform/vhci/usbipcodec.h>

#include <core/util/bytes.h>

#include <QtTest>

#include <cerrno>

// Needed for the test tables, which carry messages and error codes in their columns.
Q_DECLARE_METATYPE(UsbipMessage)
Q_DECLARE_METATYPE(UsbipError)

namespace {

UsbipMessage submit(uint32_t direction, uint32_t ep, uint32_t length)
{
    UsbipMessage m;
    m.command = UsbipCodec::CmdSubmit;
    m.seqnum = 7;
    // The device id packs the bus into the upper 16 bits and the device number into the lower: bus
    // 1, device 2 gives 0x00010002.
    m.devid = (1u << 16) | 2u;
    m.direction = direction;
    m.ep = ep;
    m.transferBufferLength = length;
    return m;
}

QList<UsbipIsoPacket> packets(int count, uint32_t length, bool actual)
{
    QList<UsbipIsoPacket> list;
    // The packets lie back to back: three of 96 bytes start at 0, 96 and 192.
    for (int i = 0; i < count; ++i)
        list.append({uint32_t(i) * length, length, actual ? length - uint32_t(i) : 0, 0});
    return list;
}

// Writes just the named fields, big-endian, into a zeroed header, so it can hold values that no
// valid message has. Nothing follows the header; callers append data and descriptors themselves.
QByteArray header(uint32_t command, uint32_t direction = 0, uint32_t ep = 0, uint32_t length = 0,
                  uint32_t numberOfPackets = 0)
{
    QByteArray bytes(qsizetype(UsbipCodec::HeaderSize), '\0');
    putU32Be(bytes.data(), UsbipCodec::OffCommand, command);
    putU32Be(bytes.data(), UsbipCodec::OffDirection, direction);
    putU32Be(bytes.data(), UsbipCodec::OffEp, ep);
    putU32Be(bytes.data(), UsbipCodec::OffTransferBufferLength, length);
    putU32Be(bytes.data(), UsbipCodec::OffNumberOfPackets, numberOfPackets);
    return bytes;
}

// One packet descriptor of four 32-bit fields; the last, the status, stays 0.
QByteArray isoDescriptor(uint32_t offset, uint32_t length, uint32_t actual)
{
    QByteArray bytes(qsizetype(UsbipCodec::IsoPacketSize), '\0');
    putU32Be(bytes.data(), 0, offset);
    putU32Be(bytes.data(), 4, length);
    putU32Be(bytes.data(), 8, actual);
    return bytes;
}

} // namespace

class Tst_usbipcodec : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void headerLayout();
    void roundTrip_data();
    void roundTrip();
    void decodeErrors_data();
    void decodeErrors();
    void deviceLayout();
    void opMessages();
    void opErrors_data();
    void opErrors();
};

// Field offsets and byte order as a peer writes them.
void Tst_usbipcodec::headerLayout()
{
    // Ten big-endian 32-bit words and the 8 setup bytes make the 48-byte header. The sequence
    // number 01020304 has four different bytes, so a wrong byte order cannot go unnoticed.
    const QByteArray bytes = QByteArray::fromHex("00000001" "01020304" "00010002" "00000001" "00000001"
                                                 "00000201" "00000200" "00000000" "00000000" "00000008"
                                                 "8006000100001200");
    UsbipMessage m;
    QCOMPARE(UsbipCodec::decodeMessage(bytes, m, false), UsbipError::None);
    QCOMPARE(m.command, UsbipCodec::CmdSubmit);
    QCOMPARE(m.seqnum, 0x01020304u);
    QCOMPARE(m.devid, 0x00010002u);
    QCOMPARE(m.direction, UsbipCodec::DirectionIn);
    QCOMPARE(m.ep, 1u);
    QCOMPARE(m.transferFlags, 0x201u);
    QCOMPARE(m.transferBufferLength, 512u);
    QCOMPARE(m.interval, 8);
    QCOMPARE(m.setup[0], uint8_t(0x80));
    // The setup bytes are kept as they travel, in USB's little-endian order: byte 6 is the low
    // byte of the requested length, 0x12 = 18.
    QCOMPARE(m.setup[6], uint8_t(0x12));
    // The header announces 512 bytes, but for an IN URB that is room for the answer, so no data
    // follows the request.
    QVERIFY(m.data.isEmpty());
    QCOMPARE(UsbipCodec::encodeMessage(m), bytes);

    UsbipMessage reply;
    reply.command = UsbipCodec::RetSubmit;
    reply.seqnum = 9;
    // Negative errno values travel as two's complement: -32 becomes ffffffe0 below.
    reply.status = -EPIPE;
    reply.actualLength = 3;
    reply.data = "abc";
    // Device id, direction and endpoint are zero in a reply; the peer matches it by sequence
    // number alone. Eight bytes of padding stand where a request has its setup packet, and the
    // data follows them.
    QCOMPARE(UsbipCodec::encodeMessage(reply).toHex(),
             QByteArray("00000003" "00000009" "00000000" "00000000" "00000000"
                        "ffffffe0" "00000003" "00000000" "00000000" "00000000"
                        "0000000000000000" "616263"));
}

void Tst_usbipcodec::roundTrip_data()
{
    QTest::addColumn<UsbipMessage>("message");
    // A submit reply does not say in its header whether data follows, since its direction is zero.
    // The caller has to know this from the request it sent and tell the decoder.
    QTest::addColumn<bool>("retSubmitData");

    UsbipMessage control = submit(UsbipCodec::DirectionIn, 0, 18);
    control.setup = {0x80, 6, 0, 1, 0, 0, 18, 0};
    QTest::newRow("control IN") << control << false;

    UsbipMessage bulkOut = submit(UsbipCodec::DirectionOut, 2, 5);
    bulkOut.transferFlags = UsbipCodec::UrbZeroPacket;
    bulkOut.data = "hello";
    QTest::newRow("bulk OUT with data") << bulkOut << false;

    // An OUT request carries its data first and the descriptors after it: 288 bytes and then three
    // descriptors.
    UsbipMessage isoOut = submit(UsbipCodec::DirectionOut, 3, 3 * 96);
    isoOut.numberOfPackets = 3;
    isoOut.startFrame = 12;
    isoOut.data = QByteArray(3 * 96, 'x');
    isoOut.iso = packets(3, 96, false);
    QTest::newRow("iso OUT with packets") << isoOut << false;

    // In the IN direction the request holds the descriptors alone; the 384 bytes are room for the
    // answer.
    UsbipMessage isoIn = submit(UsbipCodec::DirectionIn, 2, 4 * 96);
    isoIn.numberOfPackets = 4;
    isoIn.iso = packets(4, 96, false);
    QTest::newRow("iso IN without data") << isoIn << false;

    UsbipMessage isoReply;
    isoReply.command = UsbipCodec::RetSubmit;
    isoReply.seqnum = 4;
    isoReply.numberOfPackets = 2;
    isoReply.errorCount = 1;
    // The data of an isochronous reply is packed without gaps: the second packet keeps its offset
    // of 96 but delivers 10 bytes, so 96 + 10 = 106 bytes follow, not 192.
    isoReply.iso = {{0, 96, 96, 0}, {96, 96, 10, -EXDEV}};
    isoReply.actualLength = 106;
    isoReply.data = QByteArray(106, 'd');
    QTest::newRow("iso IN reply packed") << isoReply << true;

    UsbipMessage inReply;
    inReply.command = UsbipCodec::RetSubmit;
    inReply.seqnum = 5;
    inReply.actualLength = 4;
    inReply.data = "data";
    QTest::newRow("RET_SUBMIT with IN data") << inReply << true;

    // The same header, still with an actual length of 4, but with no data behind it. Only the
    // false flag keeps the decoder from waiting for those 4 bytes.
    UsbipMessage outReply = inReply;
    outReply.data.clear();
    QTest::newRow("RET_SUBMIT of an OUT URB") << outReply << false;

    UsbipMessage unlink;
    unlink.command = UsbipCodec::CmdUnlink;
    unlink.seqnum = 10;
    unlink.devid = 0x10002;
    // An unlink has a sequence number of its own, 10, and names the URB to cancel, 8, in a
    // separate field.
    unlink.unlinkSeqnum = 8;
    QTest::newRow("CMD_UNLINK") << unlink << false;

    UsbipMessage unlinked;
    unlinked.command = UsbipCodec::RetUnlink;
    unlinked.seqnum = 10;
    unlinked.status = -ECONNRESET;
    QTest::newRow("RET_UNLINK") << unlinked << false;
}

void Tst_usbipcodec::roundTrip()
{
    QFETCH(UsbipMessage, message);
    QFETCH(bool, retSubmitData);
    const QByteArray bytes = UsbipCodec::encodeMessage(message);
    // trailingSize() must foretell exactly what the encoder appends behind the header.
    QCOMPARE(uint64_t(bytes.size()), UsbipCodec::HeaderSize + UsbipCodec::trailingSize(message, retSubmitData));
    UsbipMessage back;
    QCOMPARE(UsbipCodec::decodeMessage(bytes, back, retSubmitData), UsbipError::None);
    QCOMPARE(back.command, message.command);
    QCOMPARE(back.seqnum, message.seqnum);
    QCOMPARE(back.status, message.status);
    QCOMPARE(back.unlinkSeqnum, message.unlinkSeqnum);
    QCOMPARE(back.data, message.data);
    QCOMPARE(back.iso.size(), message.iso.size());
    // The sizes were found equal just above, so the index fits both lists.
    for (qsizetype i = 0; i < back.iso.size(); ++i) {
        QCOMPARE(back.iso.at(i).offset, message.iso.at(i).offset);
        QCOMPARE(back.iso.at(i).actualLength, message.iso.at(i).actualLength);
        QCOMPARE(back.iso.at(i).status, message.iso.at(i).status);
    }
    // Encoding the decoded message again also covers fields not compared one by one, such as the
    // flags, the setup bytes and the packet lengths.
    QCOMPARE(UsbipCodec::encodeMessage(back), bytes);
}

void Tst_usbipcodec::decodeErrors_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("retSubmitData");
    QTest::addColumn<UsbipError>("expected");

    using UsbipCodec::CmdSubmit;
    // A complete and valid message, as an IN request has nothing behind its header. The rows that
    // drop or add a byte start from it.
    const QByteArray in = header(CmdSubmit, UsbipCodec::DirectionIn, 1, 64);
    QTest::newRow("header one byte short") << in.left(47) << false << UsbipError::TooShort;
    QTest::newRow("unknown command") << header(9) << false << UsbipError::UnknownCode;
    QTest::newRow("direction 2") << header(CmdSubmit, 2, 1, 0) << false << UsbipError::BadDirection;
    // Endpoint numbers end at 15; a larger one is reported with the same error as a bad direction.
    QTest::newRow("endpoint 16") << header(CmdSubmit, 1, 16, 0) << false << UsbipError::BadDirection;
    QTest::newRow("length over cap") << header(CmdSubmit, 1, 1, UsbipCodec::MaxTransferLength + 1) << false
                                     << UsbipError::LengthOverCap;
    // As a signed number this is -1; read unsigned it is far above the cap, so the one cap check
    // covers both cases.
    QTest::newRow("negative length") << header(CmdSubmit, 1, 1, 0xFFFFFFFFu) << false << UsbipError::LengthOverCap;
    // The descriptors are missing too, yet the expected error is the cap: the count has to be
    // checked before any size is worked out from it.
    QTest::newRow("packets over cap") << header(CmdSubmit, 1, 1, 64, UsbipCodec::MaxIsoPackets + 1) << false
                                      << UsbipError::PacketsOverCap;
    QTest::newRow("OUT data one byte short") << header(CmdSubmit, 0, 2, 4) + "abc" << false << UsbipError::TooShort;
    QTest::newRow("byte beyond the message") << in + "x" << false << UsbipError::TooLong;
    // The second packet ends at 50 + 51 = 101, one byte past the buffer of 100.
    QTest::newRow("iso packet past the buffer") << header(CmdSubmit, 1, 1, 100, 2) + isoDescriptor(0, 50, 0)
                                                       + isoDescriptor(50, 51, 0)
                                                << false << UsbipError::BadIsoPacket;
    // In 32 bits, 0xFFFFFFF0 + 32 wraps round to 16 and would seem to fit into 100 bytes, so the
    // end must be computed without wrapping.
    QTest::newRow("iso offset near 4 GiB") << header(CmdSubmit, 1, 1, 100, 1) + isoDescriptor(0xFFFFFFF0u, 32, 0)
                                           << false << UsbipError::BadIsoPacket;
    // A reply that announces 8 data bytes and one packet; the two rows below complete it in
    // different wrong ways.
    QByteArray reply = header(UsbipCodec::RetSubmit);
    putU32Be(reply.data(), UsbipCodec::OffActualLength, 8);
    putU32Be(reply.data(), UsbipCodec::OffRetNumberOfPackets, 1);
    // The packet accounts for 7 of the 8 bytes that the header announces.
    QTest::newRow("iso actual lengths do not add up") << reply + QByteArray(8, 'd') + isoDescriptor(0, 8, 7) << true
                                                      << UsbipError::BadIsoPacket;
    QTest::newRow("RET_SUBMIT data missing") << reply + isoDescriptor(0, 8, 8) << true << UsbipError::TooShort;
}

void Tst_usbipcodec::decodeErrors()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, retSubmitData);
    QFETCH(UsbipError, expected);
    UsbipMessage out;
    // A mark that must survive: a failed decode leaves the caller's message unchanged.
    out.seqnum = 99;
    QCOMPARE(UsbipCodec::decodeMessage(bytes, out, retSubmitData), expected);
    QCOMPARE(out.seqnum, 99u);
    QVERIFY(!usbipErrorText(expected).isEmpty());
}

void Tst_usbipcodec::deviceLayout()
{
    UsbipDevice device;
    device.path = "/sys/devices/x";
    // Longer than its 32-byte field, so the encoder has to cut it to 31 characters and keep room
    // for the terminator.
    device.busid = QByteArray(40, 'b');
    device.busnum = 1;
    device.devnum = 3;
    device.speed = 3;
    device.idVendor = 0x3A5E;
    device.idProduct = 0x0200;
    device.bcdDevice = 0x0100;
    device.bDeviceClass = 0xFF;
    device.bConfigurationValue = 1;
    device.bNumConfigurations = 1;
    device.bNumInterfaces = 2;
    const QByteArray bytes = UsbipCodec::encodeDevice(device);
    // 256 bytes of path, 32 of bus id, three 32-bit numbers, three 16-bit ids and six single
    // bytes: 256 + 32 + 12 + 6 + 6 = 312.
    QCOMPARE(bytes.size(), qsizetype(312));
    QCOMPARE(bytes.mid(256, 32), QByteArray(31, 'b') + '\0');
    QCOMPARE(getU32Be(bytes.constData(), 288), 1u);
    QCOMPARE(getU32Be(bytes.constData(), 292), 3u);
    QCOMPARE(getU32Be(bytes.constData(), 296), 3u);
    QCOMPARE(getU16Be(bytes.constData(), 300), uint16_t(0x3A5E));
    QCOMPARE(getU16Be(bytes.constData(), 302), uint16_t(0x0200));
    QCOMPARE(uint8_t(bytes.at(306)), uint8_t(0xFF));
    // The interface count is the last of the 312 bytes.
    QCOMPARE(uint8_t(bytes.at(311)), uint8_t(2));
    UsbipDevice back;
    QCOMPARE(UsbipCodec::decodeDevice(bytes, back), UsbipError::None);
    QCOMPARE(back.path, device.path);
    QCOMPARE(back.busid, QByteArray(31, 'b'));
    QCOMPARE(back.idProduct, device.idProduct);
    QCOMPARE(UsbipCodec::decodeDevice(bytes.left(311), back), UsbipError::TooShort);
}

void Tst_usbipcodec::opMessages()
{
    const QByteArray request = UsbipCodec::encodeImportRequest("1-4");
    // The 8-byte header is version 0x0111, code 0x8003 and a zero status; the bus id field of 32
    // bytes brings the request to 40.
    QCOMPARE(request.toHex().left(16), QByteArray("0111800300000000"));
    QCOMPARE(request.size(), qsizetype(40));
    UsbipOpHeader op;
    QCOMPARE(UsbipCodec::decodeOpHeader(request, op), UsbipError::None);
    QCOMPARE(op.code, UsbipCodec::OpReqImport);
    QByteArray busid;
    // This decoder takes the body without the header, unlike the reply decoders below, which take
    // the whole message.
    QCOMPARE(UsbipCodec::decodeImportBody(QByteArrayView(request).sliced(8), busid), UsbipError::None);
    QCOMPARE(busid, QByteArray("1-4"));

    UsbipListedDevice first;
    first.device.busid = "1-1";
    first.interfaces = {{8, 6, 0x50}};
    UsbipListedDevice second;
    second.device.busid = "1-2";
    second.device.bNumInterfaces = 9; // taken from the list below, not from here
    second.interfaces = {{3, 1, 1}, {3, 1, 2}};
    const QByteArray list = UsbipCodec::encodeDevlistReply({first, second});
    // A header of 8, a count of 4, two devices of 312 and three interfaces of 4 bytes each, 648 in
    // all.
    QCOMPARE(list.size(), qsizetype(8 + 4 + 2 * 312 + 3 * 4));
    QList<UsbipListedDevice> decoded;
    QCOMPARE(UsbipCodec::decodeDevlistReply(list, decoded), UsbipError::None);
    QCOMPARE(decoded.size(), qsizetype(2));
    QCOMPARE(decoded.at(1).device.busid, QByteArray("1-2"));
    QCOMPARE(decoded.at(1).interfaces.size(), qsizetype(2));
    QCOMPARE(decoded.at(1).interfaces.at(1).bInterfaceProtocol, uint8_t(2));

    UsbipDevice device;
    device.busid = "1-1";
    device.devnum = 1;
    // Starts at a value that neither reply carries, so the status checked below must come from the
    // decoder.
    uint32_t status = 99;
    UsbipDevice back;
    QByteArray reply = UsbipCodec::encodeImportReply(UsbipCodec::StatusOk, device);
    QCOMPARE(reply.size(), qsizetype(320));
    QCOMPARE(UsbipCodec::decodeImportReply(reply, status, back), UsbipError::None);
    QCOMPARE(status, UsbipCodec::StatusOk);
    QCOMPARE(back.devnum, 1u);
    reply = UsbipCodec::encodeImportReply(UsbipCodec::StatusNoDevice, device);
    // A refusal ends after the header, even though a device was passed in.
    QCOMPARE(reply.size(), qsizetype(8));
    // A refusal is still a well-formed reply, so decoding reports no error and the status alone
    // carries the refusal.
    QCOMPARE(UsbipCodec::decodeImportReply(reply, status, back), UsbipError::None);
    QCOMPARE(status, UsbipCodec::StatusNoDevice);
}

void Tst_usbipcodec::opErrors_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<UsbipError>("expected");

    // A valid list of one device with one interface, 8 + 4 + 312 + 4 = 328 bytes, from which most
    // of the rows are made.
    const QByteArray list = UsbipCodec::encodeDevlistReply({UsbipListedDevice{{}, {{8, 6, 0x50}}}});
    QByteArray badVersion = list;
    // Version and code are big-endian, so bytes 1 and 3 are their low bytes; this turns version
    // 0x0111 into 0x0110.
    badVersion[1] = 0x10;
    QTest::newRow("bad version") << badVersion << UsbipError::BadVersion;
    QByteArray unknown = list;
    unknown[3] = 0x07;
    QTest::newRow("unknown op code") << unknown << UsbipError::UnknownCode;
    QTest::newRow("header cut") << list.left(7) << UsbipError::TooShort;
    QTest::newRow("interfaces cut") << list.chopped(1) << UsbipError::TooShort;
    QTest::newRow("byte beyond the list") << list + 'x' << UsbipError::TooLong;
    // Just the header and the count at offset 8. The cap must be checked before the size, or the
    // missing devices would be reported as TooShort.
    QByteArray many = list.left(12);
    putU32Be(many.data(), 8, 0xFFFFFFFFu);
    QTest::newRow("count over cap") << many << UsbipError::CountOverCap;
    // With a nonzero status the message has to end after the header, so 312 further bytes are too
    // many; with status 0, as in the next row, they are required.
    QTest::newRow("refusal with a device") << UsbipCodec::encodeOpHeader(UsbipCodec::OpRepImport, 1)
                                                  + QByteArray(312, '\0')
                                           << UsbipError::TooLong;
    QTest::newRow("import reply without its device") << UsbipCodec::encodeOpHeader(UsbipCodec::OpRepImport, 0)
                                                     << UsbipError::TooShort;
}

void Tst_usbipcodec::opErrors()
{
    QFETCH(QByteArray, bytes);
    QFETCH(UsbipError, expected);
    QList<UsbipListedDevice> list;
    uint32_t status = 0;
    UsbipDevice device;
    UsbipOpHeader op;
    const UsbipError headerError = UsbipCodec::decodeOpHeader(bytes, op);
    // Decodes in the order a receiver would: a header error ends it, otherwise the code picks the
    // decoder. Anything that is not a device list is treated as an import reply.
    const UsbipError error = headerError != UsbipError::None ? headerError
        : op.code == UsbipCodec::OpRepDevlist               ? UsbipCodec::decodeDevlistReply(bytes, list)
                                                            : UsbipCodec::decodeImportReply(bytes, status, device);
    QCOMPARE(error, expected);
}

QTEST_GUILESS_MAIN(Tst_usbipcodec)
#include "tst_usbipcodec.moc"
