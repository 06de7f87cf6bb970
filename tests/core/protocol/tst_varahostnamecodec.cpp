/*
 * Checks that a decoded host name ends before the first NUL and is never longer than 63 bytes,
 * with empty input giving an empty name.
 */
#include <core/protocol/varahostnamecodec.h>

#include <QtTest>

class Tst_varahostnamecodec : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void decode_data();
    void decode();
};

void Tst_varahostnamecodec::decode_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("name");

    // 66 bytes with a distinct tail: the cut at 63 must end in "abc".
    const QByteArray longName = QByteArray(60, 'h') + "abcdef";
    QTest::newRow("plain name") << QByteArray("ryx-5000") << QByteArray("ryx-5000");
    // The explicit length 8 carries the bytes after the NUL into the array; without it QByteArray
    // would stop at "ryx".
    QTest::newRow("with its NUL") << QByteArray("ryx\0junk", 8) << QByteArray("ryx");
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("63 bytes kept") << longName.left(63) << longName.left(63);
    QTest::newRow("longer name cut to 63 bytes") << longName << longName.left(63);
}

void Tst_varahostnamecodec::decode()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, name);
    QCOMPARE(VaraHostNameCodec::decode(bytes), name);
}

QTEST_GUILESS_MAIN(Tst_varahostnamecodec)
#include "tst_varahostnamecodec.moc"
