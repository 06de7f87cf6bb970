#include "simmassstorage.h"

#include <core/util/bytes.h>

#include <algorithm>
#include <cstring>

namespace {

// SCSI operation codes this device knows.
constexpr uint8_t OpTestUnitReady = 0x00;
constexpr uint8_t OpRequestSense = 0x03;
constexpr uint8_t OpInquiry = 0x12;
constexpr uint8_t OpModeSense6 = 0x1A;
constexpr uint8_t OpPreventAllowMediumRemoval = 0x1E;
constexpr uint8_t OpReadCapacity10 = 0x25;
constexpr uint8_t OpRead10 = 0x28;
constexpr uint8_t OpWrite10 = 0x2A;
constexpr uint8_t OpSynchronizeCache10 = 0x35;

constexpr uint8_t SenseIllegalRequest = 0x05;
constexpr uint8_t AscInvalidOperationCode = 0x20;
constexpr uint8_t AscLbaOutOfRange = 0x21;
constexpr uint8_t AscInvalidFieldInCdb = 0x24;
constexpr uint8_t AscLogicalUnitNotSupported = 0x25;

constexpr size_t SenseSize = 18; // fixed format
constexpr size_t InquirySize = 36;
constexpr size_t ReadCapacity10Size = 8;
constexpr uint8_t ModePageCaching = 0x08;
constexpr uint8_t ModePageAll = 0x3F;

constexpr uint8_t CbwFlagIn = 0x80;
constexpr uint8_t EndpointIn = 0x80;

// Space-padded, as INQUIRY's text fields are.
void putText(QByteArray &out, size_t offset, const char *text, size_t width)
{
    const size_t length = std::min(std::strlen(text), width);
    std::memset(out.data() + offset, ' ', width);
    std::memcpy(out.data() + offset, text, length);
}

} // namespace

SimMassStorage::SimMassStorage(uint64_t diskBytes)
{
    const uint64_t bytes = std::clamp(diskBytes, MinDiskBytes, MaxDiskBytes) / BlockSize * BlockSize;
    m_disk = QByteArray(qsizetype(bytes), '\0');
}

bool SimMassStorage::validDiskBytes(uint64_t bytes)
{
    return bytes >= MinDiskBytes && bytes <= MaxDiskBytes && bytes % BlockSize == 0;
}

SimMassStorage::Bulk SimMassStorage::bulkOut(QByteArrayView data)
{
    if (m_outHalted)
        return Bulk::Stall;
    switch (m_phase) {
    case Phase::Command:
        acceptCbw(data);
        return Bulk::Done;
    case Phase::DataOut: {
        const uint32_t take = uint32_t(std::min<uint64_t>(uint64_t(data.size()), m_hostLeft));
        const uint64_t use = std::min<uint64_t>(take, m_deviceLeft);
        if (use > 0) {
            std::memcpy(m_disk.data() + m_diskOffset, data.data(), size_t(use));
            m_diskOffset += use;
            m_deviceLeft -= use;
            m_moved += use;
        }
        // Past what the command takes the data is read and dropped, so the
        // host's data stage ends where it expects.
        m_hostLeft -= take;
        if (m_hostLeft == 0)
            toStatus();
        return Bulk::Done;
    }
    case Phase::DataIn:
    case Phase::Status:
        // The host is out of step with the device: only a reset brings
        // both back together.
        invalidCbw();
        return Bulk::Stall;
    }
    return Bulk::Stall;
}

SimMassStorage::Bulk SimMassStorage::bulkIn(uint32_t maxLength, QByteArray &data)
{
    data.clear();
    if (m_inHalted)
        return Bulk::Stall;
    switch (m_phase) {
    case Phase::Command:
    case Phase::DataOut:
        // Nothing to send: a real device NAKs the IN tokens.
        return Bulk::Wait;
    case Phase::DataIn: {
        const uint64_t n = std::min<uint64_t>(maxLength, m_deviceLeft);
        if (m_fromDisk) {
            data = m_disk.mid(qsizetype(m_diskOffset), qsizetype(n));
            m_diskOffset += n;
        } else {
            data = m_inData.mid(m_inPos, qsizetype(n));
            m_inPos += qsizetype(n);
        }
        m_deviceLeft -= n;
        m_moved += n;
        m_hostLeft -= uint32_t(n);
        // A short packet ends the data stage, so does the host's last byte.
        if (m_hostLeft == 0 || n < maxLength)
            toStatus();
        return Bulk::Done;
    }
    case Phase::Status: {
        if (maxLength == 0)
            return Bulk::Done;
        QByteArray csw(qsizetype(CswSize), '\0');
        putU32Le(csw.data(), CswOffSignature, CswSignature);
        putU32Le(csw.data(), CswOffTag, m_tag);
        putU32Le(csw.data(), CswOffResidue, uint32_t(m_hostLength - std::min<uint64_t>(m_moved, m_hostLength)));
        putU8(csw.data(), CswOffStatus, m_status);
        data = csw.left(qsizetype(std::min<uint64_t>(maxLength, CswSize)));
        m_phase = Phase::Command;
        return Bulk::Done;
    }
    }
    return Bulk::Stall;
}

void SimMassStorage::massStorageReset()
{
    m_resetNeeded = false;
    m_phase = Phase::Command;
    m_inData.clear();
}

void SimMassStorage::clearHalt(uint8_t endpointAddress)
{
    if (m_resetNeeded)
        return;
    if (endpointAddress & EndpointIn)
        m_inHalted = false;
    else
        m_outHalted = false;
}

void SimMassStorage::restart()
{
    massStorageReset();
    m_inHalted = false;
    m_outHalted = false;
    m_sense = Sense();
}

bool SimMassStorage::halted(uint8_t endpointAddress) const
{
    return (endpointAddress & EndpointIn) ? m_inHalted : m_outHalted;
}

QByteArray SimMassStorage::diskContents(uint64_t offset, uint64_t length) const
{
    if (offset >= diskBytes())
        return QByteArray();
    return m_disk.mid(qsizetype(offset), qsizetype(std::min(length, diskBytes() - offset)));
}

void SimMassStorage::invalidCbw()
{
    m_inHalted = true;
    m_outHalted = true;
    m_resetNeeded = true;
    m_phase = Phase::Command;
    m_inData.clear();
}

void SimMassStorage::toStatus()
{
    m_phase = Phase::Status;
    m_inData.clear();
}

void SimMassStorage::acceptCbw(QByteArrayView cbw)
{
    if (size_t(cbw.size()) != CbwSize || getU32Le(cbw.data(), CbwOffSignature) != CbwSignature) {
        invalidCbw();
        return;
    }
    const uint8_t cbLength = getU8(cbw.data(), CbwOffCbLength);
    if (cbLength == 0 || cbLength > CbMaxLength) {
        invalidCbw();
        return;
    }
    m_tag = getU32Le(cbw.data(), CbwOffTag);
    m_hostLength = getU32Le(cbw.data(), CbwOffDataLength);
    m_hostLeft = m_hostLength;
    m_moved = 0;
    const bool hostIn = (getU8(cbw.data(), CbwOffFlags) & CbwFlagIn) != 0;
    // The whole 16-byte field: a short bCBWCBLength never makes a read run
    // past it.
    const QByteArrayView cb = cbw.sliced(CbwOffCb, CbMaxLength);

    // Sense data tells of the command before REQUEST SENSE only.
    if (uint8_t(cb[0]) != OpRequestSense)
        m_sense = Sense();
    Plan p = plan(cb, getU8(cbw.data(), CbwOffLun));
    if (p.length == 0)
        p.direction = Direction::None;
    m_status = p.failed ? StatusFailed : StatusGood;
    if (p.failed)
        m_sense = p.sense;
    m_inData = p.inData;
    m_inPos = 0;
    m_fromDisk = p.fromDisk;
    m_diskOffset = p.diskOffset;
    m_deviceLeft = 0;

    // The host's expectation (Hn, Hi, Ho) against the device's intent.
    if (m_hostLength == 0) {
        // Hn = Dn, or Hn < Di / Hn < Do.
        if (p.direction != Direction::None)
            m_status = StatusPhaseError;
        toStatus();
        return;
    }
    if (hostIn) {
        m_phase = Phase::DataIn;
        if (p.direction == Direction::Out) {
            m_status = StatusPhaseError; // Hi <> Do: nothing is sent
        } else if (p.direction == Direction::In) {
            m_deviceLeft = std::min<uint64_t>(p.length, m_hostLength);
            if (p.length > m_hostLength)
                m_status = StatusPhaseError; // Hi < Di: cut to what the host takes
        }
        // Hi > Dn and Hi > Di: what there is, ending with a short packet.
        return;
    }
    m_phase = Phase::DataOut;
    if (p.direction == Direction::In) {
        m_status = StatusPhaseError; // Ho <> Di
    } else if (p.direction == Direction::Out) {
        if (p.length > m_hostLength)
            m_status = StatusPhaseError; // Ho < Do: nothing is written
        else
            m_deviceLeft = p.length;
    }
    // Ho > Dn and Ho > Do: the rest of the host's data is dropped.
}

SimMassStorage::Plan SimMassStorage::plan(QByteArrayView cb, uint8_t lun)
{
    const auto *c = cb.data();
    Plan p;
    const auto fail = [&p](uint8_t key, uint8_t asc) {
        p.failed = true;
        p.direction = Direction::None;
        p.length = 0;
        p.inData.clear();
        p.sense = {key, asc, 0};
        return p;
    };
    const auto answer = [&p](const QByteArray &bytes, uint64_t allocationLength) {
        p.direction = Direction::In;
        p.inData = bytes.left(qsizetype(std::min<uint64_t>(allocationLength, uint64_t(bytes.size()))));
        p.length = uint64_t(p.inData.size());
        return p;
    };
    const uint8_t opcode = getU8(c, 0);
    // One logical unit (GET_MAX_LUN answers 0).
    if (lun != 0 && opcode != OpRequestSense)
        return fail(SenseIllegalRequest, AscLogicalUnitNotSupported);

    switch (opcode) {
    case OpTestUnitReady:
    case OpPreventAllowMediumRemoval:
    case OpSynchronizeCache10:
        return p;
    case OpRequestSense: {
        QByteArray sense(qsizetype(SenseSize), '\0');
        putU8(sense.data(), 0, 0x70); // current error, fixed format
        putU8(sense.data(), 2, m_sense.key);
        putU8(sense.data(), 7, uint8_t(SenseSize - 8));
        putU8(sense.data(), 12, m_sense.asc);
        putU8(sense.data(), 13, m_sense.ascq);
        m_sense = Sense();
        return answer(sense, getU8(c, 4));
    }
    case OpInquiry: {
        // Vital product data pages are not kept.
        if (getU8(c, 1) & 1)
            return fail(SenseIllegalRequest, AscInvalidFieldInCdb);
        QByteArray inquiry(qsizetype(InquirySize), '\0');
        putU8(inquiry.data(), 0, 0x00); // direct-access block device
        putU8(inquiry.data(), 1, 0x80); // removable, as a stick is
        putU8(inquiry.data(), 2, 0x04); // SPC-2
        putU8(inquiry.data(), 3, 0x02); // response data format 2
        putU8(inquiry.data(), 4, uint8_t(InquirySize - 5));
        putText(inquiry, 8, "SIM", 8);
        putText(inquiry, 16, "Sim Mass Storage", 16);
        putText(inquiry, 32, "1.00", 4);
        return answer(inquiry, getU16Be(c, 3));
    }
    case OpModeSense6: {
        const uint8_t page = getU8(c, 2) & 0x3F;
        if (page != ModePageCaching && page != ModePageAll)
            return fail(SenseIllegalRequest, AscInvalidFieldInCdb);
        // Header without block descriptors (not write-protected), then the
        // caching page with the write cache off: every write is on the disk.
        QByteArray mode(4 + 20, '\0');
        putU8(mode.data(), 0, uint8_t(mode.size() - 1));
        putU8(mode.data(), 4, ModePageCaching);
        putU8(mode.data(), 5, 18);
        return answer(mode, getU8(c, 4));
    }
    case OpReadCapacity10: {
        QByteArray capacity(qsizetype(ReadCapacity10Size), '\0');
        putU32Be(capacity.data(), 0, uint32_t(diskBytes() / BlockSize - 1)); // the last block
        putU32Be(capacity.data(), 4, BlockSize);
        return answer(capacity, ReadCapacity10Size);
    }
    case OpRead10:
    case OpWrite10:
        return readWrite(cb, opcode == OpWrite10);
    default:
        // MODE SENSE(10), SERVICE ACTION IN, REPORT LUNS, READ(16)...: the
        // kernel falls back to the commands above.
        return fail(SenseIllegalRequest, AscInvalidOperationCode);
    }
}

SimMassStorage::Plan SimMassStorage::readWrite(QByteArrayView cb, bool write)
{
    Plan p;
    const uint64_t lba = getU32Be(cb.data(), 2);
    const uint64_t blocks = getU16Be(cb.data(), 7);
    if (lba + blocks > diskBytes() / BlockSize) {
        p.failed = true;
        p.sense = {SenseIllegalRequest, AscLbaOutOfRange, 0};
        return p;
    }
    p.direction = write ? Direction::Out : Direction::In;
    p.fromDisk = true;
    p.diskOffset = lba * BlockSize;
    p.length = blocks * BlockSize;
    return p;
}
