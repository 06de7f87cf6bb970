/*
 * Checks the codec for a list of port names and descriptions, a walk over entries of one tag byte
 * and a NUL-terminated text. A zero tag or the end of the payload stops the walk with success; a
 * bad tag, port or text stops it with an error, but the entries read before it are kept. The
 * decode rows are built with entry() and compared as readable lines from describe(). Encoding is
 * checked against fixed bytes.
 */
#include <core/protocol/varaporttagscodec.h>
#include <core/util/serviceresult.h>

#include <QtTest>

namespace {

// The NUL is appended here, so an unterminated text has to be written out by hand in the rows.
QByteArray entry(uint8_t tag, const QByteArray &text)
{
    return QByteArray(1, char(tag)) + text + QByteArray(1, '\0');
}

// "port name text" or "port description text", one per entry.
QStringList describe(const std::vector<VaraPortTag> &tags)
{
    // Each tag becomes one line, so a failed comparison shows port, kind and text together.
    // Latin-1 maps each byte to one character, which keeps the text length visible.
    QStringList lines;
    for (const VaraPortTag &tag : tags)
        lines << QStringLiteral("%1 %2 %3")
                     .arg(tag.port)
                     .arg(tag.isDescription ? QStringLiteral("description") : QStringLiteral("name"))
                     .arg(QString::fromLatin1(tag.text));
    return lines;
}

} // namespace

class Tst_varaporttagscodec : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void decode_data();
    void decode();
    void encode();
};

void Tst_varaporttagscodec::decode_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<ServiceResult>("result");
    QTest::addColumn<QStringList>("tags");

    const QByteArray end(1, '\0');
    // A name tag is the port number itself and a description tag is 0xc0 plus the port, so 0x03
    // and 0xc3 both mean port 3.
    QTest::newRow("name and description of port 3")
        << entry(0x03, "Prn") + entry(0xc3, "x") + end << ResultSuccess
        << QStringList{"3 name Prn", "3 description x"};
    // The valid description after 0x55 is not reached: the walk stops and does not look for the
    // next good tag.
    QTest::newRow("tag 0x55 ends the walk at that entry")
        << entry(0x03, "Prn") + entry(0x55, "y") + entry(0xc3, "x") + end << ResultInvalidParameter
        << QStringList{"3 name Prn"};
    // 0x40 and 0xbf are the two ends of the range whose top bits are 01 or 10, which is neither a
    // name nor a description.
    QTest::newRow("tag 0x40 ends the walk") << entry(0x40, "y") + end << ResultInvalidParameter
                                            << QStringList();
    QTest::newRow("tag 0xbf ends the walk") << entry(0x01, "a") + entry(0xbf, "y") + end
                                            << ResultInvalidParameter << QStringList{"1 name a"};
    QTest::newRow("end of payload without zero tag") << entry(0x14, "Last") << ResultSuccess
                                                     << QStringList{"20 name Last"};
    QTest::newRow("empty payload") << QByteArray() << ResultSuccess << QStringList();
    // The zero tag ends the list even when more bytes follow, so port 1 is not reported and the
    // result is still success.
    QTest::newRow("zero tag first") << end + entry(0x01, "a") << ResultSuccess << QStringList();
    // The text runs to the end of the payload without a NUL. The broken entry is dropped, while
    // port 1 before it stays.
    QTest::newRow("text without NUL") << entry(0x01, "a") + QByteArray("\x02Prn") << ResultInvalidParameter
                                      << QStringList{"1 name a"};
    QTest::newRow("tag as the last byte") << QByteArray(1, '\x02') << ResultInvalidParameter
                                          << QStringList();
    QTest::newRow("port 21 ends the walk") << entry(0x15, "x") + end << ResultInvalidParameter
                                           << QStringList();
    // 0xd5 is 0xc0 + 21. Port 20 is the highest one accepted, as the 0x14 row shows for names.
    QTest::newRow("description of port 21 ends the walk") << entry(0xd5, "x") + end
                                                          << ResultInvalidParameter << QStringList();
    // Port 0 is the exception among the bad ports: its entry is passed over without an error and
    // port 5 after it is still read.
    QTest::newRow("port 0 skipped, walk goes on") << entry(0xc0, "d") + entry(0x05, "n") + end
                                                  << ResultSuccess << QStringList{"5 name n"};
    QTest::newRow("name of 32 characters") << entry(0x02, QByteArray(32, 'n')) + end << ResultSuccess
                                           << QStringList{"2 name " + QString(32, 'n')};
    // One character over the limit of 32 rejects the entry; the name is not cut. Descriptions
    // behave the same way at 256.
    QTest::newRow("name of 33 characters ends the walk") << entry(0x02, QByteArray(33, 'n')) + end
                                                         << ResultInvalidParameter << QStringList();
    QTest::newRow("description of 256 characters") << entry(0xc2, QByteArray(256, 'd')) + end
                                                   << ResultSuccess
                                                   << QStringList{"2 description " + QString(256, 'd')};
    QTest::newRow("description of 257 characters ends the walk") << entry(0xc2, QByteArray(257, 'd')) + end
                                                                 << ResultInvalidParameter
                                                                 << QStringList();
    // The NUL right after the tag ends an empty text and must not be taken for the closing zero
    // tag. The expected line therefore ends in a space.
    QTest::newRow("empty name") << entry(0x04, "") + end << ResultSuccess << QStringList{"4 name "};
}

void Tst_varaporttagscodec::decode()
{
    QFETCH(QByteArray, bytes);
    QFETCH(ServiceResult, result);
    QFETCH(QStringList, tags);

    // Three stale entries go in, and no row expects them back, so decode has to clear the list on
    // failure as well as on success.
    std::vector<VaraPortTag> decoded(3);
    QCOMPARE(VaraPortTagsCodec::decode(bytes, decoded), result);
    QCOMPARE(describe(decoded), tags);
}

void Tst_varaporttagscodec::encode()
{
    const std::vector<VaraPortTag> tags{{3, false, "Prn"}, {3, true, "x"}};
    // Both entries belong to port 3: 03 with its name, c3 with its description, each closed by a
    // NUL, and one more zero byte as the end tag.
    QCOMPARE(VaraPortTagsCodec::encode(tags).toHex(' '), QByteArray::fromHex("03 50726e00 c3 7800 00").toHex(' '));
}

QTEST_GUILESS_MAIN(Tst_varaporttagscodec)
#include "tst_varaporttagscodec.moc"
