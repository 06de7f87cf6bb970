/*
 * Checks two version answers that share one structure. The plain form has three big-endian 16-bit
 * fields; the extended form adds a build number and a server name in a field of 8 bytes. Answers
 * longer than needed are accepted, and shorter ones fail without changing the caller's structure.
 * Each decode test fills the structure with known values first, so that an unwanted write shows.
 */
#include <core/protocol/varaversioncodec.h>
#include <core/util/serviceresult.h>

#include <QtTest>

class Tst_varaversioncodec : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void version_data();
    void version();
    void versionEx_data();
    void versionEx();
    void encodeVersionEx();
};

void Tst_varaversioncodec::version_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<ServiceResult>("result");
    QTest::addColumn<uint16_t>("major");
    QTest::addColumn<uint16_t>("minor");
    QTest::addColumn<uint16_t>("patch");

    QTest::newRow("BE fields") << QByteArray::fromHex("010203040506") << ResultSuccess
                               << uint16_t(0x0102) << uint16_t(0x0304) << uint16_t(0x0506);
    // Eight bytes where six are needed; the last two, 0a0b, have no effect on the result.
    QTest::newRow("longer answer, extra ignored") << QByteArray::fromHex("0003000000520a0b")
                                                  << ResultSuccess << uint16_t(3) << uint16_t(0)
                                                  << uint16_t(0x52);
    // The 9s are the values version() sets beforehand, so the row demands that a failed decode
    // writes none of the fields.
    QTest::newRow("one byte short") << QByteArray::fromHex("0102030405") << ResultInvalidParameter
                                    << uint16_t(9) << uint16_t(9) << uint16_t(9);
    QTest::newRow("empty") << QByteArray() << ResultInvalidParameter << uint16_t(9) << uint16_t(9)
                           << uint16_t(9);
}

void Tst_varaversioncodec::version()
{
    QFETCH(QByteArray, bytes);
    QFETCH(ServiceResult, result);
    QFETCH(uint16_t, major);
    QFETCH(uint16_t, minor);
    QFETCH(uint16_t, patch);

    VaraVersion version;
    version.major = version.minor = version.patch = 9;
    QCOMPARE(VaraVersionCodec::decode(bytes, version), result);
    QCOMPARE(version.major, major);
    QCOMPARE(version.minor, minor);
    QCOMPARE(version.patch, patch);
    // Encoding gives just the six version bytes, so extra bytes of the answer are left out of the
    // comparison.
    if (result == ResultSuccess)
        QCOMPARE(VaraVersionCodec::encode(version).toHex(' '), bytes.left(6).toHex(' '));
}

void Tst_varaversioncodec::versionEx_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<ServiceResult>("result");
    QTest::addColumn<uint16_t>("major");
    QTest::addColumn<uint16_t>("build");
    QTest::addColumn<QByteArray>("serverName");

    // The build number is the fourth field, bytes 7 and 8, and the name begins right after it.
    QTest::newRow("full answer with name") << QByteArray::fromHex("0102030405060708") + QByteArray("RYX-5000")
                                           << ResultSuccess << uint16_t(0x0102) << uint16_t(0x0708)
                                           << QByteArray("RYX-5000");
    // The name field has all 8 bytes, but what follows the NUL is not part of the name.
    QTest::newRow("name ends at its NUL") << QByteArray::fromHex("0008000100020003") + QByteArray("ab\0cdefg", 8)
                                          << ResultSuccess << uint16_t(8) << uint16_t(3)
                                          << QByteArray("ab");
    // 8 + 7 = 15 bytes: a name field that is one byte short is ignored as a whole, not read in
    // part, and the version still counts.
    QTest::newRow("15 bytes: version, no name")
        << QByteArray::fromHex("0008000100020003") + QByteArray("RYX-500")
        << ResultSuccess << uint16_t(8) << uint16_t(3) << QByteArray();
    QTest::newRow("8 bytes: version only") << QByteArray::fromHex("0008000100020003") << ResultSuccess
                                           << uint16_t(8) << uint16_t(3) << QByteArray();
    QTest::newRow("7 bytes: no version") << QByteArray::fromHex("00080001000200") << ResultInvalidParameter
                                         << uint16_t(9) << uint16_t(9) << QByteArray("old");
}

void Tst_varaversioncodec::versionEx()
{
    QFETCH(QByteArray, bytes);
    QFETCH(ServiceResult, result);
    QFETCH(uint16_t, major);
    QFETCH(uint16_t, build);
    QFETCH(QByteArray, serverName);

    VaraVersion version;
    version.major = version.build = 9;
    // A success without a name must replace this with an empty name, while a failure must keep it.
    version.serverName = "old";
    QCOMPARE(VaraVersionExCodec::decode(bytes, version), result);
    QCOMPARE(version.major, major);
    QCOMPARE(version.build, build);
    QCOMPARE(version.serverName, serverName);
}

void Tst_varaversioncodec::encodeVersionEx()
{
    VaraVersion version;
    version.major = 0x0102;
    version.minor = 0x0304;
    version.patch = 0x0506;
    version.build = 0x0708;
    version.serverName = "ab";
    // The name is filled up with zero bytes to 8, so the answer has 16 bytes in total.
    QCOMPARE(VaraVersionExCodec::encode(version).toHex(' '),
             QByteArray::fromHex("0102030405060708" "6162000000000000").toHex(' '));
    version.serverName = "123456789";
    // The ninth character is cut off, and no NUL is added when the name fills its field. mid(8)
    // steps over the four version fields.
    QCOMPARE(VaraVersionExCodec::encode(version).mid(8), QByteArray("12345678"));
}

QTEST_GUILESS_MAIN(Tst_varaversioncodec)
#include "tst_varaversioncodec.moc"
