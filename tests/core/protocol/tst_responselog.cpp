/*
 * Checks the text that logResponse writes to the protocol log for answered, failed, unanswered and
 * damaged replies. A table row supplies a command, a log level and reply bytes; replyBuffer and
 * makeRequest turn these into a request, start points the log at the row's temporary directory,
 * and the text read back is compared with the expected text. The log settings are shared by the
 * whole process, so init and cleanup switch logging off around each run. Logging must be started
 * before logResponse is called, and the file must be read before the next init replaces the
 * directory.
 */
#include <core/protocol/responselog.h>

#include <core/protocol/varaprotocol.h>
#include <core/protocol/vararequest.h>
#include <core/protocol/vararequestheader.h>
#include <core/records/varageturb.h>
#include <core/records/varaseturb.h>
#include <core/util/bytes.h>
#include <core/util/protocollog.h>

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Set on each request by makeRequest and printed as "0x42" in the hdl line of the expected texts.
constexpr uint32_t Handle = 0x42;

// Matches weekday, month, space-padded day, time, milliseconds and year. The milliseconds have no
// leading zeros, so ".7" and ".70" match but ".007" does not. The trailing space belongs to the
// stamp, which is why expected texts continue directly after "<stamp>".
const char StampPattern[] = "(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                            "[ 1-3]\\d [0-2]\\d:[0-5]\\d:[0-6]\\d\\.(0|[1-9]\\d{0,2}) \\d{4} ";

// Device descriptors as the lists carry them (16-bit fields big-endian).
const char ListDescriptorA[] = "120102" "00" "ef0201" "40" "1234" "5678" "0100" "010203" "01";
// Differs from the first descriptor in its visible fields, so a decoder that printed the same
// entry twice would not match. The bytes 03 10 read big-endian give bcdUSB 0x0310.
const char ListDescriptorB[] = "120103" "10" "000000" "09" "0bda" "8153" "2000" "000000" "01";

// The expected decoding of ListDescriptorA. The same layout is expected from a list entry and from
// a descriptor read from a device; only the byte order of the 16-bit input differs. It ends with
// an empty line, so blocks can be joined without a separator.
const char DescriptorBlockA[] = "            bLength             : 18\n"
                                "            bDescriptorType     : 1\n"
                                "            bcdUSB              : 0x0200\n"
                                "            bDeviceClass        : 0xef\n"
                                "            bDeviceSubClass     : 0x2\n"
                                "            bMaxPacketSize0     : 0x40\n"
                                "            idVendor            : 0x1234\n"
                                "            idProduct           : 0x5678\n"
                                "            bcdDevice           : 0x0100\n"
                                "            bcdUSB              : 0x0200\n"
                                "            iManufacturer       : 0x1\n"
                                "            iProduct            : 0x2\n"
                                "            iSerialNumber       : 0x3\n"
                                "            bNumConfigurations  : 0x1\n\n";

const char DescriptorBlockB[] = "            bLength             : 18\n"
                                "            bDescriptorType     : 1\n"
                                "            bcdUSB              : 0x0310\n"
                                "            bDeviceClass        : 0x0\n"
                                "            bDeviceSubClass     : 0x0\n"
                                "            bMaxPacketSize0     : 0x9\n"
                                "            idVendor            : 0x0bda\n"
                                "            idProduct           : 0x8153\n"
                                "            bcdDevice           : 0x2000\n"
                                "            bcdUSB              : 0x0310\n"
                                "            iManufacturer       : 0x0\n"
                                "            iProduct            : 0x0\n"
                                "            iSerialNumber       : 0x0\n"
                                "            bNumConfigurations  : 0x1\n\n";

// A configuration as a device sends it (little-endian): configuration,
// interface, a HID class descriptor, an interrupt IN endpoint; 34 bytes.
const char ConfigurationTree[] = "09022200010100a032"
                                 "090400000103010200"
                                 "092111010001223400"
                                 "0705810308000a";

// Runs both before and after a test, so a test that stopped at a failed check cannot leave logging
// on for the next one.
void closeLog()
{
    logSetEnabled(false, 0);
    logPrintf(false, "%s", "");
}

// Returns an empty array when the file cannot be opened, so a missing log and an empty one look
// the same to the caller. It is called while logging is still on, so the tests rely on the text
// having reached the file by the time logResponse returns.
QByteArray readLog(const QTemporaryDir &dir)
{
    QFile file(dir.filePath(QStringLiteral("kvxryx-0-1.log")));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Replaces each stamp with a fixed word, since the time differs from run to run. Latin-1 maps each
// byte to one character and back, so the remaining text is unchanged by the conversion.
QByteArray withoutStamps(const QByteArray &text)
{
    return QString::fromLatin1(text)
        .replace(QRegularExpression(QLatin1String(StampPattern)), QStringLiteral("<stamp>"))
        .toLatin1();
}

// A reply buffer sized to its data, so that any read past it is an ASan
// error. dataLength and sizeField default to the data's and the buffer's.
QByteArray replyBuffer(int32_t status, int32_t error, const QByteArray &data, qint64 dataLength = -1,
                       qint64 sizeField = -1)
{
    // Head bytes that are not set below stay zero. The default size field counts the head as well
    // as the data.
    QByteArray reply(qsizetype(VaraSetUrb::HeadSize) + data.size(), '\0');
    // A negative argument selects the default. The parameters are 64 bits wide so that 0xffffffff
    // can be passed as a real length; in a 32-bit int it would become -1 and select the default
    // instead.
    putU32Le(reply.data(), VaraSetUrb::OffSize, uint32_t(sizeField < 0 ? reply.size() : sizeField));
    VaraSetUrb::setStatus(reply, status);
    VaraSetUrb::setError(reply, error);
    VaraSetUrb::setDataLength(reply, uint32_t(dataLength < 0 ? data.size() : dataLength));
    std::memcpy(reply.data() + VaraSetUrb::OffPayload, data.constData(), size_t(data.size()));
    return reply;
}

// Builds a request as it looks once a reply has been stored. The payload goes into the request
// header, where the URB tests put the URB record that the log text is taken from. The origin is
// the session one and driverRequest stays empty, so no address line is expected unless a test
// fills these in afterwards.
VARARequest makeRequest(uint32_t command, const QByteArray &payload, const QByteArray &reply,
                        uint32_t state = VaraRequestAnswered)
{
    VARARequest request(VaraOriginSession, VARARequestHeader::build(command, 0, payload));
    request.handle = Handle;
    request.state = state;
    request.replyBuffer = reply;
    return request;
}

// A control IN URB record (big-endian setup packet) of GET_DESCRIPTOR.
QByteArray getDescriptorUrb(uint16_t wValue, uint32_t maxLength = 256)
{
    // The record has a 12-byte head (address 3, bus 1, endpoint, transfer type, maximum length,
    // length) followed by the 8-byte setup packet. Bytes 16 and 17, wIndex, stay zero.
    QByteArray urb(20, '\0');
    putU8(urb.data(), 0, 3);
    putU8(urb.data(), 1, 1);
    putU8(urb.data(), 2, 0x80);
    putU8(urb.data(), 3, 2);
    putU32Be(urb.data(), 4, maxLength);
    putU32Be(urb.data(), 8, 8);
    putU8(urb.data(), 12, 0x80);
    putU8(urb.data(), 13, 6);
    // The high byte is the descriptor type and the low byte the index: 0x0302 asks for string
    // descriptor 2.
    putU16Be(urb.data(), 14, wValue);
    // wLength stays 256 whatever maxLength is, so the tests can tell the two numbers apart in the
    // output.
    putU16Be(urb.data(), 18, 256);
    return urb;
}

// Has the same 20-byte layout as getDescriptorUrb, with the setup packet left zero. Bit 7 of the
// endpoint gives the direction, so 0x82 is IN and 0x01 is OUT. The transfer types used by the rows
// are 0 isochronous, 1 interrupt and 3 bulk; 7 stands for an unknown one.
QByteArray dataUrb(uint8_t endpoint, uint8_t transferType, uint32_t maxLength, uint32_t length)
{
    QByteArray urb(20, '\0');
    putU8(urb.data(), 0, 3);
    putU8(urb.data(), 1, 1);
    putU8(urb.data(), 2, endpoint);
    putU8(urb.data(), 3, transferType);
    putU32Be(urb.data(), 4, maxLength);
    putU32Be(urb.data(), 8, length);
    return urb;
}

// Writes a 3-byte head, the count and a big-endian length, before the entries. Neither number is
// checked against the entries, which lets the malformed rows announce more than they supply. The
// count is cut to 8 bits.
QByteArray listPayload(int count, uint16_t length, const QByteArray &entries)
{
    QByteArray payload(3, '\0');
    putU8(payload.data(), 0, uint8_t(count));
    putU16Be(payload.data(), 1, length);
    return payload + entries;
}

} // namespace

// Qt Test runs the private slots. A slot whose name ends in _data fills the table for the slot of
// the same name, which then runs once per row, with init before and cleanup after each run.
class Tst_responselog : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void golden_data();
    void golden();
    void configurationWalk();
    void urbBlock_data();
    void urbBlock();
    void quiet_data();
    void quiet();
    void nothingWhenOff();
    void heartbeat_data();
    void heartbeat();
    void malformed_data();
    void malformed();

private:
    void start(int level);
    // Owns the directory of the current run. Replacing the object also removes the old directory
    // with its log file, so rows never see each other's text.
    QScopedPointer<QTemporaryDir> m_dir;
};

// Sets the directory before switching logging on, so that no line can be written to an earlier
// place.
void Tst_responselog::start(int level)
{
    logSetDirectory(m_dir->path());
    logSetEnabled(true, level);
}

void Tst_responselog::init()
{
    // Comes before the reset, because the reset deletes the directory that the previous run logged
    // into.
    closeLog();
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

void Tst_responselog::cleanup()
{
    closeLog();
}

void Tst_responselog::golden_data()
{
    // The column types must be the ones QFETCH names later, which is why the rows cast commands to
    // int and states to uint.
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("level");
    QTest::addColumn<uint>("state");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray a = QByteArray::fromHex(ListDescriptorA);
    const QByteArray b = QByteArray::fromHex(ListDescriptorB);
    // Used by the successful list rows; status and error are both zero there.
    const QByteArray listHead = "    hdl        : 0x42\n"
                                "    status     : 0x0000 (0)\n"
                                "    error      : 0x0000 (0)\n\n";

    // The length 40 is two entries of 2 leading bytes and an 18-byte descriptor; the list2 form
    // below has 4 leading bytes, giving 2 * 22 = 44. No line break is expected between the length
    // and the first block. The + operators bind tighter than <<, so the joined text is one column.
    QTest::newRow("device list of two")
        << int(CmdGetDeviceDescriptorList) << 1 << uint(VaraRequestAnswered)
        << replyBuffer(0, 0, listPayload(2, 40, QByteArray::fromHex("0301") + a + QByteArray::fromHex("0402") + b))
        << "Get Device Descriptor List Resp\n" + listHead + "    no. : 2, length: 40" + DescriptorBlockA
               + DescriptorBlockB + "\n";
    // Speed and flags come before the descriptor in these entries.
    QTest::newRow("device list2 of two")
        << int(CmdGetDeviceDescriptorList2) << 1 << uint(VaraRequestAnswered)
        << replyBuffer(0, 0,
                       listPayload(2, 44, QByteArray::fromHex("03010301") + a + QByteArray::fromHex("04020500") + b))
        << "Get Device Descriptor List Resp\n" + listHead + "    no. : 2, length: 44" + DescriptorBlockA
               + DescriptorBlockB + "\n";
    // Level 0 is enough here because the reply failed. With no list data, neither the count line
    // nor a descriptor block is expected.
    QTest::newRow("device list answered with an error")
        << int(CmdGetDeviceDescriptorList) << 0 << uint(VaraRequestAnswered) << replyBuffer(3, 19, {})
        << QByteArray("Get Device Descriptor List Resp\n"
                      "    hdl        : 0x42\n"
                      "    status     : 0x0003 (3)\n"
                      "    error      : 0x0013 (19)\n\n"
                      "\n");
    // Status and error are worded separately: status 5 is "Internal Error" while error 6 is
    // "Device busy". Level 1 adds the dump of the four data bytes, in which unprintable bytes
    // appear as dots.
    QTest::newRow("test claim refused")
        << int(CmdTestClaimDevice) << 1 << uint(VaraRequestAnswered)
        << replyBuffer(5, 6, QByteArray::fromHex("00000003"))
        << QByteArray("Test Claim Device Resp \n"
                      "    hdl        : 0x42\n"
                      "    status: 0x5 (5) - Internal Error\n"
                      "    error:  0x6 (6) - Device busy\n"
                      "\nhexdump (length of data: 4)\n"
                      " >00000003<                            ....             00000000\n"
                      "\n"
                      "\n");
    // The payload is three big-endian 16-bit numbers, 0001 0002 0003, printed as 1.2.3. Level 1 is
    // needed because a successful version reply writes nothing at level 0.
    QTest::newRow("version")
        << int(CmdGetVersion) << 1 << uint(VaraRequestAnswered)
        << replyBuffer(0, 0, QByteArray::fromHex("000100020003"))
        << QByteArray("Get Version Resp\n"
                      "    hdl        : 0x42\n"
                      "    status        :  0x0000 (0)\n"
                      "    error         :  0x0000 (0)\n\n"
                      "    Server Version: 1.2.3\n\n"
                      "\n");
    QTest::newRow("claim answered with an error")
        << int(CmdClaimDevice) << 0 << uint(VaraRequestAnswered) << replyBuffer(3, 19, {})
        << QByteArray("CmdClaimDevice Resp\n"
                      "    hdl        : 0x42\n"
                      "    status     : 0x0003 (3)\n"
                      "    error      : 0x0013 (19)\n"
                      "\n");
    // The buffer holds status 3 and error 19, but the state says no answer arrived, so neither may
    // be printed. Only the title and the handle remain.
    QTest::newRow("claim not answered")
        << int(CmdClaimDevice2) << 0 << uint(VaraRequestSent) << replyBuffer(3, 19, {})
        << QByteArray("CmdClaimDevice2 Resp\n"
                      "    hdl        : 0x42\n"
                      "\n");
    // Error 12 is printed in both forms, 0xc and (12), followed by its wording.
    QTest::newRow("set configuration not allowed")
        << int(CmdSetConfiguration) << 0 << uint(VaraRequestAnswered) << replyBuffer(5, 12, {})
        << QByteArray("SetConfiguration Resp \n"
                      "    hdl        : 0x42\n"
                      "    status: 0x5 (5) - Internal Error\n"
                      "    error:  0xc (12) - Not Allowed\n"
                      "\n");
    // A command without a format of its own is reported with its decimal number, even at level 0
    // and with a successful reply.
    QTest::newRow("unknown command")
        << int(CmdGetVersionEx) << 0 << uint(VaraRequestAnswered) << replyBuffer(0, 0, {})
        << QByteArray("Error: Unknown command (27)\n\n"
                      "    hdl        : 0x42\n"
                      "\n");
}

void Tst_responselog::golden()
{
    QFETCH(int, command);
    QFETCH(int, level);
    QFETCH(uint, state);
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, expected);

    // Logging must be on before logResponse is called, or nothing is written.
    start(level);
    const VARARequest request = makeRequest(uint32_t(command), {}, reply, state);
    logResponse(&request);
    // Compares the whole file, so an extra line or a changed space fails the row too.
    QCOMPARE(readLog(*m_dir), expected);
}

// A forwarded Submit URB that failed is written at level 0: the address
// line, the URB block with both lengths as full 32-bit numbers and the walk.
void Tst_responselog::configurationWalk()
{
    // Level 0 still writes this reply because its status is not zero. The dump of the data belongs
    // to level 1 and is absent from the expected text.
    start(0);
    // 0x00010100 is 65792. Cut to 16 bits it would become 256, the same as wLength, so the full
    // number shows that nothing was lost.
    const QByteArray urb = getDescriptorUrb(0x0200, 0x00010100);
    VaraGetUrbHead head;
    head.kind = VaraKindUrb;
    QByteArray driverRequest = VaraGetUrb::encode(head, urb);
    // The instance number bytes, shown in the dotted form.
    std::memcpy(driverRequest.data() + VaraGetUrb::OffInstance, "\x7f\x00\x00\x01", 4);

    // The reply holds 9 + 9 + 9 + 7 = 34 bytes, matching the little-endian wTotalLength 22 00. The
    // walk moves by each descriptor's own length, through offsets 0, 9, 18 and 27. Type 33 is
    // reported as unknown but its length is still used, so the endpoint after it is found.
    VARARequest request = makeRequest(CmdSubmitUrb, urb, replyBuffer(3, 32, QByteArray::fromHex(ConfigurationTree)));
    request.origin = VaraOriginDriver;
    // The stored driver request supplies the instance bytes for the address line. Requests from
    // makeRequest leave it empty and their text starts without a stamp.
    request.driverRequest = driverRequest;
    logResponse(&request);

    // The stamp is replaced first because its time cannot be known in advance.
    QCOMPARE(withoutStamps(readLog(*m_dir)),
             QByteArray("<stamp><- 127.0.0.1    Submit URB Resp \n"
                        "    hdl        : 0x42\n"
                        "    addr       : 3\n"
                        "    busno      : 1\n"
                        "    ep         : 128\n"
                        "    type       : 2\n"
                        "    maxLength  : 65792\n"
                        "    length     : 8\n"
                        "    status     : 0x0003 (3)\n"
                        "    error      : 0x0020 (32)\n"
                        "    data length: 34\n"
                        "    Control Transfer\n"
                        "        bmRequestType: 0x80 IN \n"
                        "        bRequest     : 0x6\n"
                        "        wValue       : 0x200\n"
                        "        wIndex       : 0\n"
                        "        wLength      : 256\n"
                        "            Configuration Descriptor\n"
                        "                  dataLength          : 34\n"
                        "                  bLength             : 9\n"
                        "                  bDescriptorType     : 2\n"
                        "                  wTotalLength        : 34\n"
                        "                  bNumInterfaces      : 1\n"
                        "                  bConfigurationValue : 1\n"
                        "                  iConfiguration      : 0\n"
                        "                  bmAttributes        : 0xa0\n"
                        "                  MaxPower            : 50\n"
                        "\n"
                        "                  Interface Descriptor 0\n\n"
                        "                  bLength             : 9\n"
                        "                  bDescriptorType     : 4\n"
                        "                  bInterfaceNumber    : 0\n"
                        "                  bAlternateSetting   : 0\n"
                        "                  bNumEndpoints       : 1\n"
                        "                  bInterfaceClass     : 0x3\n"
                        "                  bInterfaceSubClass  : 0x1\n"
                        "                  bInterfaceProtocol  : 2\n"
                        "                  iInterface          : 0\n"
                        "\n"
                        "                  Unknown descriptor type: 33, length:9\n\n"
                        "\n"
                        "                  Endpoint Descriptor adr:129 (0x81)\n\n"
                        "                  bLength             : 7\n"
                        "                  bDescriptorType     : 5\n"
                        "                  bEndpointAddress    : 0x81 (129) IN\n"
                        "                  bmAttributes        : 0x3 (3) Int\n"
                        "                  wMaxPacketSize      : 8\n"
                        "                  bInterval           : 0xa\n"
                        "\n"));
}

// The part of the URB block that depends on the transfer: from the data
// length line to the end of the dump.
void Tst_responselog::urbBlock_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<QByteArray>("urb");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("tail");

    // 70000 does not fit 16 bits and would be cut to 4464. For an IN transfer the block shows the
    // maximum length, and level 1 adds the dump of the three bytes received.
    QTest::newRow("bulk IN, maximum length above 16 bits")
        << 1 << dataUrb(0x82, 3, 70000, 0) << QByteArray("ABC")
        << QByteArray("    data length: 3\n"
                      "    Bulk Transfer IN\n"
                      "        maxLength: 70000\n"
                      "\nhexdump (length of data: 3)\n"
                      " >414243<                              ABC              00000000\n"
                      "\n"
                      "\n");
    // For an OUT transfer the block shows the length instead. 0x00010003 is 65539, which would
    // print as 3 if only 16 bits were kept.
    QTest::newRow("interrupt OUT")
        << 0 << dataUrb(0x01, 1, 0, 0x00010003) << QByteArray()
        << QByteArray("    data length: 0\n"
                      "    Interrupt Transfer OUT\n"
                      "        length: 65539\n"
                      "\n");
    // Although the level is 1 and three bytes arrived, no dump follows an isochronous transfer.
    QTest::newRow("isochronous ends the block")
        << 1 << dataUrb(0x83, 0, 64, 0) << QByteArray("ABC")
        << QByteArray("    data length: 3\n"
                      "    Isochronous Transfer\n"
                      "\n");
    // The type is reported by number and ends the block, again without a dump at level 1.
    QTest::newRow("unknown transfer type")
        << 1 << dataUrb(0x83, 7, 64, 0) << QByteArray("ABC")
        << QByteArray("    data length: 3\n"
                      "Unknown Transfer Type: 7\n\n"
                      "\n");
    // Read from the device itself: the 16-bit fields are little-endian.
    QTest::newRow("device descriptor from the device")
        << 0 << getDescriptorUrb(0x0100) << QByteArray::fromHex("120100020000004034127856000101020301")
        << QByteArray("    data length: 18\n"
                      "    Control Transfer\n"
                      "        bmRequestType: 0x80 IN \n"
                      "        bRequest     : 0x6\n"
                      "        wValue       : 0x100\n"
                      "        wIndex       : 0\n"
                      "        wLength      : 256\n"
                      "            Device Descriptor\n"
                      "            bLength             : 18\n"
                      "            bDescriptorType     : 1\n"
                      "            bcdUSB              : 0x0200\n"
                      "            bDeviceClass        : 0x0\n"
                      "            bDeviceSubClass     : 0x0\n"
                      "            bMaxPacketSize0     : 0x40\n"
                      "            idVendor            : 0x1234\n"
                      "            idProduct           : 0x5678\n"
                      "            bcdDevice           : 0x0100\n"
                      "            bcdUSB              : 0x0200\n"
                      "            iManufacturer       : 0x1\n"
                      "            iProduct            : 0x2\n"
                      "            iSerialNumber       : 0x3\n"
                      "            bNumConfigurations  : 0x1\n\n"
                      "\n");
    // wValue 0x03ee is type 3, a string, with index 0xee = 238, the index reserved for the
    // Microsoft OS descriptor. The tail starts at wLength because the lines before it are covered
    // by the row above.
    QTest::newRow("Microsoft OS string")
        << 1 << getDescriptorUrb(0x03ee) << QByteArray::fromHex("0403")
        << QByteArray("    wLength      : 256\n"
                      "            String Descriptor - idx: 238  (Microsoft OS Descriptor)\n"
                      "\nhexdump (length of data: 2)\n"
                      " >0403<                                ..               00000000\n"
                      "\n"
                      "\n");
    // Level 1 would dump a string answer, but with no data there is no dump heading either. The
    // non-descriptor control request further down differs: it does print a heading, for length 0.
    QTest::newRow("empty string answer")
        << 1 << getDescriptorUrb(0x0302) << QByteArray()
        << QByteArray("    wLength      : 256\n"
                      "            String Descriptor - idx: 2 \n"
                      "\n");
    // Type 0x22 is named but not decoded; at level 0 its bytes are not dumped.
    QTest::newRow("HID report")
        << 0 << getDescriptorUrb(0x2200) << QByteArray::fromHex("0501")
        << QByteArray("    wLength      : 256\n"
                      "            HID Report Descriptor\n"
                      "\n");
    // Type 0x0f has no name in the log and is printed as decimal 15.
    QTest::newRow("unknown descriptor")
        << 0 << getDescriptorUrb(0x0f00) << QByteArray::fromHex("0501")
        << QByteArray("    wLength      : 256\n"
                      "            Get Unknown Descriptor (15)\n"
                      "\n");
    // Starts from the GET_DESCRIPTOR record and overwrites the setup packet with request 9, value
    // 1 and length 0. The endpoint byte is still 0x80, so the expected OUT has to come from
    // bmRequestType.
    QTest::newRow("control request other than GET_DESCRIPTOR")
        << 1 << [] {
               QByteArray urb = getDescriptorUrb(0);
               putU8(urb.data(), 12, 0x00);
               putU8(urb.data(), 13, 9);
               putU16Be(urb.data(), 14, 1);
               putU16Be(urb.data(), 18, 0);
               return urb;
           }()
        << QByteArray()
        << QByteArray("        bmRequestType: 0x0 OUT \n"
                      "        bRequest     : 0x9\n"
                      "        wValue       : 0x1\n"
                      "        wIndex       : 0\n"
                      "        wLength      : 0\n"
                      "\nhexdump (length of data: 0)\n"
                      "\n"
                      "\n");
}

void Tst_responselog::urbBlock()
{
    QFETCH(int, level);
    QFETCH(QByteArray, urb);
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, tail);

    start(level);
    // A failed answer, so that level 0 writes it too.
    const VARARequest request = makeRequest(CmdSubmitUrb, urb, replyBuffer(3, 5, data));
    logResponse(&request);
    const QByteArray text = readLog(*m_dir);
    // Only the end of the text is compared, since the status lines are the same in each row. The
    // full text is shown on failure, because the row itself holds just the tail.
    QVERIFY2(text.endsWith(tail), text.constData());
    // The text starts at the title, without a stamp, as the request is not a forwarded one. Both
    // URB builders use address 3.
    QVERIFY(text.startsWith("Submit URB Resp \n    hdl        : 0x42\n    addr       : 3\n"));
}

void Tst_responselog::quiet_data()
{
    // The rows fix when a reply is worth a line at level 0: URB, version and list replies are
    // silent when they succeed, while release and unknown commands are written regardless.
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("error");
    QTest::addColumn<bool>("written");

    QTest::newRow("submit URB ok at level 0") << int(CmdSubmitUrb) << 0 << 0 << 0 << false;
    QTest::newRow("submit URB ok at level 1") << int(CmdSubmitUrb) << 1 << 0 << 0 << true;
    QTest::newRow("submit URB failed at level 0") << int(CmdSubmitUrb) << 0 << 3 << 19 << true;
    // A nonzero error counts as a failure even when the status is zero, so checking the status
    // alone would miss this row.
    QTest::newRow("test claim with only an error") << int(CmdTestClaimDevice) << 0 << 0 << 5 << true;
    QTest::newRow("version ok at level 0") << int(CmdGetVersion) << 0 << 0 << 0 << false;
    QTest::newRow("device list2 ok at level 0") << int(CmdGetDeviceDescriptorList2) << 0 << 0 << 0 << false;
    QTest::newRow("release device ok at level 0") << int(CmdReleaseDevice) << 0 << 0 << 0 << true;
    QTest::newRow("unknown command ok at level 0") << int(CmdGetPortMask) << 0 << 0 << 0 << true;
}

void Tst_responselog::quiet()
{
    QFETCH(int, command);
    QFETCH(int, level);
    QFETCH(int, status);
    QFETCH(int, error);
    QFETCH(bool, written);

    start(level);
    const VARARequest request =
        makeRequest(uint32_t(command), dataUrb(0x81, 3, 64, 0), replyBuffer(status, error, QByteArray("ABCD")));
    logResponse(&request);
    // A log that was never created reads as empty, which is what the silent rows expect.
    QCOMPARE(!readLog(*m_dir).isEmpty(), written);
}

// Covers two silent cases in turn: a request while logging is off, and a null request while it is
// on. A release reply is used because it is written at level 0 even on success, so only the switch
// can keep it out.
void Tst_responselog::nothingWhenOff()
{
    const VARARequest request = makeRequest(CmdReleaseDevice, {}, replyBuffer(3, 19, {}));
    logSetDirectory(m_dir->path());
    logResponse(&request);
    // Has to come after the first logResponse call, which relies on init having left logging off.
    logSetEnabled(true, 1);
    logResponse(nullptr);
    // Tests for the file itself, because readLog cannot tell a missing log from an empty one.
    QVERIFY(!QFile::exists(m_dir->filePath(QStringLiteral("kvxryx-0-1.log"))));
}

void Tst_responselog::heartbeat_data()
{
    QTest::addColumn<uint>("state");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("expected");

    // The four payload bytes are a big-endian counter, 00 00 12 34, printed as 0x1234 without
    // leading zeros.
    QTest::newRow("answered")
        << uint(VaraRequestAnswered) << replyBuffer(0, 0, QByteArray::fromHex("00001234"))
        << QByteArray("<stamp><- CmdHeartbeat Resp: hdl:0x42 stat:0x0 err:0x0 ackhbCnt:0x1234\n\n");
    // The reply has no payload, so the counter is left out of the line.
    QTest::newRow("answered with an error")
        << uint(VaraRequestAnswered) << replyBuffer(3, 19, {})
        << QByteArray("<stamp><- CmdHeartbeat Resp: hdl:0x42 stat:0x3 err:0x13\n\n");
    // The request was never sent, so the status 3 and error 19 in the buffer must not show; a
    // different line with just the handle is expected.
    QTest::newRow("not answered")
        << uint(VaraRequestSendFailed) << replyBuffer(3, 19, {})
        << QByteArray("<stamp>heartbeat response: error in response packet hdl: 0x42\n\n");
}

// At level 0 too, and never with an address line, even when forwarded.
void Tst_responselog::heartbeat()
{
    QFETCH(uint, state);
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, expected);

    start(0);
    VARARequest request = makeRequest(CmdHeartbeat, {}, reply, state);
    request.driverRequest = VaraGetUrb::encode(VaraGetUrbHead(), {});
    logResponse(&request);
    // A heartbeat line carries a stamp of its own, so it is replaced here as well.
    QCOMPARE(withoutStamps(readLog(*m_dir)), expected);
}

// Lengths and counts in the answer that do not fit the bytes present: the
// dump goes as far as the bytes do (ASan catches any read past them).
void Tst_responselog::malformed_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("level");
    QTest::addColumn<QByteArray>("urb");
    QTest::addColumn<QByteArray>("reply");
    // Each part listed here has to occur in the text, and each part in the next column must not.
    // Whole texts are not compared, so the rows name just what the damage affects.
    QTest::addColumn<QByteArrayList>("present");
    QTest::addColumn<QByteArrayList>("absent");
    // Lines that appear this often ("" : not counted).
    QTest::addColumn<QByteArray>("counted");
    QTest::addColumn<int>("times");

    const QByteArray entry = QByteArray::fromHex("0301") + QByteArray::fromHex(ListDescriptorA);
    const QByteArray entry2 = QByteArray::fromHex("03010301") + QByteArray::fromHex(ListDescriptorA);
    // Nine bytes whose wTotalLength announces 34. The rows below supply fewer, and dataLength has
    // to show the bytes really there: 9 + 9 = 18, 9 + 5 = 14 and 9 + 1 = 10.
    const QByteArray configuration = QByteArray::fromHex("09022200010100a032");
    // This label is printed once per decoded descriptor, so counting it tells how many were
    // decoded.
    const QByteArray bLength = "bLength";

    // The ten bytes are all 0x05, yet the status is expected to be 0: fields of an incomplete head
    // are not read from the bytes that happen to be there.
    QTest::newRow("reply shorter than its head")
        << int(CmdTestClaimDevice) << 1 << QByteArray() << QByteArray(10, '\x05')
        << QByteArrayList{"    status: 0x0 (0) - OK\n", "hexdump (length of data: 0)\n"} << QByteArrayList{}
        << QByteArray() << 0;
    QTest::newRow("empty reply buffer")
        << int(CmdSubmitUrb) << 1 << QByteArray() << QByteArray()
        << QByteArrayList{"    data length: 0\n", "    type       : 0\n"} << QByteArrayList{} << QByteArray() << 0;
    // The reply announces 1000 bytes and holds five; the dump must stop at five.
    QTest::newRow("data length past the buffer")
        << int(CmdTestClaimDevice) << 1 << QByteArray() << replyBuffer(5, 1, "ABCDE", 1000)
        << QByteArrayList{"hexdump (length of data: 5)\n"} << QByteArrayList{} << QByteArray() << 0;
    // As a signed 32-bit number this length is -1, and added to an offset it could wrap around.
    // The dump must still show the five bytes present.
    QTest::newRow("data length of 4 GB")
        << int(CmdSubmitUrb) << 1 << dataUrb(0x81, 3, 64, 0) << replyBuffer(5, 1, "ABCDE", 0xffffffffLL)
        << QByteArrayList{"hexdump (length of data: 5)\n"} << QByteArrayList{} << QByteArray() << 0;
    // The data length says 10 and the buffer holds them, but the size field ends the reply at byte
    // 37. Two bytes of data remain, so the head takes 35, and the smallest of the limits wins.
    QTest::newRow("size field below the buffer")
        << int(CmdTestClaimDevice) << 1 << QByteArray() << replyBuffer(5, 1, "ABCDEFGHIJ", -1, 37)
        << QByteArrayList{"hexdump (length of data: 2)\n"} << QByteArrayList{} << QByteArray() << 0;
    // A release reply dumps at most 32 bytes of its data, although all 40 are present.
    QTest::newRow("payload dump cut at 32 bytes")
        << int(CmdReleaseDevice) << 1 << QByteArray() << replyBuffer(0, 0, QByteArray(40, 'x'))
        << QByteArrayList{"hexdump (length of data: 32)\n"} << QByteArrayList{} << QByteArray() << 0;
    // Count 5 and length 100 agree with each other (5 * 20), but only one 20-byte entry is there,
    // so one block is expected.
    QTest::newRow("list count above its entries")
        << int(CmdGetDeviceDescriptorList) << 1 << QByteArray() << replyBuffer(0, 0, listPayload(5, 100, entry))
        << QByteArrayList{"    no. : 5, length: 100            bLength"} << QByteArrayList{} << bLength << 1;
    // Two bytes cannot hold the 3-byte list head, so the count line is left out altogether.
    QTest::newRow("list shorter than its head")
        << int(CmdGetDeviceDescriptorList) << 1 << QByteArray() << replyBuffer(0, 0, QByteArray::fromHex("0100"))
        << QByteArrayList{"    error      : 0x0000 (0)\n\n"} << QByteArrayList{"no. :"} << QByteArray() << 0;
    // The second entry has 10 of its 22 bytes: 4 leading ones and 6 of the descriptor. Only the
    // first is decoded.
    QTest::newRow("list2 entry cut short")
        << int(CmdGetDeviceDescriptorList2) << 1 << QByteArray()
        << replyBuffer(0, 0, listPayload(2, 44, entry2 + entry2.left(10))) << QByteArrayList{}
        << QByteArrayList{} << bLength << 1;
    // Eight bytes are too few for the 18-byte descriptor, so the heading appears without any
    // field.
    QTest::newRow("device descriptor cut short")
        << int(CmdSubmitUrb) << 0 << getDescriptorUrb(0x0100) << replyBuffer(3, 5, QByteArray(8, '\x12'))
        << QByteArrayList{"            Device Descriptor\n"} << QByteArrayList{bLength} << QByteArray() << 0;
    // One byte short of the nine that the configuration fields need; only the heading is printed.
    QTest::newRow("configuration below its size")
        << int(CmdSubmitUrb) << 0 << getDescriptorUrb(0x0200) << replyBuffer(3, 5, configuration.left(8))
        << QByteArrayList{"            Configuration Descriptor\n"} << QByteArrayList{"dataLength"} << QByteArray()
        << 0;
    // A length of zero would never move the walk forward, so it has to end there instead of
    // looping.
    QTest::newRow("walk stops at a zero length")
        << int(CmdSubmitUrb) << 0 << getDescriptorUrb(0x0200)
        << replyBuffer(3, 5, configuration + QByteArray::fromHex("000400000103010200"))
        << QByteArrayList{"dataLength          : 18\n"} << QByteArrayList{"Interface Descriptor", "Unknown"} << bLength << 1;
    // The interface descriptor claims 9 bytes while 5 are left. It is not printed even in part.
    QTest::newRow("walk stops at a descriptor past the end")
        << int(CmdSubmitUrb) << 0 << getDescriptorUrb(0x0200)
        << replyBuffer(3, 5, configuration + QByteArray::fromHex("0904000001"))
        << QByteArrayList{"dataLength          : 14\n"} << QByteArrayList{"Interface Descriptor", "Unknown"} << bLength << 1;
    // The length 3 fits the data left, but the endpoint fields need 7 bytes. A check of the
    // announced length against the end is therefore not enough.
    QTest::newRow("walk stops at an endpoint shorter than its fields")
        << int(CmdSubmitUrb) << 0 << getDescriptorUrb(0x0200)
        << replyBuffer(3, 5, configuration + QByteArray::fromHex("030581"))
        << QByteArrayList{} << QByteArrayList{"Endpoint Descriptor", "Unknown"} << bLength << 1;
    // A single byte gives a length but no type, so there is nothing to report, not even as
    // unknown.
    QTest::newRow("walk stops at a lone byte")
        << int(CmdSubmitUrb) << 0 << getDescriptorUrb(0x0200) << replyBuffer(3, 5, configuration + "\x09")
        << QByteArrayList{"dataLength          : 10\n"} << QByteArrayList{"Unknown"} << bLength << 1;
    // The three bytes present are used, 0x81 being endpoint 129; the fields after them read as
    // zero.
    QTest::newRow("URB record shorter than its head")
        << int(CmdSubmitUrb) << 0 << QByteArray::fromHex("030181") << replyBuffer(3, 5, {})
        << QByteArrayList{"    ep         : 129\n", "    type       : 0\n", "    maxLength  : 0\n"}
        << QByteArrayList{} << QByteArray() << 0;
    // The cut falls inside wValue: its high byte 02 is present and its low byte is not. The field
    // reads as 0 and not 0x200, so the configuration data is not walked.
    QTest::newRow("URB record cut in the setup packet")
        << int(CmdSubmitUrb) << 0 << getDescriptorUrb(0x0200).left(15) << replyBuffer(3, 5, configuration)
        << QByteArrayList{"        wValue       : 0x0\n", "Get Unknown Descriptor (0)\n"}
        << QByteArrayList{"dataLength"} << QByteArray() << 0;
    // Four of the six version bytes are there, and no partial version number is printed.
    QTest::newRow("version payload short")
        << int(CmdGetVersion) << 1 << QByteArray() << replyBuffer(0, 0, QByteArray::fromHex("00010002"))
        << QByteArrayList{"Get Version Resp\n"} << QByteArrayList{"Server Version"} << QByteArray() << 0;
    // With two of the four counter bytes the line ends after the error, as it does for a reply
    // without payload.
    QTest::newRow("heartbeat payload short")
        << int(CmdHeartbeat) << 0 << QByteArray() << replyBuffer(0, 0, QByteArray::fromHex("0012"))
        << QByteArrayList{"stat:0x0 err:0x0\n\n"} << QByteArrayList{"ackhbCnt"} << QByteArray() << 0;
}

void Tst_responselog::malformed()
{
    QFETCH(int, command);
    QFETCH(int, level);
    QFETCH(QByteArray, urb);
    QFETCH(QByteArray, reply);
    QFETCH(QByteArrayList, present);
    QFETCH(QByteArrayList, absent);
    QFETCH(QByteArray, counted);
    QFETCH(int, times);

    start(level);
    const VARARequest request = makeRequest(uint32_t(command), urb, reply);
    logResponse(&request);
    const QByteArray text = readLog(*m_dir);
    // Without this check, rows that only list absent parts could pass on an empty log.
    QVERIFY(!text.isEmpty());
    for (const QByteArray &part : present)
        QVERIFY2(text.contains(part), text.constData());
    for (const QByteArray &part : absent)
        QVERIFY2(!text.contains(part), text.constData());
    // An empty label means that the row does not count anything.
    if (!counted.isEmpty())
        QCOMPARE(text.count(counted), times);
}

// Creates the application object without a GUI, which these tests do not need. The moc include
// follows because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(Tst_responselog)
#include "tst_responselog.moc"
