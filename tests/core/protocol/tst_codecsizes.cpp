// The length check every fixed-size decoder makes before its first read:
// fewer bytes than its record are refused and leave the output as it was,
// the record's size and (where the peer may send more) longer ones are taken.

#include <core/protocol/varaheadercodec.h>
#include <core/protocol/varaoustedcodec.h>
#include <core/protocol/vararesponseheadercodec.h>
#include <core/records/deviceinfocodec.h>
#include <core/records/inaddrcodec.h>
#include <core/records/varaplugininfocodec.h>
#include <core/util/serviceresult.h>

#include <tests/support/samplerecords.h>

#include <QtTest>

#include <functional>
#include <map>

namespace {

// A decoder under test: rows cut whole, or fill it up with fill, to their
// length. decode presets one field of the output to mark and gives that
// field back after the call; a decode of whole sets it to decoded.
struct Decoder {
    QByteArray whole;
    char fill = 0;
    QVariant mark;
    QVariant decoded;
    std::function<ServiceResult(QByteArrayView bytes, QVariant &field)> decode;
    // The layout's recogniser on raw bytes, where it has one: no row's
    // bytes pass it.
    std::function<bool(QByteArrayView bytes)> recognises;
};

template <typename Record, typename Field>
Decoder decoderOf(const QByteArray &whole, char fill, ServiceResult (*decode)(QByteArrayView, Record &),
                  Field Record::*field, Field mark, Field decoded)
{
    Decoder decoder;
    decoder.whole = whole;
    decoder.fill = fill;
    decoder.mark = QVariant::fromValue(mark);
    decoder.decoded = QVariant::fromValue(decoded);
    decoder.decode = [decode, field, mark](QByteArrayView bytes, QVariant &value) {
        Record out;
        out.*field = mark;
        const ServiceResult result = decode(bytes, out);
        value = QVariant::fromValue(out.*field);
        return result;
    };
    return decoder;
}

QByteArray ipv4Address()
{
    QByteArray bytes(qsizetype(InAddrCodec::Size), '\0');
    bytes[0] = char(InAddrIpv4);
    return bytes;
}

QByteArray pluginRecord()
{
    VARA_PLUGIN_INFO info;
    info.ownerName = "ann";
    return VaraPluginInfoCodec::encode(info);
}

const Decoder &decoderNamed(const QByteArray &name)
{
    static const std::map<QByteArray, Decoder> decoders = [] {
        std::map<QByteArray, Decoder> all;
        all["request header"] = decoderOf(QByteArray(16, '\x01'), '\x01', &VaraHeaderCodec::decode,
                                          &VaraHeader::handle, uint32_t(77), uint32_t(0x01010101));
        all["response header"] = decoderOf(QByteArray(24, '\x01'), '\x01', &VaraResponseHeaderCodec::decode,
                                           &VaraResponseHeader::status, uint32_t(77), uint32_t(0x01010101));
        all["response header"].recognises = [](QByteArrayView bytes) { return isResponseHeader(bytes); };
        all["ousted"] = decoderOf(QByteArray(8, '\x01'), '\x01', &VaraOustedCodec::decode, &varaOusted::addr,
                                  uint8_t(9), uint8_t(1));
        all["DEVICE_INFO"] = decoderOf(DeviceInfoCodec::encode(sampleDevice()), '\x55', &DeviceInfoCodec::decode,
                                       &DEVICE_INFO::idVendor, uint16_t(0xbeef), sampleDevice().idVendor);
        all["InAddr"] = decoderOf(ipv4Address(), '\0', &InAddrCodec::decode, &InAddr::kind, uint32_t(InAddrIpv6),
                                  uint32_t(InAddrIpv4));
        all["plug-in info"] = decoderOf(pluginRecord(), '\0', &VaraPluginInfoCodec::decode,
                                        &VARA_PLUGIN_INFO::ownerName, QByteArray("unchanged"), QByteArray("ann"));
        return all;
    }();
    return decoders.at(name);
}

} // namespace

class Tst_codecsizes : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void decodeLength_data();
    void decodeLength();
};

void Tst_codecsizes::decodeLength_data()
{
    QTest::addColumn<QByteArray>("decoder");
    QTest::addColumn<int>("length");
    QTest::addColumn<ServiceResult>("result");

    const ServiceResult ok = ResultSuccess;
    const ServiceResult refused = ResultInvalidParameter;
    const auto row = [](const char *decoder, const char *name, int length, ServiceResult result) {
        QTest::addRow("%s: %s", decoder, name) << QByteArray(decoder) << length << result;
    };
    row("request header", "empty", 0, refused);
    row("request header", "one byte short", 15, refused);
    row("request header", "exact size", 16, ok);
    row("request header", "response header's 24 bytes", 24, ok);
    row("response header", "request header's 16 bytes", 16, refused);
    row("response header", "one byte short", 23, refused);
    row("response header", "exact size", 24, ok);
    row("ousted", "short form of two bytes", 2, refused);
    row("ousted", "one byte short", 7, refused);
    row("ousted", "exact size", 8, ok);
    row("DEVICE_INFO", "empty", 0, refused);
    row("DEVICE_INFO", "one byte short", 1443, refused);
    row("DEVICE_INFO", "exact size", 1444, ok);
    row("DEVICE_INFO", "longer record, as with command 12", 1448, ok);
    row("InAddr", "empty", 0, refused);
    row("InAddr", "one byte short", 67, refused);
    row("InAddr", "exact size", 68, ok);
    row("plug-in info", "one byte short", 119, refused);
    row("plug-in info", "whole record", 120, ok);
}

void Tst_codecsizes::decodeLength()
{
    QFETCH(QByteArray, decoder);
    QFETCH(int, length);
    QFETCH(ServiceResult, result);

    const Decoder &under = decoderNamed(decoder);
    const QByteArray bytes = under.whole.leftJustified(length, under.fill, true);
    QVariant field;
    QCOMPARE(under.decode(bytes, field), result);
    // A refused record leaves the caller's copy as it was.
    QCOMPARE(field, result == ResultSuccess ? under.decoded : under.mark);
    if (under.recognises)
        QVERIFY(!under.recognises(bytes));
}

QTEST_GUILESS_MAIN(Tst_codecsizes)
#include "tst_codecsizes.moc"
