/*
 * Pins the byte layout of the local payloads and of the frames around them, then checks that the
 * decoders read them back and refuse damaged ones. The frame tests build a payload with
 * LocalPayloadCodec, hand it to RyxFrame and compare the whole frame with hand-written hex. The
 * record bytes come from the record codecs, so those tests check only what stands around them. The
 * decode tests go the other way and re-encode the records they got, which allows a comparison of
 * whole byte arrays.
 */
#include <core/local/localpayloadcodec.h>

#include <core/local/cryxservicemanager.h>
#include <core/local/cryxservicerequest.h>
#include <core/local/ryxframe.h>
#include <core/protocol/requestdeviceinfocodec.h>
#include <core/protocol/varaoustedcodec.h>
#include <core/records/deviceinfocodec.h>
#include <core/records/inaddrcodec.h>
#include <core/util/serviceresult.h>

#include <tests/support/samplerecords.h>

#include <QtTest>

// A QList of a declared metatype is a metatype too, so this line lets the tables carry whole entry
// lists in one column.
Q_DECLARE_METATYPE(LocalPayloadCodec::StoredProperty)

namespace {

// fromHex skips characters that are not hex digits. Adjacent literals are joined before the call,
// which lets the tables split a frame field by field.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// Both constants are filled before main runs. What they call must not need a namespace-scope
// object of another source file that is itself initialised at run time, because the order between
// files is not fixed.
const QByteArray deviceRecord = DeviceInfoCodec::encode(sampleDevice());
const QByteArray requestRecord = RequestDeviceInfoCodec::encode(sampleRequest());

} // namespace

// QtTest runs the slots in the order they are declared. A slot ending in _data fills the table for
// its namesake, which then runs once per row.
class Tst_localpayloadcodec : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void commandFrame_data();
    void commandFrame();
    void notificationFrame_data();
    void notificationFrame();
    void requestRecordLayout();
    void decodeDevice_data();
    void decodeDevice();
    void decodeOthers();
    void decodeStoreProperties_data();
    void decodeStoreProperties();
    void decodeRejects_data();
    void decodeRejects();
};

// A frame is four fixed bytes, the 16-bit command, the 32-bit count N, and the payload behind a
// 32-bit length of its own. N equals that length, so it leaves out the four length bytes. These
// numbers are big-endian.
void Tst_localpayloadcodec::commandFrame_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("frame");

    // The device commands all carry the 1444-byte record wrapped once more:
    // N = 1448, then its prefix, then the record's own length 1444.
    for (const quint16 command : {1, 2, 3, 4, 5, 7, 8, 9, 11, 18}) {
        const QByteArray header = hex("7847AB1F") + QByteArray::fromHex(QByteArray::number(command, 16).rightJustified(4, '0'))
                                  + hex("000005A8" "000005A8" "000005A4");
        QTest::newRow(serviceCommandName(command))
            << int(command) << LocalPayloadCodec::encodeDevice(sampleDevice()) << header + deviceRecord;
    }
    // 0x5B0 is 1456: 1448 for the wrapped record, four for the text length and four for "ab" in
    // big-endian UTF-16. The user follows the record instead of lying inside it.
    QTest::newRow("CmdPlugin with a user")
        << 1 << LocalPayloadCodec::encodeDevice(sampleDevice(), QStringLiteral("ab"))
        << hex("7847AB1F" "0001" "000005B0" "000005B0" "000005A4") + deviceRecord + hex("00000004" "00610062");
    // 0x5B7 is 1463: 1448 for the wrapped record, 6 for the key with its length and 9 for the
    // variant, which is type 2 for int, a null flag and the value 5.
    QTest::newRow("CmdSetParameter")
        << 10 << LocalPayloadCodec::encodeSetParameter(sampleDevice(), QStringLiteral("k"), QVariant(5))
        << hex("7847AB1F" "000A" "000005B7" "000005B7" "000005A4") + deviceRecord
               + hex("00000002" "006B" "00000002" "00" "00000005");
    // The extra field lies inside the wrapped record, so the inner length grows too, from 1444 to
    // 1448. 300 is 0x012C and stands low byte first, unlike the lengths around it.
    QTest::newRow("CmdRestartTimeout")
        << 12 << LocalPayloadCodec::encodeRestartTimeout(sampleDevice(), 300)
        << hex("7847AB1F" "000C" "000005AC" "000005AC" "000005A8") + deviceRecord + hex("2C010000");
    for (const quint16 command : {13, 14, 15, 16}) {
        const QByteArray header = hex("7847AB1F") + QByteArray::fromHex(QByteArray::number(command, 16).rightJustified(4, '0'))
                                  + hex("000007E4" "000007E4" "000007E0");
        QTest::newRow(serviceCommandName(command))
            << int(command) << LocalPayloadCodec::encodeRequest(sampleRequest()) << header + requestRecord;
    }
    // Not wrapped: the entries follow the prefix directly.
    QTest::newRow("CmdStoreProperties, a value and a removal")
        << 17
        << LocalPayloadCodec::encodeStoreProperties({{false, QStringLiteral("a/b"), QVariant(true)},
                                                     {true, QStringLiteral("c"), QVariant()}})
        << hex("7847AB1F" "0011" "00000027" "00000027"
               "00000001" "00" "00" "00000006" "0061002F0062" "00000001" "00" "01"
               "00000001" "00" "01" "00000002" "0063" "00000000" "01");
}

void Tst_localpayloadcodec::commandFrame()
{
    QFETCH(int, command);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, frame);
    QCOMPARE(RyxFrame::encode(quint16(command), payload).toHex(), frame.toHex());
}

// Notification types are numbered apart from commands: type 1 has no payload here, while command 1
// carries a device record.
void Tst_localpayloadcodec::notificationFrame_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("frame");

    QTest::newRow("0 hello is 19 bytes")
        << 0 << QByteArray(LocalPayloadCodec::Hello, LocalPayloadCodec::HelloSize)
        << hex("7847AB1F" "0000" "00000005" "00000005" "48656C6C6F");
    // With nothing to send N is 0 and the payload's own length is left out too: 4 + 2 + 4 = 10
    // bytes.
    QTest::newRow("1 device state changed is 10 bytes") << 1 << QByteArray() << hex("7847AB1F" "0001" "00000000");
    QTest::newRow("2 auto-disconnect warning")
        << 2 << LocalPayloadCodec::encodeDevice(sampleDevice())
        << hex("7847AB1F" "0002" "000005A8" "000005A8" "000005A4") + deviceRecord;
    for (const quint16 type : {3, 4, 5, 6, 7, 8}) {
        const QByteArray header = hex("7847AB1F") + QByteArray::fromHex(QByteArray::number(type, 16).rightJustified(4, '0'))
                                  + hex("000007E4" "000007E4" "000007E0");
        QTest::newRow(qPrintable(QStringLiteral("%1 port request record").arg(type)))
            << int(type) << LocalPayloadCodec::encodeRequest(sampleRequest()) << header + requestRecord;
    }
    // Two records are wrapped one by one and then together. The inner part is 4 + 68 + 4 + 8 = 84
    // bytes, 0x54; its length makes it 88, 0x58, and the 14 bytes before that give 102.
    QTest::newRow("9 owner ousted is 102 bytes")
        << 9 << LocalPayloadCodec::encodeOwnerOusted(sampleServer(), sampleOusted())
        << hex("7847AB1F" "0009" "00000058" "00000058" "00000054" "00000044") + InAddrCodec::encode(sampleServer())
               + hex("00000008") + VaraOustedCodec::encode(sampleOusted());
    QTest::newRow("10 configuration changed is 10 bytes") << 10 << QByteArray() << hex("7847AB1F" "000A" "00000000");
}

void Tst_localpayloadcodec::notificationFrame()
{
    QFETCH(int, type);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, frame);
    QCOMPARE(RyxFrame::encodeNotification(quint16(type), payload).toHex(), frame.toHex());
}

// Checks the record by offset: the device record at 0, the owner host at 1444, the name at 1472,
// two padding bytes at 1986 and the requester host at 1988, 2016 bytes in all.
void Tst_localpayloadcodec::requestRecordLayout()
{
    REQUEST_DEVICE_INFO request = sampleRequest();
    // One host gets a port and the other an interface index, so the two neighbouring fields cannot
    // be swapped unnoticed.
    request.ownerHost.port = 9310;
    request.requesterHost.interfaceIndex = 3;
    const QByteArray bytes = RequestDeviceInfoCodec::encode(request);
    QCOMPARE(bytes.size(), 2016);
    QCOMPARE(bytes.left(1444).toHex(), deviceRecord.toHex());
    // Within a host's 28 bytes the port is at offset 20 and the interface index at 24, low byte
    // first: 9310 is 0x245E and appears as 5E240000.
    QCOMPARE(bytes.mid(1444, 28).toHex(), hex("C0000207" "000000000000000000000000" "00000000" "5E240000" "00000000").toHex());
    // The name is little-endian UTF-16, while texts that follow a record are big-endian. Ten
    // characters take 20 bytes and the NUL two more.
    QCOMPARE(bytes.mid(1472, 22).toHex(), hex("62006F0062004000" "6C006100700074006F007000" "0000").toHex());
    QCOMPARE(bytes.mid(1986, 2).toHex(), hex("0000").toHex());
    QCOMPARE(bytes.mid(1988, 28).toHex(), hex("0A000002" "000000000000000000000000" "00000000" "00000000" "03000000").toHex());

    REQUEST_DEVICE_INFO decoded;
    QCOMPARE(RequestDeviceInfoCodec::decode(bytes, decoded), ResultSuccess);
    QCOMPARE(RequestDeviceInfoCodec::encode(decoded).toHex(), bytes.toHex());

    // The name keeps its NUL inside the field; the unused bytes stay zero.
    request.requesterName = QString(300, QLatin1Char('x'));
    const QByteArray cut = RequestDeviceInfoCodec::encode(request);
    // The field has 257 units. Of the 300 characters 256 are kept: unit 255 is still an x, 0x78,
    // and unit 256 is the NUL.
    QCOMPARE(cut.mid(1472 + 2 * 255, 4).toHex(), hex("78000000").toHex());
    QCOMPARE(cut.mid(1986, 2).toHex(), hex("0000").toHex());
    QCOMPARE(RequestDeviceInfoCodec::decode(cut, decoded), ResultSuccess);
    QCOMPARE(decoded.requesterName, QString(256, QLatin1Char('x')));
}

void Tst_localpayloadcodec::decodeDevice_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("user");

    QTest::newRow("record alone") << LocalPayloadCodec::encodeDevice(sampleDevice()) << QString();
    QTest::newRow("record and user")
        << LocalPayloadCodec::encodeDevice(sampleDevice(), QStringLiteral("ana")) << QStringLiteral("ana");
    // An older writer may give a longer record; the first 1444 bytes count.
    QTest::newRow("longer record") << RyxFrame::wrapRecord(deviceRecord + QByteArray(4, '\x7f')) << QString();
}

void Tst_localpayloadcodec::decodeDevice()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, user);
    DEVICE_INFO info;
    // Starts non-empty, so a payload without a user text must clear it and not leave it alone.
    QString decodedUser = QStringLiteral("stale");
    QCOMPARE(LocalPayloadCodec::decodeDevice(payload, info, &decodedUser), ResultSuccess);
    QCOMPARE(DeviceInfoCodec::encode(info).toHex(), deviceRecord.toHex());
    QCOMPARE(decodedUser, user);
}

void Tst_localpayloadcodec::decodeOthers()
{
    DEVICE_INFO info;
    QString key;
    QVariant value;
    QCOMPARE(LocalPayloadCodec::decodeSetParameter(
                 LocalPayloadCodec::encodeSetParameter(sampleDevice(), QStringLiteral("autoConnect3"), QVariant(true)),
                 info, key, value),
             ResultSuccess);
    QCOMPARE(DeviceInfoCodec::encode(info).toHex(), deviceRecord.toHex());
    QCOMPARE(key, QStringLiteral("autoConnect3"));
    QCOMPARE(value, QVariant(true));

    // Only the low half of the 32-bit field counts.
    quint16 extra = 0;
    // Read low byte first the field is 0x0001002C, 65580, and its low half 0x002C is the 44
    // expected below.
    const QByteArray restart = RyxFrame::wrapRecord(deviceRecord + hex("2C000100"));
    QCOMPARE(LocalPayloadCodec::decodeRestartTimeout(restart, info, extra), ResultSuccess);
    QCOMPARE(extra, quint16(44));

    REQUEST_DEVICE_INFO request;
    QCOMPARE(LocalPayloadCodec::decodeRequest(LocalPayloadCodec::encodeRequest(sampleRequest()), request),
             ResultSuccess);
    QCOMPARE(RequestDeviceInfoCodec::encode(request).toHex(), requestRecord.toHex());

    InAddr server;
    varaOusted ousted;
    QCOMPARE(LocalPayloadCodec::decodeOwnerOusted(LocalPayloadCodec::encodeOwnerOusted(sampleServer(), sampleOusted()),
                                                  server, ousted),
             ResultSuccess);
    QCOMPARE(InAddrCodec::encode(server).toHex(), InAddrCodec::encode(sampleServer()).toHex());
    QCOMPARE(VaraOustedCodec::encode(ousted).toHex(), VaraOustedCodec::encode(sampleOusted()).toHex());
}

// An entry is sent as a bool variant for remove, the key with its length, and the value variant.
// For "a/b" and true that is 6 + 10 + 6 = 22 bytes, for the removal of "c" 6 + 6 + 5 = 17, hence
// the 39, 0x27, in commandFrame_data.
void Tst_localpayloadcodec::decodeStoreProperties_data()
{
    QTest::addColumn<QList<LocalPayloadCodec::StoredProperty>>("entries");

    QTest::newRow("no entry") << QList<LocalPayloadCodec::StoredProperty>{};
    QTest::newRow("value, removal, marker")
        << QList<LocalPayloadCodec::StoredProperty>{
               {false, QStringLiteral("slots/192.0.2.10/port"), QVariant(9200)},
               {true, QStringLiteral("slots/192.0.2.10/slot 3"), QVariant()},
               {false, QStringLiteral("options/mcAddresses/__endarray_size__"), QVariant(-1)}};
    QTest::newRow("lists and maps")
        << QList<LocalPayloadCodec::StoredProperty>{
               {false, QStringLiteral("options/recent"), QVariant(QStringList{QStringLiteral("a"), QString()})},
               {false, QStringLiteral("options/raw"), QVariant::fromValue(QByteArrayList{"x", QByteArray()})},
               {false, QStringLiteral("options/nested"),
                QVariant(QVariantList{QVariantMap{{QStringLiteral("k"), QVariantList{1, QStringLiteral("v")}}},
                                      QVariantHash{{QStringLiteral("h"), 2.5}}, QVariant()})},
               {false, QStringLiteral("options/empty"), QVariant(QVariantList{})}};
    QTest::newRow("plain values")
        << QList<LocalPayloadCodec::StoredProperty>{
               {false, QStringLiteral("options/secret"), QVariant(QByteArray("c2VjcmV0"))},
               {false, QStringLiteral("options/when"), QVariant(QDateTime(QDate(2026, 12, 21), QTime(20, 0), Qt::UTC))},
               {false, QStringLiteral("options/size"), QVariant(QSize(640, 480))},
               {false, QStringLiteral("options/ratio"), QVariant(0.75)},
               {false, QStringLiteral("options/count"), QVariant(qulonglong(1) << 40)}};
}

void Tst_localpayloadcodec::decodeStoreProperties()
{
    QFETCH(QList<LocalPayloadCodec::StoredProperty>, entries);
    // Starts with one entry, so a decoder that appended instead of replacing would fail the size
    // check, even in the row without entries.
    QList<LocalPayloadCodec::StoredProperty> decoded{{true, QStringLiteral("stale"), QVariant()}};
    QCOMPARE(LocalPayloadCodec::decodeStoreProperties(LocalPayloadCodec::encodeStoreProperties(entries), decoded),
             ResultSuccess);
    QCOMPARE(decoded.size(), entries.size());
    for (qsizetype i = 0; i < entries.size(); ++i) {
        QCOMPARE(decoded[i].remove, entries[i].remove);
        QCOMPARE(decoded[i].key, entries[i].key);
        QCOMPARE(decoded[i].value, entries[i].value);
    }
}

// The type column picks the decoder in decodeRejects and mixes two numberings: 3 and 9 are
// notification types, 10, 12 and 17 are commands, and 1 and 2 both mean decodeDevice, with and
// without the user text.
void Tst_localpayloadcodec::decodeRejects_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("payload");

    const QByteArray device = LocalPayloadCodec::encodeDevice(sampleDevice());
    const QByteArray request = LocalPayloadCodec::encodeRequest(sampleRequest());
    QTest::newRow("no payload") << 2 << QByteArray();
    QTest::newRow("prefix cut") << 2 << hex("000005");
    // The prefix says 1443 and 1443 bytes follow, so only a check against the record size can
    // refuse it.
    QTest::newRow("device record one byte short") << 2 << RyxFrame::wrapRecord(deviceRecord.left(1443));
    QTest::newRow("device record null") << 2 << hex("FFFFFFFF");
    QTest::newRow("record length beyond the payload") << 2 << device.left(1000);
    // Eight bytes of text are announced and two follow. Type 1 is needed, as it asks for the user
    // text.
    QTest::newRow("user text cut") << 1 << device + hex("00000008" "0061");
    QTest::newRow("request record one byte short") << 3 << RyxFrame::wrapRecord(requestRecord.left(2015));
    QTest::newRow("request given a device record") << 3 << device;
    QTest::newRow("restart record without its seconds") << 12 << device;
    QTest::newRow("parameter without its value") << 10 << device + hex("00000002" "006B");
    // The server record is cut from 68 to 67 bytes before it is wrapped, so the length prefixes
    // are correct and the size alone is wrong.
    QTest::newRow("ousted server record short")
        << 9 << RyxFrame::wrapRecord(RyxFrame::wrapRecord(InAddrCodec::encode(sampleServer()).left(67))
                                     + RyxFrame::wrapRecord(VaraOustedCodec::encode(sampleOusted())));
    QTest::newRow("ousted record missing") << 9 << RyxFrame::wrapRecord(RyxFrame::wrapRecord(InAddrCodec::encode(sampleServer())));
    QTest::newRow("settings entry cut") << 17 << LocalPayloadCodec::encodeStoreProperties({{false, QStringLiteral("k"), QVariant(1)}}).chopped(1);
    // Bool false, key "k", then the value.
    const QByteArray entryHead = hex("00000001" "00" "00" "00000002" "006B");
    // Type 9 is a variant list. It claims 0xFFFFFFF9 elements, 4294967289, and one int follows.
    QTest::newRow("list count above the payload") << 17 << entryHead + hex("00000009" "00" "FFFFFFF9" "00000002" "00" "00000001");
    QTest::newRow("string list count above the payload") << 10 << device + hex("00000002" "006B" "0000000B" "00" "7FFFFFFF" "00000000");
    QTest::newRow("map count above the payload") << 17 << entryHead + hex("00000008" "00" "10000000");
    // Seventeen lists, each the only element of the one before. The counts are true and the
    // innermost int is complete, so depth alone is the reason to refuse it.
    QByteArray deep = entryHead;
    for (int level = 0; level < 17; ++level)
        deep += hex("00000009" "00" "00000001");
    QTest::newRow("lists nested too deep") << 17 << deep + hex("00000002" "00" "00000001");
    QTest::newRow("bit array of negative length") << 17 << entryHead + hex("0000000D" "00" "FFFFF90000046500" "6E00");
}

void Tst_localpayloadcodec::decodeRejects()
{
    QFETCH(int, type);
    QFETCH(QByteArray, payload);

    // Starts as success, so a type that has no case below fails the final comparison.
    ServiceResult result = ResultSuccess;
    DEVICE_INFO info;
    switch (type) {
    case 1: {
        QString user;
        result = LocalPayloadCodec::decodeDevice(payload, info, &user);
        break;
    }
    case 2:
        result = LocalPayloadCodec::decodeDevice(payload, info);
        break;
    case 3: {
        REQUEST_DEVICE_INFO request;
        result = LocalPayloadCodec::decodeRequest(payload, request);
        break;
    }
    case 9: {
        InAddr server;
        varaOusted ousted;
        result = LocalPayloadCodec::decodeOwnerOusted(payload, server, ousted);
        break;
    }
    case 10: {
        QString key;
        QVariant value;
        result = LocalPayloadCodec::decodeSetParameter(payload, info, key, value);
        break;
    }
    case 12: {
        quint16 extra = 0;
        result = LocalPayloadCodec::decodeRestartTimeout(payload, info, extra);
        break;
    }
    case 17: {
        QList<LocalPayloadCodec::StoredProperty> entries;
        result = LocalPayloadCodec::decodeStoreProperties(payload, entries);
        break;
    }
    }
    QCOMPARE(result, ResultInvalidParameter);
}

QTEST_GUILESS_MAIN(Tst_localpayloadcodec)
#include "tst_localpayloadcodec.moc"
