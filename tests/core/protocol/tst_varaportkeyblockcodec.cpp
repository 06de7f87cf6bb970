/*
 * Checks the encoding and decoding of port key blocks in a SHA-1 and an MD5 form. The expected
 * digests come from the openssl command line tool, and the blocks around them are put together by
 * hand: three tag bytes, a count byte, then marker, port number and digest for each entry. Qt Test
 * runs a function ending in _data first and then calls its partner once per row. Rejected input is
 * tested through decode with hand-made bytes, so those rows need no openssl.
 */
#include <core/protocol/varaportkeyblockcodec.h>
#include <core/util/serviceresult.h>

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

namespace {

// The digest as an independent tool computes it over exactly these bytes.
QByteArray opensslDigest(const char *algorithm, const QByteArray &data)
{
    QProcess process;
    // The -binary option makes openssl print the raw digest bytes, not hex text, so the output can
    // be placed in an expected block as it is.
    process.start(QStringLiteral("openssl"), {QStringLiteral("dgst"), QString::fromLatin1(algorithm),
                                              QStringLiteral("-binary")});
    if (!process.waitForStarted(5000))
        return QByteArray();
    process.write(data);
    // openssl reads standard input up to its end. Without closing the channel it would go on
    // waiting for data and waitForFinished would run into its timeout.
    process.closeWriteChannel();
    // A timeout or a failing exit code gives an empty array, which callers see as a digest of the
    // wrong size or value.
    if (!process.waitForFinished(10000) || process.exitCode() != 0)
        return QByteArray();
    return process.readAllStandardOutput();
}

std::array<QByteArray, VaraPortKeyBlockCodec::PortCount> keysOn3And7()
{
    std::array<QByteArray, VaraPortKeyBlockCodec::PortCount> keys;
    // The index is the port number minus one: keys[2] belongs to port 3 and keys[6] to port 7. The
    // other entries stay empty, and the expected block has no entry for them.
    keys[2] = "secret-3";
    // The two escaped bytes are one UTF-8 character, so this key also covers bytes above 0x7f. The
    // escape ends before the s because s is not a hex digit.
    keys[6] = "Schl\xc3\xbcssel 7";
    return keys;
}

} // namespace

// QSKIP returns from the function it stands in, so the macro has to be used directly in a test
// function; in a helper it would leave just the helper.
#define REQUIRE_OPENSSL()                                                                              \
    if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())                            \
    QSKIP("openssl is not installed; it is the digest oracle")

class Tst_varaportkeyblockcodec : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void handleTag_data();
    void handleTag();
    void blockForPorts3And7_data();
    void blockForPorts3And7();
    void noKeysNoPayload_data();
    void noKeysNoPayload();
    void digestOfKeyText_data();
    void digestOfKeyText();
    void malformed_data();
    void malformed();
};

void Tst_varaportkeyblockcodec::handleTag_data()
{
    QTest::addColumn<uint32_t>("handle");
    QTest::addColumn<QByteArray>("tag");
    QTest::newRow("zero") << uint32_t(0) << QByteArray("AAAA");
    // One character comes from each handle byte, its low six bits indexing the Base64 alphabet.
    // Here 1, 2, 3, 4 give B, C, D, E.
    QTest::newRow("byte order, most significant first") << uint32_t(0x01020304) << QByteArray("BCDE");
    QTest::newRow("lower case") << uint32_t(0x1a1b1c1d) << QByteArray("abcd");
    QTest::newRow("digits, plus, slash") << uint32_t(0x34353e3f) << QByteArray("01+/");
    // 0xc0, 0xc1 and 0xc2 lose their top two bits and become 0, 1, 2, or A, B, C; 0xff becomes 63,
    // the slash.
    QTest::newRow("only the low six bits of each byte") << uint32_t(0xc0c1c2ff) << QByteArray("ABC/");
}

void Tst_varaportkeyblockcodec::handleTag()
{
    QFETCH(uint32_t, handle);
    QFETCH(QByteArray, tag);
    QCOMPARE(VaraPortKeyBlockCodec::handleTag(handle), tag);
}

void Tst_varaportkeyblockcodec::blockForPorts3And7_data()
{
    QTest::addColumn<bool>("sha1");
    QTest::newRow("SHA-1 form") << true;
    QTest::newRow("MD5 form") << false;
}

void Tst_varaportkeyblockcodec::blockForPorts3And7()
{
    QFETCH(bool, sha1);
    REQUIRE_OPENSSL();

    const auto keys = keysOn3And7();
    // The bytes 10, 11, 12 and 13 give the tag KLMN.
    const QByteArray tag = VaraPortKeyBlockCodec::handleTag(0x0a0b0c0d);
    const QByteArray block = sha1 ? VaraPortKeyBlockCodec::encodeSha1(keys, tag) : VaraPortKeyBlockCodec::encodeMd5(keys);

    const char *algorithm = sha1 ? "-sha1" : "-md5";
    // The SHA-1 form hashes the tag followed by the key, while the MD5 form hashes the key alone.
    // That is why encodeMd5 takes no tag.
    const QByteArray digest3 = opensslDigest(algorithm, (sha1 ? tag : QByteArray()) + keys[2]);
    const QByteArray digest7 = opensslDigest(algorithm, (sha1 ? tag : QByteArray()) + keys[6]);
    // Checked before the block is built, so that an openssl failure shows up here and not as a
    // puzzling difference in the block.
    QCOMPARE(digest3.size(), sha1 ? 20 : 16);
    QCOMPARE(digest7.size(), sha1 ? 20 : 16);

    const QByteArray marker = sha1 ? QByteArray(1, '\x00') : QByteArray(1, '\x70');
    // With two entries the SHA-1 block has 4 + 2 * 22 = 48 bytes and the MD5 block 4 + 2 * 18 =
    // 40. The entries are in rising port order.
    const QByteArray expected = QByteArray(sha1 ? "KVx" : "MD5") + QByteArray(1, '\x02')
                                + marker + QByteArray(1, '\x03') + digest3
                                + marker + QByteArray(1, '\x07') + digest7;
    QCOMPARE(block.toHex(' '), expected.toHex(' '));

    VaraPortKeyBlock decoded;
    QCOMPARE(VaraPortKeyBlockCodec::decode(block, decoded), ResultSuccess);
    QCOMPARE(decoded.form, sha1 ? VaraPortKeyForm::Sha1 : VaraPortKeyForm::Md5);
    QCOMPARE(decoded.entries.size(), size_t(2));
    QCOMPARE(decoded.entries[0].port, uint8_t(3));
    QCOMPARE(decoded.entries[0].digest, digest3);
    QCOMPARE(decoded.entries[1].port, uint8_t(7));
    QCOMPARE(decoded.entries[1].digest, digest7);
}

void Tst_varaportkeyblockcodec::noKeysNoPayload_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::newRow("all keys empty") << QByteArray();
    // The explicit length keeps the bytes after the NUL. Key text ends at its first NUL, so this
    // key counts as empty although its size is 4.
    QTest::newRow("key that starts with a NUL") << QByteArray("\0abc", 4);
}

void Tst_varaportkeyblockcodec::noKeysNoPayload()
{
    QFETCH(QByteArray, key);
    std::array<QByteArray, VaraPortKeyBlockCodec::PortCount> keys;
    keys[4] = key;
    // Without a usable key the encoders return no bytes at all, not a head with count 0.
    QVERIFY(VaraPortKeyBlockCodec::encodeSha1(keys, "AAAA").isEmpty());
    QVERIFY(VaraPortKeyBlockCodec::encodeMd5(keys).isEmpty());
}

void Tst_varaportkeyblockcodec::digestOfKeyText_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("sha1Text");
    QTest::addColumn<QByteArray>("md5Text");

    QByteArray longKey;
    // Runs through the 43 characters from 0 to Z, none of them NUL, so only the length limits can
    // shorten the key.
    for (int i = 0; i < 100; ++i)
        longKey.append(char('0' + i % 43));
    // The limits differ by form: SHA-1 takes up to 67 key bytes, not counting the tag, and MD5 up
    // to 64.
    QTest::newRow("long key cut to 67 and 64 bytes") << longKey << longKey.left(67) << longKey.left(64);
    QTest::newRow("key of exactly 67 bytes") << longKey.left(67) << longKey.left(67) << longKey.left(64);
    QTest::newRow("key ends at its first NUL") << QByteArray("ab\0cd", 5) << QByteArray("ab") << QByteArray("ab");
}

void Tst_varaportkeyblockcodec::digestOfKeyText()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, sha1Text);
    QFETCH(QByteArray, md5Text);
    REQUIRE_OPENSSL();

    const QByteArray tag = VaraPortKeyBlockCodec::handleTag(0x3f000102);
    // The codec gets the full key and openssl the text already shortened by hand, so equal digests
    // prove where the codec cuts.
    QCOMPARE(VaraPortKeyBlockCodec::sha1Digest(tag, key).toHex(), opensslDigest("-sha1", tag + sha1Text).toHex());
    QCOMPARE(VaraPortKeyBlockCodec::md5Digest(key).toHex(), opensslDigest("-md5", md5Text).toHex());
}

void Tst_varaportkeyblockcodec::malformed_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<ServiceResult>("result");

    // Whole sample entries for port 3: 2 + 20 = 22 bytes for SHA-1 and 2 + 16 = 18 for MD5.
    const QByteArray sha1Entry = QByteArray::fromHex("0003") + QByteArray(20, '\x11');
    const QByteArray md5Entry = QByteArray::fromHex("7003") + QByteArray(16, '\x22');
    QTest::newRow("empty") << QByteArray() << ResultInvalidParameter;
    QTest::newRow("head one byte short") << QByteArray("KVx") << ResultInvalidParameter;
    QTest::newRow("unknown form tag") << QByteArray("SHA") + QByteArray(1, '\0') << ResultInvalidParameter;
    // A head with no entries decodes successfully, even though the encoders do not produce one for
    // an empty key set.
    QTest::newRow("count 0") << QByteArray("KVx") + QByteArray(1, '\0') << ResultSuccess;
    QTest::newRow("count above entries present")
        << QByteArray("KVx") + QByteArray(1, '\x02') + sha1Entry << ResultInvalidParameter;
    // The entry has 17 of its 18 bytes, so the digest lacks its last byte.
    QTest::newRow("last entry one byte short")
        << QByteArray("MD5") + QByteArray(1, '\x01') + md5Entry.left(17) << ResultInvalidParameter;
    QTest::newRow("count 255 over nothing") << QByteArray("MD5") + QByteArray(1, '\xff') << ResultInvalidParameter;
    // Length and count are right here; the first entry byte alone, 0x70 where 0x00 belongs, must
    // cause the rejection.
    QTest::newRow("MD5 marker in the SHA-1 form")
        << QByteArray("KVx") + QByteArray(1, '\x01') + QByteArray(1, '\x70') + sha1Entry.mid(1)
        << ResultInvalidParameter;
    QTest::newRow("one whole MD5 entry") << QByteArray("MD5") + QByteArray(1, '\x01') + md5Entry
                                         << ResultSuccess;
}

void Tst_varaportkeyblockcodec::malformed()
{
    QFETCH(QByteArray, bytes);
    QFETCH(ServiceResult, result);

    VaraPortKeyBlock block;
    // Five placeholder entries make a write visible: a failed decode has to leave the caller's
    // block with all five.
    block.entries.resize(5);
    QCOMPARE(VaraPortKeyBlockCodec::decode(bytes, block), result);
    if (result != ResultSuccess)
        QCOMPARE(block.entries.size(), size_t(5));
}

// Generates main() with a QCoreApplication, so no display is needed. The moc file is included
// below because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(Tst_varaportkeyblockcodec)
#include "tst_varaportkeyblockcodec.moc"
