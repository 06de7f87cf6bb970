#pragma once

// A mass-storage device's Bulk-Only Transport over a RAM disk: takes CBWs
// and data from bulk OUT, gives data and CSWs on bulk IN, answers the SCSI
// commands a Linux kernel sends. No sockets: the server state feeds it URBs.
//
//   SimMassStorage disk(1024 * 1024);
//   (void)disk.bulkOut(cbw);
//   if (disk.bulkIn(512, data) == SimMassStorage::Bulk::Done) ...

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>

class SimMassStorage
{
public:
    static constexpr uint32_t BlockSize = 512;
    static constexpr uint64_t DefaultDiskBytes = 8 * 1024 * 1024;
    // Large enough for a file system, small enough that a test table of
    // several devices stays within the memory of a CI machine.
    static constexpr uint64_t MinDiskBytes = 1024;
    static constexpr uint64_t MaxDiskBytes = 256 * 1024 * 1024;

    // Command Block Wrapper: 31 bytes, little-endian.
    static constexpr size_t CbwSize = 31;
    static constexpr uint32_t CbwSignature = 0x43425355; // "USBC"
    static constexpr size_t CbwOffSignature = 0;
    static constexpr size_t CbwOffTag = 4;
    static constexpr size_t CbwOffDataLength = 8;
    static constexpr size_t CbwOffFlags = 12; // bit 7: data from the device
    static constexpr size_t CbwOffLun = 13;
    static constexpr size_t CbwOffCbLength = 14;
    static constexpr size_t CbwOffCb = 15;
    static constexpr size_t CbMaxLength = 16;
    static_assert(CbwOffCb + CbMaxLength == CbwSize);

    // Command Status Wrapper: 13 bytes, little-endian.
    static constexpr size_t CswSize = 13;
    static constexpr uint32_t CswSignature = 0x53425355; // "USBS"
    static constexpr size_t CswOffSignature = 0;
    static constexpr size_t CswOffTag = 4;
    static constexpr size_t CswOffResidue = 8;
    static constexpr size_t CswOffStatus = 12;
    static_assert(CswOffStatus + 1 == CswSize);

    enum CswStatus : uint8_t { StatusGood = 0, StatusFailed = 1, StatusPhaseError = 2 };

    // Done: the URB completes (with the data, for IN). Wait: nothing to
    // send yet, the IN URB stays queued. Stall: the endpoint is halted.
    enum class Bulk { Done, Wait, Stall };

    // diskBytes outside MinDiskBytes..MaxDiskBytes is clamped, and cut to
    // whole blocks; the disk starts zero-filled.
    explicit SimMassStorage(uint64_t diskBytes = DefaultDiskBytes);

    static bool validDiskBytes(uint64_t bytes);

    // One bulk OUT URB: a CBW, or data of the command in progress.
    [[nodiscard]] Bulk bulkOut(QByteArrayView data);
    // One bulk IN URB of at most maxLength bytes: data or the CSW.
    [[nodiscard]] Bulk bulkIn(uint32_t maxLength, QByteArray &data);

    // Bulk-Only Mass Storage Reset (class request 0xFF): ready for a CBW;
    // endpoint halts stay until cleared.
    void massStorageReset();
    // CLEAR_FEATURE(ENDPOINT_HALT) on the IN (bit 7) or OUT endpoint.
    void clearHalt(uint8_t endpointAddress);
    // As after plugging in: idle, nothing halted; the disk keeps its data.
    void restart();

    bool halted(uint8_t endpointAddress) const;
    uint64_t diskBytes() const { return uint64_t(m_disk.size()); }
    QByteArray diskContents(uint64_t offset, uint64_t length) const;

private:
    enum class Phase { Command, DataOut, DataIn, Status };
    enum class Direction { None, In, Out };

    struct Sense
    {
        uint8_t key = 0;
        uint8_t asc = 0;
        uint8_t ascq = 0;
    };

    // What a command means to do, before the host's expectation is weighed.
    struct Plan
    {
        Direction direction = Direction::None;
        QByteArray inData;      // the answer of a command other than READ
        bool fromDisk = false;  // READ or WRITE: the disk range below
        uint64_t diskOffset = 0;
        uint64_t length = 0;    // bytes the device means to move
        bool failed = false;
        Sense sense;
    };

    void acceptCbw(QByteArrayView cbw);
    Plan plan(QByteArrayView cb, uint8_t lun);
    Plan readWrite(QByteArrayView cb, bool write);
    void invalidCbw();
    void toStatus();

    QByteArray m_disk;
    Phase m_phase = Phase::Command;
    bool m_inHalted = false;
    bool m_outHalted = false;
    // After an invalid CBW both endpoints stall until a reset recovery.
    bool m_resetNeeded = false;

    uint32_t m_tag = 0;
    uint32_t m_hostLength = 0; // dCBWDataTransferLength
    uint32_t m_hostLeft = 0;   // of it, what the host has not moved yet
    uint64_t m_moved = 0;      // bytes the device really sent or used
    uint8_t m_status = StatusGood;
    // The data of the command in progress: inData from inPos, or the disk
    // from diskOffset; deviceLeft bytes to go.
    QByteArray m_inData;
    qsizetype m_inPos = 0;
    bool m_fromDisk = false;
    uint64_t m_diskOffset = 0;
    uint64_t m_deviceLeft = 0;

    Sense m_sense;
};
