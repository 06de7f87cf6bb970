/*
 * Checks the reply to a claim test: a flags word, optionally followed by the owner's address type,
 * address length, address and user name. The flags are big-endian but the address length is
 * little-endian, and several rows exist to hold that difference in place. An owner with an unknown
 * type or an unfitting length is reported as no owner with success, whereas a reply cut off in the
 * middle is an error. Encoding is checked with and without an owner.
 */
#include <core/protocol/varatestclaimcodec.h>
#include <core/util/serviceresult.h>

#include <QtTest>

class Tst_varatestclaimcodec : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void decode_data();
    void decode();
    void encode();
};

void Tst_varatestclaimcodec::decode_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<ServiceResult>("result");
    QTest::addColumn<uint32_t>("flags");
    QTest::addColumn<bool>("hasOwner");
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<QByteArray>("name");

    // The sample addresses have 4 and 16 bytes, the two lengths that go with address types 3 and
    // 4.
    const QByteArray v4 = QByteArray::fromHex("c0a80102");
    const QByteArray v6 = QByteArray::fromHex("20010db8000000000000000000000001");
    const QByteArray longName(40, 'n');

    QTest::newRow("4 bytes: no owner") << QByteArray::fromHex("0000000f") << ResultSuccess
                                       << uint32_t(0xf) << false << QByteArray() << QByteArray();
    QTest::newRow("flags are big-endian") << QByteArray::fromHex("01020304") << ResultSuccess
                                          << uint32_t(0x01020304) << false << QByteArray() << QByteArray();
    // The length bytes 04000000 mean 4 when read in little-endian order.
    QTest::newRow("IPv4 owner, little-endian length")
        << QByteArray::fromHex("00000001" "03" "04000000") + v4 + "ana@pc" << ResultSuccess
        << uint32_t(1) << true << v4 << QByteArray("ana@pc");
    // Read in little-endian order, 00000004 is 0x04000000 or 67108864. That does not fit type 3,
    // so the flags are kept and the owner is left out.
    QTest::newRow("type 3 with a big-endian length: no owner")
        << QByteArray::fromHex("00000001" "03" "00000004") + v4 + "ana@pc" << ResultSuccess
        << uint32_t(1) << false << QByteArray() << QByteArray();
    QTest::newRow("IPv6 owner") << QByteArray::fromHex("00000003" "04" "10000000") + v6 + "bob"
                                << ResultSuccess << uint32_t(3) << true << v6 << QByteArray("bob");
    // Type and length have to match as a pair; a length of 4 is good for type 3 but not for type
    // 4.
    QTest::newRow("IPv6 type with the IPv4 length: no owner")
        << QByteArray::fromHex("00000001" "04" "04000000") + v4 << ResultSuccess << uint32_t(1) << false
        << QByteArray() << QByteArray();
    QTest::newRow("unknown address type: no owner")
        << QByteArray::fromHex("00000001" "05" "04000000") + v4 << ResultSuccess << uint32_t(1) << false
        << QByteArray() << QByteArray();
    // No address bytes follow, yet the result is success: the unfitting length is settled before
    // the missing bytes could count as an error.
    QTest::newRow("huge length: no owner, nothing read")
        << QByteArray::fromHex("00000001" "03" "ffffffff") << ResultSuccess << uint32_t(1) << false
        << QByteArray() << QByteArray();
    // The 40-byte name is shortened to 31 bytes and the reply is still accepted.
    QTest::newRow("long name cut to 31 bytes") << QByteArray::fromHex("00000001" "03" "04000000") + v4 + longName
                                               << ResultSuccess << uint32_t(1) << true << v4
                                               << longName.left(31);
    QTest::newRow("name ends at its NUL")
        << QByteArray::fromHex("00000001" "03" "04000000") + v4 + QByteArray("ab\0cd", 5) << ResultSuccess
        << uint32_t(1) << true << v4 << QByteArray("ab");
    // The name is simply what remains after the address, so nothing remaining gives an empty name.
    QTest::newRow("owner without name") << QByteArray::fromHex("00000001" "03" "04000000") + v4
                                        << ResultSuccess << uint32_t(1) << true << v4 << QByteArray();

    QTest::newRow("empty") << QByteArray() << ResultInvalidParameter << uint32_t(0) << false
                           << QByteArray() << QByteArray();
    QTest::newRow("flags one byte short") << QByteArray::fromHex("000000") << ResultInvalidParameter
                                          << uint32_t(0) << false << QByteArray() << QByteArray();
    // The flags bytes hold 1 but the expected flags are 0, so a failed decode must not hand out
    // the part it could read.
    QTest::newRow("address type without length") << QByteArray::fromHex("0000000103")
                                                 << ResultInvalidParameter << uint32_t(0) << false
                                                 << QByteArray() << QByteArray();
    // Eight bytes, one less than the nine that flags, type and length take together. Four bytes
    // alone would have been a complete reply.
    QTest::newRow("length one byte short") << QByteArray::fromHex("0000000103040000")
                                           << ResultInvalidParameter << uint32_t(0) << false
                                           << QByteArray() << QByteArray();
    // Type 4 and length 16 fit together, so here the 10 bytes present are too few and the reply is
    // an error.
    QTest::newRow("IPv6 address cut short")
        << QByteArray::fromHex("00000001" "04" "10000000") + v6.left(10) << ResultInvalidParameter
        << uint32_t(0) << false << QByteArray() << QByteArray();
}

void Tst_varatestclaimcodec::decode()
{
    QFETCH(QByteArray, bytes);
    QFETCH(ServiceResult, result);
    QFETCH(uint32_t, flags);
    QFETCH(bool, hasOwner);
    QFETCH(QByteArray, address);
    QFETCH(QByteArray, name);

    // Starts from the defaults, and the failure rows rely on flags 0, no owner and an empty name.
    VaraTestClaimReply reply;
    QCOMPARE(VaraTestClaimCodec::decode(bytes, reply), result);
    QCOMPARE(reply.flags, flags);
    QCOMPARE(reply.hasOwner, hasOwner);
    QCOMPARE(reply.ownerUserName, name);
    if (hasOwner) {
        // The rows have no column for the type, so it is derived from the address size: 4 bytes
        // mean IPv4, otherwise IPv6.
        QCOMPARE(reply.ownerAddressType, address.size() == 4 ? VaraTestClaimCodec::AddressTypeIpv4
                                                              : VaraTestClaimCodec::AddressTypeIpv6);
        // An IPv4 address fills the first 4 of the 16 address bytes and the rest must be zero, so
        // the expected value is padded the same way.
        QByteArray expected = address;
        expected.resize(16, '\0');
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(reply.ownerAddress.data()), 16).toHex(),
                 expected.toHex());
    }
}

void Tst_varatestclaimcodec::encode()
{
    VaraTestClaimReply reply;
    reply.flags = 0x01020304;
    // Without an owner the reply is the flags word alone, with no empty owner fields behind it.
    QCOMPARE(VaraTestClaimCodec::encode(reply).toHex(' '), QByteArray::fromHex("01020304").toHex(' '));

    reply.hasOwner = true;
    reply.ownerAddressType = VaraTestClaimCodec::AddressTypeIpv4;
    reply.ownerAddress = {0xc0, 0xa8, 0x01, 0x02};
    reply.ownerUserName = "ana";
    // The address is written with its 4 bytes, not the 16 of the field, and the name ends the
    // reply without a NUL.
    QCOMPARE(VaraTestClaimCodec::encode(reply).toHex(' '),
             (QByteArray::fromHex("01020304" "03" "04000000" "c0a80102") + "ana").toHex(' '));
}

QTEST_GUILESS_MAIN(Tst_varatestclaimcodec)
#include "tst_varatestclaimcodec.moc"
