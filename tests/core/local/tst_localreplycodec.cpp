/*
 * Checks how replies of the local service, which have no frame around them, are cut from the bytes
 * received, written and read. cutReply is told the command as well as the bytes, because the form
 * of a reply depends on the command. It answers whether a whole reply is there, more is needed,
 * the bytes are wrong, or the command has no reply form. The encode and decode tests then hold the
 * same forms against hand-written hex.
 */
#include <core/local/localreplycodec.h>

#include <core/local/cryxservicerequest.h>
#include <core/records/deviceinfocodec.h>
#include <core/util/serviceresult.h>

#include <tests/support/samplerecords.h>

#include <QtTest>

Q_DECLARE_METATYPE(LocalReplyCodec::ReplyCut)

namespace {

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

const QByteArray deviceRecord = DeviceInfoCodec::encode(sampleDevice());

} // namespace

class Tst_localreplycodec : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cutReply_data();
    void cutReply();
    void encode_data();
    void encode();
    void decodeResult();
    void decodeForms();
    void decodeRejects();
};

// The size column counts only in rows with Complete; in the others cutReply's size is not
// compared.
void Tst_localreplycodec::cutReply_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<LocalReplyCodec::ReplyCut>("cut");
    QTest::addColumn<int>("size");

    using Cut = LocalReplyCodec::ReplyCut;
    const QByteArray success = LocalReplyCodec::encodeResult(ResultSuccess, sampleDevice());
    const QByteArray state2 = LocalReplyCodec::encodeState2(sampleDevice(), VaraStateActivated);

    // A non-zero result ends the reply after its four bytes, and the two bytes behind it are not
    // counted in.
    QTest::newRow("CmdPlugin failure is the result alone") << 1 << hex("0000001A" "7878") << Cut::Complete << 4;
    // 1452 is 4 for the result, 4 for the length and 1444 for the record.
    QTest::newRow("CmdPlugin success with its record") << 1 << success << Cut::Complete << 1452;
    QTest::newRow("CmdPlugin success, record one byte short") << 1 << success.chopped(1) << Cut::Incomplete << 0;
    QTest::newRow("CmdPlugout success, record length not yet in") << 2 << hex("00000000" "0000") << Cut::Incomplete << 0;
    // A null record is complete for the cutter, 4 + 4 bytes, although decodeResult refuses it
    // further down.
    QTest::newRow("CmdPluginEx success with a null record") << 9 << hex("00000000" "FFFFFFFF") << Cut::Complete << 8;
    // A length above the cap is refused at once. Reported as Incomplete, it would keep the caller
    // waiting for two gigabytes.
    QTest::newRow("CmdDeactivate record above the cap") << 4 << hex("00000000" "7FFFFFFF") << Cut::Malformed << 0;
    QTest::newRow("CmdState") << 5 << hex("00000006") << Cut::Complete << 4;
    QTest::newRow("CmdState three bytes") << 5 << hex("000000") << Cut::Incomplete << 0;
    QTest::newRow("CmdMntDevices one character") << 6 << QByteArray("1") << Cut::Complete << 1;
    QTest::newRow("CmdMntDevices nothing yet") << 6 << QByteArray() << Cut::Incomplete << 0;
    // 20 is a four-byte length and 16 bytes of counters, as for CmdCompressionInfo.
    QTest::newRow("CmdMntServerInfo") << 7 << LocalReplyCodec::encodeTransferCounters({}) << Cut::Complete << 20;
    QTest::newRow("CmdMntServerInfo one byte short")
        << 7 << LocalReplyCodec::encodeTransferCounters({}).chopped(1) << Cut::Incomplete << 0;
    QTest::newRow("CmdReactivateList") << 8 << QByteArray("0") << Cut::Complete << 1;
    QTest::newRow("CmdSetParameter") << 10 << hex("0000002C") << Cut::Complete << 4;
    QTest::newRow("CmdCompressionInfo") << 11 << LocalReplyCodec::encodeCompressionCounters({}) << Cut::Complete << 20;
    for (int command = 12; command <= 16; ++command)
        QTest::newRow(serviceCommandName(quint16(command))) << command << QByteArray("1") << Cut::Complete << 1;
    QTest::newRow("CmdStoreProperties") << 17 << hex("00000000") << Cut::Complete << 4;
    // The reply is 2 + 4 + 1444 + 4 = 1454 bytes. The two bytes appended look like the start of
    // another reply and must not be counted.
    QTest::newRow("CmdState2") << 18 << state2 + hex("0012") << Cut::Complete << 1454;
    QTest::newRow("CmdState2 state not yet in") << 18 << state2.chopped(1) << Cut::Incomplete << 0;
    // The lead must be 0x0012, the command's own number 18, and a wrong one is reported before the
    // record has arrived.
    QTest::newRow("CmdState2 wrong lead") << 18 << hex("0005" "000005A4") << Cut::Malformed << 0;
    // Commands 1 to 18 have a reply form, so 0 and 19 test both edges.
    QTest::newRow("type 0 has no reply") << 0 << QByteArray("1") << Cut::NoForm << 0;
    QTest::newRow("type 19 has no reply") << 19 << QByteArray("1") << Cut::NoForm << 0;
}

void Tst_localreplycodec::cutReply()
{
    QFETCH(int, command);
    QFETCH(QByteArray, bytes);
    QFETCH(LocalReplyCodec::ReplyCut, cut);
    QFETCH(int, size);
    qsizetype cutSize = 0;
    QCOMPARE(LocalReplyCodec::cutReply(quint16(command), bytes, cutSize), cut);
    if (cut == LocalReplyCodec::ReplyCut::Complete)
        QCOMPARE(cutSize, qsizetype(size));
}

void Tst_localreplycodec::encode_data()
{
    QTest::addColumn<QByteArray>("encoded");
    QTest::addColumn<QByteArray>("golden");

    QTest::newRow("result 0 and the record")
        << LocalReplyCodec::encodeResult(ResultSuccess, sampleDevice()) << hex("00000000" "000005A4") + deviceRecord;
    // With no device given the result is all there is; -2 as a 32-bit number is FFFFFFFE.
    QTest::newRow("negative result") << LocalReplyCodec::encodeResult(ServiceResult(0xFFFFFFFEu)) << hex("FFFFFFFE");
    QTest::newRow("state") << LocalReplyCodec::encodeState(VaraStateUnknown) << hex("00000007");
    // Flags are the characters 1 and 0, not bytes of those values.
    QTest::newRow("flag set") << LocalReplyCodec::encodeFlag(true) << QByteArray("1");
    QTest::newRow("flag clear") << LocalReplyCodec::encodeFlag(false) << QByteArray("0");
    QTest::newRow("acknowledge") << LocalReplyCodec::encodeAcknowledge() << QByteArray("1");
    // Counters in host order inside a big-endian length.
    QTest::newRow("transfer counters")
        << LocalReplyCodec::encodeTransferCounters({1, 2, 3, 4})
        << hex("00000010" "01000000" "02000000" "03000000" "04000000");
    // 0x0000000100000002 is written low byte first, so the 2 comes before the 1.
    QTest::newRow("compression counters, two 64-bit values")
        << LocalReplyCodec::encodeCompressionCounters({0x0000000100000002ull, 5})
        << hex("00000010" "0200000001000000" "0500000000000000");
    QTest::newRow("state2 is 1454 bytes")
        << LocalReplyCodec::encodeState2(sampleDevice(), VaraStateActivated)
        << hex("0012" "000005A4") + deviceRecord + hex("00000001");
}

void Tst_localreplycodec::encode()
{
    QFETCH(QByteArray, encoded);
    QFETCH(QByteArray, golden);
    QCOMPARE(encoded.toHex(), golden.toHex());
}

// Two outcomes are kept apart: the return value says whether the bytes could be read, and result
// holds what the service answered. A failure that was read correctly therefore returns
// ResultSuccess.
void Tst_localreplycodec::decodeResult()
{
    DEVICE_INFO updated;
    // Starts as an error, so the zero really has to be stored.
    ServiceResult result = ResultUnknownError;
    QCOMPARE(LocalReplyCodec::decodeResult(hex("00000000" "000005A4") + deviceRecord, result, updated),
             ResultSuccess);
    QCOMPARE(result, ResultSuccess);
    QCOMPARE(DeviceInfoCodec::encode(updated).toHex(), deviceRecord.toHex());

    // A failure carries no record: the caller's record stays as it was.
    DEVICE_INFO untouched;
    QCOMPARE(LocalReplyCodec::decodeResult(hex("00000019"), result, untouched), ResultSuccess);
    QCOMPARE(result, ResultDeviceInUse);
    // 0x12C is 300, which has to come out as protocolErrorResult(100).
    QCOMPARE(LocalReplyCodec::decodeResult(hex("0000012C"), result, untouched), ResultSuccess);
    QCOMPARE(result, protocolErrorResult(100));
    QCOMPARE(DeviceInfoCodec::encode(untouched).toHex(), DeviceInfoCodec::encode(DEVICE_INFO()).toHex());

    // Success without a record, with a null one or with one of 1443 bytes is refused. The last has
    // a correct length prefix, so the record size itself is what counts.
    QCOMPARE(LocalReplyCodec::decodeResult(hex("00000000"), result, updated), ResultInvalidParameter);
    QCOMPARE(LocalReplyCodec::decodeResult(hex("00000000" "FFFFFFFF"), result, updated), ResultInvalidParameter);
    QCOMPARE(LocalReplyCodec::decodeResult(hex("00000000" "000005A3") + deviceRecord.left(1443), result, updated),
             ResultInvalidParameter);
}

void Tst_localreplycodec::decodeForms()
{
    VaraDeviceState state = VaraStateActivating;
    QCOMPARE(LocalReplyCodec::decodeState(hex("00000006"), state), ResultSuccess);
    QCOMPARE(state, VaraStateAvailable);
    // A newer service's state is passed on as it came.
    QCOMPARE(LocalReplyCodec::decodeState(hex("0000000C"), state), ResultSuccess);
    QCOMPARE(state, VaraDeviceState(12));

    bool set = false;
    // Set first and cleared next, so both calls have to change the variable.
    QCOMPARE(LocalReplyCodec::decodeFlag("1", set), ResultSuccess);
    QVERIFY(set);
    QCOMPARE(LocalReplyCodec::decodeFlag("0", set), ResultSuccess);
    QVERIFY(!set);

    LocalReplyCodec::TransferCounters transfer;
    // The counters come in pairs of rest and billions: 1 and 2 make 2 * 1000000000 + 1, and 255
    // and 256 make 256000000255, which needs 64 bits.
    QCOMPARE(LocalReplyCodec::decodeTransferCounters(hex("00000010" "01000000" "02000000" "FF000000" "00010000"),
                                                     transfer),
             ResultSuccess);
    QCOMPARE(transfer.sentTotal(), 2000000001ull);
    QCOMPARE(transfer.receivedTotal(), 256ull * 1000000000ull + 255ull);

    LocalReplyCodec::CompressionCounters compression;
    QCOMPARE(LocalReplyCodec::decodeCompressionCounters(hex("00000010" "0200000001000000" "0500000000000000"),
                                                        compression),
             ResultSuccess);
    QCOMPARE(compression.uncompressed, 0x0000000100000002ull);
    QCOMPARE(compression.compressed, 5ull);

    DEVICE_INFO info;
    QCOMPARE(LocalReplyCodec::decodeState2(hex("0012" "000005A4") + deviceRecord + hex("00000004"), info, state),
             ResultSuccess);
    QCOMPARE(state, VaraStateDeactivated);
    QCOMPARE(DeviceInfoCodec::encode(info).toHex(), deviceRecord.toHex());
}

void Tst_localreplycodec::decodeRejects()
{
    VaraDeviceState state = VaraStateActivating;
    bool set = false;
    LocalReplyCodec::TransferCounters transfer;
    LocalReplyCodec::CompressionCounters compression;
    DEVICE_INFO info;
    QCOMPARE(LocalReplyCodec::decodeState(hex("000000"), state), ResultInvalidParameter);
    QCOMPARE(LocalReplyCodec::decodeFlag("x", set), ResultInvalidParameter);
    QCOMPARE(LocalReplyCodec::decodeFlag("", set), ResultInvalidParameter);
    // Eight bytes are announced and present, which is consistent but half of what four counters
    // need.
    QCOMPARE(LocalReplyCodec::decodeTransferCounters(hex("00000008" "0100000002000000"), transfer),
             ResultInvalidParameter);
    QCOMPARE(LocalReplyCodec::decodeCompressionCounters(hex("00000010" "02000000"), compression),
             ResultInvalidParameter);
    // Complete apart from the lead, so nothing else can explain the refusal.
    QCOMPARE(LocalReplyCodec::decodeState2(hex("0005" "000005A4") + deviceRecord + hex("00000004"), info, state),
             ResultInvalidParameter);
    QCOMPARE(LocalReplyCodec::decodeState2(hex("0012" "000005A4") + deviceRecord, info, state),
             ResultInvalidParameter);
    // The 16-byte record has a matching length and the state behind it; only its size differs from
    // the 1444 bytes required.
    QCOMPARE(LocalReplyCodec::decodeState2(hex("0012" "00000010") + QByteArray(16, '\0') + hex("00000004"), info, state),
             ResultInvalidParameter);
}

QTEST_GUILESS_MAIN(Tst_localreplycodec)
#include "tst_localreplycodec.moc"
