#include <core/protocol/varacontrolurb.h>

#include <QtTest>

class Tst_varacontrolurb : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void records_data();
    void records();
    void outData();
};

void Tst_varacontrolurb::records_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QByteArray>("expected");

    VARAControlUrb string = VARAControlUrb::getStringDescriptor(0x11, 0x22, 2, 255);
    string.setIndex(0x0409);
    QTest::newRow("string 2, length 255, language 0x0409")
        << string.toRecord() << QByteArray::fromHex("1122" "00" "02" "000000ff" "00000008" "80" "06" "0302" "0409" "00ff");
    QTest::newRow("configuration 1, length 9")
        << VARAControlUrb::getConfigurationDescriptor(0x11, 0x22, 1, 9).toRecord()
        << QByteArray::fromHex("1122" "00" "02" "00000009" "00000008" "80" "06" "0201" "0000" "0009");
    QTest::newRow("configuration of total length 0x0122")
        << VARAControlUrb::getConfigurationDescriptor(3, 4, 0, 0x0122).toRecord()
        << QByteArray::fromHex("0304" "00" "02" "00000122" "00000008" "80" "06" "0200" "0000" "0122");
    QTest::newRow("new builder") << VARAControlUrb().toRecord()
                                 << QByteArray::fromHex("0000" "00" "02" "00000400" "00000008" "00" "00" "0000" "0000" "0000");
}

void Tst_varacontrolurb::records()
{
    QFETCH(QByteArray, record);
    QFETCH(QByteArray, expected);
    QCOMPARE(record.toHex(' '), expected.toHex(' '));
}

void Tst_varacontrolurb::outData()
{
    const VARAControlUrb urb = VARAControlUrb::getConfigurationDescriptor(0x11, 0x22, 1, 9);
    QCOMPARE(urb.serialize("abc").toHex(' '),
             (QByteArray::fromHex("1122" "00" "02" "00000009" "0000000b" "80" "06" "0201" "0000" "0009") + "abc")
                 .toHex(' '));
    // The builder keeps its own length for the next record.
    QCOMPARE(urb.length(), uint32_t(8));
}

QTEST_GUILESS_MAIN(Tst_varacontrolurb)
#include "tst_varacontrolurb.moc"
