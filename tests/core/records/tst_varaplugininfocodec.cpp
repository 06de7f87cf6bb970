/*
 * Checks how an owner name held as UTF-16 becomes UTF-8 of at most 31 bytes, and how plugin
 * records are validated and filled. units() builds the raw field for the name rows, which probe
 * the cut at byte 31, surrogates and the end of the text. The other tests encode a record and look
 * at its length field or its port key, both at fixed offsets.
 */
#include <core/records/deviceinfo.h>
#include <core/records/deviceinfocodec.h>
#include <core/records/varaplugininfocodec.h>
#include <core/util/bytes.h>
#include <core/util/serviceresult.h>

#include <QtTest>

namespace {

// The owner name field of DEVICE_INFO as UTF-16LE units, no NUL added.
QByteArray units(const QString &text)
{
    // Two bytes for each UTF-16 unit, so a surrogate pair takes four. As there is no terminator, a
    // reader depends on the unit count it is given.
    QByteArray bytes(text.size() * 2, '\0');
    for (qsizetype i = 0; i < text.size(); ++i)
        putU16Le(bytes.data(), size_t(2 * i), text.at(i).unicode());
    return bytes;
}

} // namespace

class Tst_varaplugininfocodec : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void ownerName_data();
    void ownerName();
    void decodeChecksLength_data();
    void decodeChecksLength();
    void byte116FromDeviceInfo();
};

void Tst_varaplugininfocodec::ownerName_data()
{
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<QByteArray>("utf8");

    QTest::newRow("short ASCII") << units(QStringLiteral("ann@pc")) << QByteArray("ann@pc");
    QTest::newRow("31 ASCII bytes fill the field") << units(QString(40, QLatin1Char('a'))) << QByteArray(31, 'a');
    // 29 letters and the three bytes of € make 32, one over the limit. The character is dropped
    // whole, since a cut at 31 would leave invalid UTF-8.
    QTest::newRow("€ across byte 31 is left out") << units(QString(29, QLatin1Char('a')) + QStringLiteral("€"))
                                                  << QByteArray(29, 'a');
    // Here the last character has two bytes, and 29 + 2 = 31 just fits.
    QTest::newRow("ä ending at byte 31 stays") << units(QString(29, QLatin1Char('a')) + QStringLiteral("ä"))
                                               << QByteArray(29, 'a') + "\xC3\xA4";
    // This character needs four bytes in UTF-8: 28 + 4 = 32 is too long, while 27 + 4 = 31 in the
    // next row fits.
    QTest::newRow("surrogate pair across byte 31 is left out")
        << units(QString(28, QLatin1Char('a')) + QString::fromUtf8("\xF0\x9F\x98\x80")) << QByteArray(28, 'a');
    QTest::newRow("surrogate pair ending at byte 31 stays")
        << units(QString(27, QLatin1Char('a')) + QString::fromUtf8("\xF0\x9F\x98\x80"))
        << QByteArray(27, 'a') + "\xF0\x9F\x98\x80";
    // An unpaired surrogate has no UTF-8 form and becomes U+FFFD, the bytes EF BF BD. The literal
    // is split because a b directly behind \xBD would be read as another hex digit.
    QTest::newRow("lone high surrogate") << units(QStringLiteral("a") + QChar(0xD83D) + QStringLiteral("b"))
                                         << QByteArray("a\xEF\xBF\xBD" "b");
    QTest::newRow("ends at the first NUL") << units(QStringLiteral("ann") + QChar(0) + QStringLiteral("bob"))
                                           << QByteArray("ann");
    QTest::newRow("257 units without a NUL") << units(QString(257, QLatin1Char('z'))) << QByteArray(31, 'z');
}

void Tst_varaplugininfocodec::ownerName()
{
    QFETCH(QByteArray, field);
    QFETCH(QByteArray, utf8);
    // The field's size is in bytes but the argument counts UTF-16 units, hence the halving.
    QCOMPARE(VaraPluginInfoCodec::ownerNameUtf8(field.constData(), size_t(field.size() / 2)), utf8);
}

void Tst_varaplugininfocodec::decodeChecksLength_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<ServiceResult>("result");

    VARA_PLUGIN_INFO info;
    info.ownerName = "ann";
    const QByteArray record = VaraPluginInfoCodec::encode(info);
    QByteArray wrongLength = record;
    // The buffer keeps its full size, so the rejection has to come from the stored 100.
    putU32Le(wrongLength.data(), 0, 100);
    QTest::newRow("length field not 120") << wrongLength << ResultInvalidParameter;
}

void Tst_varaplugininfocodec::decodeChecksLength()
{
    QFETCH(QByteArray, bytes);
    QFETCH(ServiceResult, result);
    VARA_PLUGIN_INFO out;
    out.ownerName = "unchanged";
    QCOMPARE(VaraPluginInfoCodec::decode(bytes, out), result);
    QCOMPARE(out.ownerName, result == ResultSuccess ? QByteArray("ann") : QByteArray("unchanged"));
}

void Tst_varaplugininfocodec::byte116FromDeviceInfo()
{
    // Byte 1144 is the NUL behind a full port key in every record DeviceInfoCodec writes.
    DEVICE_INFO device;
    // 64 characters fill the port key completely, bytes 52 to 115 of the record, so byte 116 comes
    // directly behind the last one.
    device.portKey = QByteArray(64, 'k');
    const VARA_PLUGIN_INFO info = VaraPluginInfoCodec::fromDeviceInfo(device, 1);
    QCOMPARE(info.portKey, QByteArray(64, 'k'));
    QCOMPARE(info.byte116, uint8_t(0));
    const QByteArray record = VaraPluginInfoCodec::encode(info);
    QCOMPARE(record.mid(52, 64), QByteArray(64, 'k'));
    QCOMPARE(record.at(51), '\0');
}

QTEST_GUILESS_MAIN(Tst_varaplugininfocodec)
#include "tst_varaplugininfocodec.moc"
