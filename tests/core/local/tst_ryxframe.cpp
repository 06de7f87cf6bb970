#include <core/local/ryxframe.h>

#include <QtTest>

class Tst_ryxframe : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void encode_data();
    void encode();
    void encodeHeader_data();
    void encodeHeader();
};

namespace {

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// A record whose every byte differs from its neighbours, so a shift shows.
QByteArray patternRecord(int size)
{
    QByteArray record(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        record[i] = char(i * 7 + 1);
    return record;
}

} // namespace

void Tst_ryxframe::encode_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("frame");

    QTest::newRow("empty payload keeps its prefix")
        << 17 << QByteArray("") << hex("7847AB1F" "0011" "00000000" "00000000");
    QTest::newRow("null payload")
        << 6 << QByteArray() << hex("7847AB1F" "0006" "00000000" "FFFFFFFF");
    QTest::newRow("raw payload, hello")
        << 0 << QByteArray("Hello") << hex("7847AB1F" "0000" "00000005" "00000005") + "Hello";
    QTest::newRow("type in both bytes")
        << 0x1234 << QByteArray("\x01", 1) << hex("7847AB1F" "1234" "00000001" "00000001" "01");

    const QByteArray record = patternRecord(1444);
    QTest::newRow("wrapped 1444-byte record is 1462 bytes")
        << 1 << RyxFrame::wrapRecord(record)
        << hex("7847AB1F" "0001" "000005A8" "000005A8" "000005A4") + record;
}

void Tst_ryxframe::encode()
{
    QFETCH(int, type);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, frame);
    const QByteArray encoded = RyxFrame::encode(quint16(type), payload);
    QCOMPARE(encoded.toHex(), frame.toHex());
}

void Tst_ryxframe::encodeHeader_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("frame");

    QTest::newRow("device state changed") << 1 << hex("7847AB1F" "0001" "00000000");
    QTest::newRow("configuration changed") << 10 << hex("7847AB1F" "000A" "00000000");
}

void Tst_ryxframe::encodeHeader()
{
    QFETCH(int, type);
    QFETCH(QByteArray, frame);
    QCOMPARE(RyxFrame::encodeHeader(quint16(type)).toHex(), frame.toHex());
}

QTEST_GUILESS_MAIN(Tst_ryxframe)
#include "tst_ryxframe.moc"
