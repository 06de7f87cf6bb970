/*
 * Plays the USB host against a simulated Bulk-Only mass storage device and checks its answers.
 * Helpers build a command block and wrap it in a CBW, which goes out through bulkOut(); the data
 * stage follows if there is one, and readCsw() then takes the closing status. That order matters,
 * since a CBW sent while a CSW is due counts as invalid. requestSense() is itself such a full
 * exchange, so calling it changes the sense state. Each row works on a new disk that is expected
 * to start as zeros.
 */
#include <platform/devserver/simmassstorage.h>

#include <core/util/bytes.h>

#include <QtTest>

namespace {

// Small enough to compare in full after a command. Valid block numbers are 0 to 127, and the out
// of range rows rely on that limit.
constexpr uint64_t DiskBytes = 64 * 1024; // 128 blocks
// Bit 7 of an endpoint address gives the direction: 0x81 is endpoint 1 IN, 0x02 is endpoint 2 OUT.
// Only the halt calls need these; bulkIn() and bulkOut() imply the endpoint.
constexpr uint8_t InEndpoint = 0x81;
constexpr uint8_t OutEndpoint = 0x02;

// Builds the wrapper of one command. hostLength and hostIn are what the host expects, kept apart
// from what cb asks for, so that rows can make the two disagree. The wrapper's numbers are
// little-endian, those inside the command block big-endian.
QByteArray cbw(uint32_t tag, uint32_t hostLength, bool hostIn, const QByteArray &cb, uint8_t lun = 0)
{
    QByteArray w(qsizetype(SimMassStorage::CbwSize), '\0');
    putU32Le(w.data(), SimMassStorage::CbwOffSignature, SimMassStorage::CbwSignature);
    putU32Le(w.data(), SimMassStorage::CbwOffTag, tag);
    putU32Le(w.data(), SimMassStorage::CbwOffDataLength, hostLength);
    putU8(w.data(), SimMassStorage::CbwOffFlags, hostIn ? 0x80 : 0x00);
    putU8(w.data(), SimMassStorage::CbwOffLun, lun);
    putU8(w.data(), SimMassStorage::CbwOffCbLength, uint8_t(cb.size()));
    // Overwrites as many bytes as it inserts, so the wrapper keeps its size and the rest of the
    // command field stays zero. cb must fit the 16 bytes of that field.
    w.replace(qsizetype(SimMassStorage::CbwOffCb), cb.size(), cb);
    return w;
}

// The allocation length, the most data the device may return, is byte 4 of a six-byte command.
// Bytes 3 and 5 stay zero.
QByteArray cdb6(uint8_t opcode, uint8_t byte1 = 0, uint8_t byte2 = 0, uint8_t allocation = 0)
{
    QByteArray c(6, '\0');
    putU8(c.data(), 0, opcode);
    putU8(c.data(), 1, byte1);
    putU8(c.data(), 2, byte2);
    putU8(c.data(), 4, allocation);
    return c;
}

QByteArray inquiry(uint16_t allocation, bool evpd = false)
{
    QByteArray c = cdb6(0x12, evpd ? 1 : 0);
    // INQUIRY has a 16-bit allocation length in bytes 3 and 4, so this replaces the zero that
    // cdb6() left in byte 4.
    putU16Be(c.data(), 3, allocation);
    return c;
}

QByteArray readWrite10(bool write, uint32_t lba, uint16_t blocks)
{
    QByteArray c(10, '\0');
    putU8(c.data(), 0, write ? 0x2A : 0x28);
    // The block address takes bytes 2 to 5 and the block count bytes 7 and 8. For lba 127 and two
    // blocks that is 00 00 00 7f and 00 02.
    putU32Be(c.data(), 2, lba);
    putU16Be(c.data(), 7, blocks);
    return c;
}

QByteArray tenBytes(uint8_t opcode, uint8_t byte1 = 0)
{
    QByteArray c(10, '\0');
    putU8(c.data(), 0, opcode);
    putU8(c.data(), 1, byte1);
    return c;
}

// The defaults describe a status that was not received: 0xFF is none of the good, failed or phase
// error codes, so a failed read cannot pass for success.
struct Csw
{
    bool valid = false;
    uint32_t tag = 0;
    uint32_t residue = 0;
    uint8_t status = 0xFF;
};

Csw readCsw(SimMassStorage &disk)
{
    QByteArray data;
    Csw csw;
    // The size is tested before the signature, because getU32Le() must not read from a short
    // buffer. On any mismatch the caller gets the defaults with valid still false.
    if (disk.bulkIn(SimMassStorage::CswSize, data) != SimMassStorage::Bulk::Done
        || size_t(data.size()) != SimMassStorage::CswSize
        || getU32Le(data.constData(), SimMassStorage::CswOffSignature) != SimMassStorage::CswSignature)
        return csw;
    csw.valid = true;
    csw.tag = getU32Le(data.constData(), SimMassStorage::CswOffTag);
    csw.residue = getU32Le(data.constData(), SimMassStorage::CswOffResidue);
    csw.status = getU8(data.constData(), SimMassStorage::CswOffStatus);
    return csw;
}

// Key, ASC and ASCQ as REQUEST SENSE gives them, "kk/aa/qq"; empty when it fails.
QString requestSense(SimMassStorage &disk)
{
    QByteArray data;
    // 18 bytes is the length of fixed format sense data, and 0x70 in byte 0 marks it as current.
    // The chain stops at the first step that fails, so no byte is read from a short answer.
    if (disk.bulkOut(cbw(0x5E5E, 18, true, cdb6(0x03, 0, 0, 18))) != SimMassStorage::Bulk::Done
        || disk.bulkIn(18, data) != SimMassStorage::Bulk::Done || data.size() != 18 || uint8_t(data.at(0)) != 0x70)
        return QString();
    // The CSW has to be taken even though the sense data is already here; otherwise the next CBW
    // would arrive while it is due.
    const Csw csw = readCsw(disk);
    if (!csw.valid || csw.status != SimMassStorage::StatusGood)
        return QString();
    // The key is the low half of byte 2, ASC is byte 12 and ASCQ byte 13. Values 5, 0x24 and 0
    // give "05/24/00".
    return QStringLiteral("%1/%2/%3")
        .arg(uint8_t(data.at(2)) & 0x0F, 2, 16, QLatin1Char('0'))
        .arg(uint8_t(data.at(12)), 2, 16, QLatin1Char('0'))
        .arg(uint8_t(data.at(13)), 2, 16, QLatin1Char('0'));
}

} // namespace

class Tst_simmassstorage : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void commands_data();
    void commands();
    void senseIsReportedOnce();
    void readWriteRoundTrip_data();
    void readWriteRoundTrip();
    void invalidCbwAndResetRecovery_data();
    void invalidCbwAndResetRecovery();
    void diskSize_data();
    void diskSize();
};

// One command with the host's expectation: its data, its CSW and the sense
// REQUEST SENSE reports after it.
void Tst_simmassstorage::commands_data()
{
    QTest::addColumn<QByteArray>("cb");
    QTest::addColumn<uint32_t>("hostLength");
    QTest::addColumn<bool>("hostIn");
    QTest::addColumn<uint8_t>("lun");
    QTest::addColumn<QByteArray>("data");    // expected on IN, hex; for OUT the host sends hostLength bytes
    QTest::addColumn<uint8_t>("status");
    QTest::addColumn<uint32_t>("residue");
    QTest::addColumn<QString>("sense");

    const uint8_t good = SimMassStorage::StatusGood;
    const uint8_t failed = SimMassStorage::StatusFailed;
    const uint8_t phase = SimMassStorage::StatusPhaseError;
    const QString none = QStringLiteral("00/00/00");
    const QString invalidOpcode = QStringLiteral("05/20/00");
    const QString invalidField = QStringLiteral("05/24/00");
    const QString outOfRange = QStringLiteral("05/21/00");
    // Eight header bytes and 28 of text make 36. Byte 4 counts what follows it: 0x1f = 31 = 36 -
    // 5. The names are padded with blanks to 8 and 16 characters.
    const QByteArray inquiry36 = "008004021f000000" + QByteArray("SIM     Sim Mass Storage1.00").toHex();
    // A 4-byte header, the 2-byte start of page 8 and its 0x12 = 18 bytes make 24. The first byte
    // leaves itself out of the count: 0x17 = 23. The 36 zeros are hex digits, two per byte.
    const QByteArray modeAll = "17000000" "0812" + QByteArray(36, '0');

    QTest::newRow("test unit ready") << cdb6(0x00) << 0u << false << uint8_t(0) << QByteArray() << good << 0u
                                     << none;
    QTest::newRow("prevent allow medium removal")
        << cdb6(0x1E, 0, 0, 1) << 0u << false << uint8_t(0) << QByteArray() << good << 0u << none;
    QTest::newRow("synchronize cache(10)") << tenBytes(0x35) << 0u << false << uint8_t(0) << QByteArray() << good
                                           << 0u << none;
    QTest::newRow("inquiry") << inquiry(36) << 36u << true << uint8_t(0) << inquiry36 << good << 0u << none;
    // Ten hex digits are five bytes, and the residue is what the host expected but did not get: 36
    // - 5 = 31.
    QTest::newRow("inquiry, allocation 5 of 36: Hi > Di")
        << inquiry(5) << 36u << true << uint8_t(0) << inquiry36.left(10) << good << 31u << none;
    QTest::newRow("inquiry of a VPD page") << inquiry(36, true) << 36u << true << uint8_t(0) << QByteArray()
                                           << failed << 36u << invalidField;
    QTest::newRow("read capacity(10): last block and block size")
        << tenBytes(0x25) << 8u << true << uint8_t(0) << QByteArray("0000007f00000200") << good << 0u << none;
    QTest::newRow("mode sense(6), all pages")
        << cdb6(0x1A, 0, 0x3F, 192) << 192u << true << uint8_t(0) << modeAll << good << 168u << none;
    // The header keeps the full length 0x17 although only four bytes are returned, so a host can
    // learn how much to ask for next.
    QTest::newRow("mode sense(6), header only")
        << cdb6(0x1A, 0, 0x3F, 4) << 4u << true << uint8_t(0) << QByteArray("17000000") << good << 0u << none;
    QTest::newRow("mode sense(6) of a page not kept")
        << cdb6(0x1A, 0, 0x1C, 192) << 192u << true << uint8_t(0) << QByteArray() << failed << 192u << invalidField;
    QTest::newRow("mode sense(10): unknown") << tenBytes(0x5A) << 8u << true << uint8_t(0) << QByteArray() << failed
                                             << 8u << invalidOpcode;
    QTest::newRow("read capacity(16): unknown") << tenBytes(0x9E, 0x10) << 32u << true << uint8_t(0) << QByteArray()
                                                << failed << 32u << invalidOpcode;
    QTest::newRow("report luns, no data expected: unknown")
        << tenBytes(0xA0) << 0u << false << uint8_t(0) << QByteArray() << failed << 0u << invalidOpcode;
    QTest::newRow("read(10) zero blocks") << readWrite10(false, 5, 0) << 0u << false << uint8_t(0) << QByteArray()
                                          << good << 0u << none;
    // Block 127 exists but 127 + 2 = 129 is more than 128. The command fails as a whole, without
    // the one block that could be read.
    QTest::newRow("read(10) over the end") << readWrite10(false, 127, 2) << 1024u << true << uint8_t(0)
                                           << QByteArray() << failed << 1024u << outOfRange;
    // 0x80000000 * 512 is 2^40, which wraps to 0 in 32 bits. A range check on 32-bit byte offsets
    // would take this for the start of the disk.
    QTest::newRow("read(10) behind the end") << readWrite10(false, 0x80000000, 1) << 512u << true << uint8_t(0)
                                             << QByteArray() << failed << 512u << outOfRange;
    QTest::newRow("write(10) over the end: data taken, nothing written")
        << readWrite10(true, 128, 1) << 512u << false << uint8_t(0) << QByteArray() << failed << 512u << outOfRange;
    QTest::newRow("lun 1") << cdb6(0x00) << 0u << false << uint8_t(1) << QByteArray() << failed << 0u
                           << QStringLiteral("05/25/00");
    // The host's expectation against the device's intent.
    QTest::newRow("Hi > Dn: short packet of nothing")
        << cdb6(0x00) << 8u << true << uint8_t(0) << QByteArray() << good << 8u << none;
    QTest::newRow("Ho > Dn: data dropped") << cdb6(0x00) << 512u << false << uint8_t(0) << QByteArray() << good
                                           << 512u << none;
    // The device has 36 bytes to send but the host expects none, which is a phase error. The
    // residue is 0 because it is counted from the host's length, and no sense is set.
    QTest::newRow("Hn < Di") << inquiry(36) << 0u << false << uint8_t(0) << QByteArray() << phase << 0u << none;
    QTest::newRow("Hn < Do") << readWrite10(true, 0, 1) << 0u << false << uint8_t(0) << QByteArray() << phase << 0u
                             << none;
    // The device has 1024 bytes for a host that takes 512. These arrive in full, as 1024 hex
    // digits, so the residue is 0 and only the status tells of the mismatch.
    QTest::newRow("Hi < Di: cut to Hi") << readWrite10(false, 0, 2) << 512u << true << uint8_t(0)
                                        << QByteArray(1024, '0') << phase << 0u << none;
    QTest::newRow("Hi <> Do") << readWrite10(true, 0, 1) << 512u << true << uint8_t(0) << QByteArray() << phase
                              << 512u << none;
    QTest::newRow("Ho <> Di") << readWrite10(false, 0, 1) << 512u << false << uint8_t(0) << QByteArray() << phase
                              << 512u << none;
    // The command uses 512 of the 1024 bytes sent. The rest is taken and dropped, leaving a good
    // status with residue 512.
    QTest::newRow("Ho > Do") << readWrite10(true, 0, 1) << 1024u << false << uint8_t(0) << QByteArray() << good
                             << 512u << none;
    // Two blocks are wanted but the host announces one. The residue stays at 512 and commands()
    // checks that not even the first block was written.
    QTest::newRow("Ho < Do") << readWrite10(true, 0, 2) << 512u << false << uint8_t(0) << QByteArray() << phase
                             << 512u << none;
}

void Tst_simmassstorage::commands()
{
    QFETCH(QByteArray, cb);
    QFETCH(uint32_t, hostLength);
    QFETCH(bool, hostIn);
    QFETCH(uint8_t, lun);
    QFETCH(QByteArray, data);
    QFETCH(uint8_t, status);
    QFETCH(uint32_t, residue);
    QFETCH(QString, sense);

    SimMassStorage disk(DiskBytes);
    // Four different bytes, so a tag that comes back cut or in another byte order does not match.
    const uint32_t tag = 0xA1B2C3D4;
    QCOMPARE(disk.bulkOut(cbw(tag, hostLength, hostIn, cb, lun)), SimMassStorage::Bulk::Done);
    // With hostLength 0 there is no data stage at all, and the CSW follows the CBW directly,
    // whatever the command asks for.
    if (hostLength > 0 && hostIn) {
        // One URB for the whole data stage, as the kernel sends for these.
        QByteArray got;
        QCOMPARE(disk.bulkIn(hostLength, got), SimMassStorage::Bulk::Done);
        QCOMPARE(got.toHex(), data);
    } else if (hostLength > 0) {
        // The filler is not zero, so a block written by mistake shows up in the comparison with an
        // empty disk below.
        QCOMPARE(disk.bulkOut(QByteArray(qsizetype(hostLength), '\x5A')), SimMassStorage::Bulk::Done);
    }
    const Csw csw = readCsw(disk);
    QVERIFY(csw.valid);
    QCOMPARE(csw.tag, tag);
    QCOMPARE(csw.status, status);
    QCOMPARE(csw.residue, residue);
    // This comes after the CSW checks because it sends a command of its own, which replaces the
    // state of the one under test.
    QCOMPARE(requestSense(disk), sense);
    // Whatever the host sent, no block was written but by a good WRITE.
    if (status != SimMassStorage::StatusGood || uint8_t(cb.at(0)) != 0x2A)
        QCOMPARE(disk.diskContents(0, DiskBytes), QByteArray(qsizetype(DiskBytes), '\0'));
}

// The sense of a failed command goes with the next REQUEST SENSE only.
void Tst_simmassstorage::senseIsReportedOnce()
{
    SimMassStorage disk(DiskBytes);
    QCOMPARE(disk.bulkOut(cbw(1, 0, false, tenBytes(0x5A))), SimMassStorage::Bulk::Done);
    QCOMPARE(readCsw(disk).status, uint8_t(SimMassStorage::StatusFailed));
    QCOMPARE(requestSense(disk), QStringLiteral("05/20/00"));
    QCOMPARE(requestSense(disk), QStringLiteral("00/00/00"));

    // A good command in between clears it too.
    QCOMPARE(disk.bulkOut(cbw(2, 0, false, tenBytes(0x5A))), SimMassStorage::Bulk::Done);
    // Takes the status out of the way so that the device accepts the next CBW. Asking for the
    // sense here would clear it and spoil the case.
    QVERIFY(readCsw(disk).valid);
    QCOMPARE(disk.bulkOut(cbw(3, 0, false, cdb6(0x00))), SimMassStorage::Bulk::Done);
    QCOMPARE(readCsw(disk).status, uint8_t(SimMassStorage::StatusGood));
    QCOMPARE(requestSense(disk), QStringLiteral("00/00/00"));
}

void Tst_simmassstorage::readWriteRoundTrip_data()
{
    QTest::addColumn<uint32_t>("lba");
    QTest::addColumn<uint16_t>("blocks");
    QTest::addColumn<int>("outChunk"); // bytes per bulk URB
    QTest::addColumn<int>("inChunk");

    QTest::newRow("one block, one URB each way") << 3u << uint16_t(1) << 512 << 512;
    QTest::newRow("16 blocks in one URB each way") << 10u << uint16_t(16) << 8192 << 8192;
    QTest::newRow("16 blocks over URBs of 4 KiB and 1 KiB") << 0u << uint16_t(16) << 4096 << 1024;
    // Seven blocks are 3584 bytes: out as 1000, 1000, 1000 and 584, back as five times 700 and
    // then 84. Neither size is a multiple of 512, so the device has to carry on in the middle of a
    // block.
    QTest::newRow("URBs that split blocks") << 100u << uint16_t(7) << 1000 << 700;
    // 120 + 8 = 128 ends exactly at the disk's size, which must still be allowed.
    QTest::newRow("the last blocks of the disk") << 120u << uint16_t(8) << 2048 << 512;
}

void Tst_simmassstorage::readWriteRoundTrip()
{
    QFETCH(uint32_t, lba);
    QFETCH(uint16_t, blocks);
    QFETCH(int, outChunk);
    QFETCH(int, inChunk);

    SimMassStorage disk(DiskBytes);
    QByteArray pattern(blocks * int(SimMassStorage::BlockSize), '\0');
    // i * 7 repeats every 256 bytes, so alone it would make all blocks equal. Adding i / 512
    // shifts each block by one: the first byte is 0 in block 0 and 1 in block 1, and swapped
    // blocks are noticed.
    for (qsizetype i = 0; i < pattern.size(); ++i)
        pattern[i] = char(uint8_t(i * 7 + i / 512));
    const uint32_t length = uint32_t(pattern.size());

    QByteArray data;
    // No command yet: the IN waits.
    QCOMPARE(disk.bulkIn(512, data), SimMassStorage::Bulk::Wait);
    QCOMPARE(disk.bulkOut(cbw(10, length, false, readWrite10(true, lba, blocks))), SimMassStorage::Bulk::Done);
    for (qsizetype at = 0; at < pattern.size(); at += outChunk) {
        // Still taking data: no CSW yet.
        QCOMPARE(disk.bulkIn(SimMassStorage::CswSize, data), SimMassStorage::Bulk::Wait);
        // The last piece may be shorter than outChunk. sliced() needs a range inside the array,
        // hence the minimum.
        QCOMPARE(disk.bulkOut(QByteArrayView(pattern).sliced(at, std::min<qsizetype>(outChunk, pattern.size() - at))),
                 SimMassStorage::Bulk::Done);
    }
    Csw csw = readCsw(disk);
    QCOMPARE(csw.status, uint8_t(SimMassStorage::StatusGood));
    QCOMPARE(csw.residue, 0u);
    const uint64_t offset = uint64_t(lba) * SimMassStorage::BlockSize;
    QCOMPARE(disk.diskContents(offset, length), pattern);
    // Neighbours untouched.
    QCOMPARE(disk.diskContents(0, offset), QByteArray(qsizetype(offset), '\0'));
    // Asks for more than is left, and expects the answer to stop at the end of the disk. For the
    // last blocks offset + length is 65536, so nothing is left and both sides are empty.
    QCOMPARE(disk.diskContents(offset + length, DiskBytes), QByteArray(qsizetype(DiskBytes - offset - length), '\0'));

    QCOMPARE(disk.bulkOut(cbw(11, length, true, readWrite10(false, lba, blocks))), SimMassStorage::Bulk::Done);
    QByteArray back;
    // The device may split the data as it likes, as long as the pieces add up to the pattern. The
    // check for empty data keeps a device that sends nothing from looping here forever.
    while (back.size() < pattern.size()) {
        QCOMPARE(disk.bulkIn(uint32_t(inChunk), data), SimMassStorage::Bulk::Done);
        QVERIFY(!data.isEmpty());
        back += data;
    }
    QCOMPARE(back, pattern);
    csw = readCsw(disk);
    QCOMPARE(csw.tag, 11u);
    QCOMPARE(csw.status, uint8_t(SimMassStorage::StatusGood));
    QCOMPARE(csw.residue, 0u);
}

// A CBW that is not valid halts both endpoints until the reset recovery:
// the class reset, then CLEAR_FEATURE(ENDPOINT_HALT) on each.
void Tst_simmassstorage::invalidCbwAndResetRecovery_data()
{
    QTest::addColumn<QByteArray>("bad");
    QTest::addColumn<bool>("inStatus"); // sent while the CSW of a good command is due

    QByteArray badSignature = cbw(1, 0, false, cdb6(0x00));
    badSignature[0] = 'X';
    // A command block has 1 to 16 bytes, so 17 is the first length above the range. The size and
    // signature of this CBW are still right.
    QByteArray cbLength17 = cbw(1, 0, false, cdb6(0x00));
    cbLength17[qsizetype(SimMassStorage::CbwOffCbLength)] = 17;
    QTest::newRow("bad signature") << badSignature << false;
    QTest::newRow("30 bytes") << cbw(1, 0, false, cdb6(0x00)).left(30) << false;
    QTest::newRow("32 bytes") << cbw(1, 0, false, cdb6(0x00)) + '\0' << false;
    QTest::newRow("zero-length packet") << QByteArray() << false;
    QTest::newRow("CB length 17") << cbLength17 << false;
    // This CBW is well formed and is refused only because of when it comes.
    QTest::newRow("a CBW while the CSW is due") << cbw(2, 0, false, cdb6(0x00)) << true;
}

void Tst_simmassstorage::invalidCbwAndResetRecovery()
{
    QFETCH(QByteArray, bad);
    QFETCH(bool, inStatus);

    SimMassStorage disk(DiskBytes);
    // Fills block 0 with known bytes first, to see at the end that the recovery does not touch the
    // disk's contents.
    QCOMPARE(disk.bulkOut(cbw(7, 512, false, readWrite10(true, 0, 1))), SimMassStorage::Bulk::Done);
    QCOMPARE(disk.bulkOut(QByteArray(512, '\x11')), SimMassStorage::Bulk::Done);
    // Taking the CSW puts the device back to waiting for a command, where the bad CBW is judged by
    // its form. With inStatus set the CSW stays due.
    if (!inStatus)
        QVERIFY(readCsw(disk).valid);
    (void)disk.bulkOut(bad);

    QByteArray data;
    // Both directions must stall, also for the valid CBW that follows, so a host cannot go on
    // without the recovery.
    QCOMPARE(disk.bulkIn(SimMassStorage::CswSize, data), SimMassStorage::Bulk::Stall);
    QCOMPARE(disk.bulkOut(cbw(8, 0, false, cdb6(0x00))), SimMassStorage::Bulk::Stall);
    // Clearing the halts alone does not help.
    disk.clearHalt(InEndpoint);
    disk.clearHalt(OutEndpoint);
    QVERIFY(disk.halted(InEndpoint) && disk.halted(OutEndpoint));
    // The reset keeps the halts until they are cleared.
    disk.massStorageReset();
    QVERIFY(disk.halted(InEndpoint) && disk.halted(OutEndpoint));
    QCOMPARE(disk.bulkIn(SimMassStorage::CswSize, data), SimMassStorage::Bulk::Stall);
    // The same two calls had no effect before the reset. Now they end the halt, so the order,
    // reset first and then both endpoints, is what counts.
    disk.clearHalt(InEndpoint);
    disk.clearHalt(OutEndpoint);
    // After this the IN endpoint waits instead of handing out a CSW, also in the row where one was
    // due: the reset drops the old command.
    QVERIFY(!disk.halted(InEndpoint) && !disk.halted(OutEndpoint));

    // Working again, the data written before is kept.
    QCOMPARE(disk.bulkIn(SimMassStorage::CswSize, data), SimMassStorage::Bulk::Wait);
    QCOMPARE(disk.bulkOut(cbw(9, 512, true, readWrite10(false, 0, 1))), SimMassStorage::Bulk::Done);
    QCOMPARE(disk.bulkIn(512, data), SimMassStorage::Bulk::Done);
    QCOMPARE(data, QByteArray(512, '\x11'));
    const Csw csw = readCsw(disk);
    QCOMPARE(csw.tag, 9u);
    QCOMPARE(csw.status, uint8_t(SimMassStorage::StatusGood));
}

void Tst_simmassstorage::diskSize_data()
{
    QTest::addColumn<uint64_t>("asked");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<uint32_t>("lastBlock");

    // The last block is one less than the number of blocks: 8 MiB / 512 = 16384 gives 16383.
    QTest::newRow("default 8 MiB") << SimMassStorage::DefaultDiskBytes << true << 16383u;
    QTest::newRow("1 KiB") << uint64_t(1024) << true << 1u;
    QTest::newRow("512 bytes: clamped up") << uint64_t(512) << false << 1u;
    // 1124 bytes hold two whole blocks and 100 bytes more. The rest is cut off, so the last block
    // is 1.
    QTest::newRow("not whole blocks: cut") << uint64_t(1024 + 100) << false << 1u;
    // The cast comes before the shift, as an int cannot hold 2^40. The limit of 256 MiB has 524288
    // blocks.
    QTest::newRow("above 256 MiB: clamped") << (uint64_t(1) << 40) << false << 524287u;
}

void Tst_simmassstorage::diskSize()
{
    QFETCH(uint64_t, asked);
    QFETCH(bool, valid);
    QFETCH(uint32_t, lastBlock);

    QCOMPARE(SimMassStorage::validDiskBytes(asked), valid);
    // The size goes in even when validDiskBytes() refuses it, since the constructor is expected to
    // adjust it to a usable disk.
    SimMassStorage disk(asked);
    QCOMPARE(disk.bulkOut(cbw(1, 8, true, tenBytes(0x25))), SimMassStorage::Bulk::Done);
    QByteArray data;
    QCOMPARE(disk.bulkIn(8, data), SimMassStorage::Bulk::Done);
    // READ CAPACITY(10) answers with the last block's address first, big-endian, which shows the
    // size the disk really took.
    QCOMPARE(getU32Be(data.constData(), 0), lastBlock);
}

// Supplies main() with a QCoreApplication, so the tests run without a display. The moc include
// below is needed because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(Tst_simmassstorage)
#include "tst_simmassstorage.moc"
