#pragma once

// The state that all connections of a simulated device server share (its
// device table, version, claims, held URBs, echo data, RAM disks, answer
// options) and the rules by which it answers each request. One mutex guards
// all of it; it is a leaf lock: nothing else is called while it is held.
//
//   SimServerState::Answer answer = state.handle(connectionId, header, payload);
//   for (const SimMessage &message : answer.messages) ...send...

#include <platform/devserver/simansweroptions.h>
#include <platform/devserver/simdevicetable.h>
#include <platform/devserver/simmessage.h>

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QSet>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

class SimMassStorage;
struct VaraHeader;
struct VaraUrbRecord;

struct SimVersion
{
    uint16_t major = 7;
    uint16_t minor = 2;
    uint16_t patch = 14;
    uint16_t build = 1200;
    // 8 bytes on the wire, not terminated.
    QByteArray serverName = "SIMSRV01";
    // Get Version is answered with status 3, error 3 (and the 6-byte
    // version, which picks Ex or Ex2), so clients ask with the extended forms.
    bool onlyExtended = false;
};

class SimServerState
{
public:
    // Payloads of the forwarded driver commands as this server reads them
    // (the client passes them through unchanged): every one starts with the
    // device key (addr, busno). Claims (3, 20, 25) may follow it with the
    // owner's user name, NUL-terminated; Abort Pipe and Reset Pipe (11, 12)
    // with the endpoint address; SetConfiguration (21) with the
    // bConfigurationValue.
    static constexpr size_t DriverPayloadOffExtra = 2;

    // Bulk OUT data waits here until an IN takes it; beyond this the device
    // reports an I/O error, as a full device buffer would.
    static constexpr qsizetype MaxEchoBytes = 4 * 1024 * 1024;
    // Isochronous URBs of Linux carry far fewer; more is a hostile count.
    static constexpr uint32_t MaxIsoPackets = 1024;
    // URBs one connection may leave waiting; a driver keeps a few per endpoint.
    static constexpr qsizetype MaxHeldUrbs = 1024;

    struct Answer
    {
        QList<SimMessage> messages;
        // Another connection may now be able to answer a held URB.
        bool wakeOthers = false;
    };

    SimServerState();
    ~SimServerState();

    // Claims, echo data and RAM disks of devices that are no longer in the
    // table are dropped; their held URBs end with status Device Removed.
    void setTable(const SimDeviceTable &table);
    SimDeviceTable table() const;
    void setVersion(const SimVersion &version);
    SimVersion version() const;

    void setAnswerOptions(const SimAnswerOptions &options);
    void setConnectionAnswerOptions(int connectionId, const SimAnswerOptions &options);
    void clearConnectionAnswerOptions(int connectionId);
    // The connection's own options, else the global ones.
    SimAnswerOptions answerOptions(int connectionId) const;

    void addConnection(int connectionId, const QHostAddress &peer);
    // Releases the connection's claims and forgets its held URBs.
    void removeConnection(int connectionId);
    QList<int> connectionIds() const;

    // The answers to one request (none while its URB is held).
    Answer handle(int connectionId, const VaraHeader &header, const QByteArray &payload);

    // Answers for held URBs of this connection that can be completed now.
    QList<SimMessage> takeReadyHeld(int connectionId);

    // The connection that holds the device, 0 when none does.
    int owner(uint8_t addr, uint8_t busno) const;

private:
    struct HeldUrb
    {
        uint32_t handle = 0;
        uint8_t addr = 0;
        uint8_t busno = 0;
        uint8_t endpoint = 0;
        uint32_t maxLength = 0;
    };

    struct Connection
    {
        QHostAddress peer;
        // Handle of the most recent version request: the salt of SHA-1 port keys.
        uint32_t lastVersionHandle = 0;
        std::optional<SimAnswerOptions> options;
        QList<HeldUrb> held;
        // Interrupt endpoints (device key << 8 | endpoint) that have given
        // this connection their report.
        QSet<uint32_t> reported;
    };

    struct Claim
    {
        int connectionId = 0;
        QByteArray userName;
    };

    static uint16_t deviceKey(uint8_t addr, uint8_t busno) { return uint16_t(addr | (busno << 8)); }

    // Every ...Locked member runs with m_mutex held.
    QList<SimMessage> answerLocked(int connectionId, const VaraHeader &header, const QByteArray &payload,
                                   bool &wakeOthers);
    SimMessage versionLocked(int connectionId, const VaraHeader &header);
    SimMessage deviceListLocked(int connectionId, const VaraHeader &header, const QByteArray &payload);
    SimMessage testClaimLocked(int connectionId, const VaraHeader &header, const QByteArray &payload);
    SimMessage claimLocked(int connectionId, const VaraHeader &header, const QByteArray &payload);
    SimMessage releaseLocked(int connectionId, const VaraHeader &header, const QByteArray &payload);
    QList<SimMessage> submitUrbLocked(int connectionId, const VaraHeader &header, const QByteArray &payload,
                                      bool &wakeOthers);
    SimMessage controlLocked(const VaraHeader &header, const SimDevice &device, const VaraUrbRecord &urb);
    QList<SimMessage> isochronousLocked(int connectionId, const VaraHeader &header, const SimDevice &device,
                                        const VaraUrbRecord &urb);
    QList<SimMessage> abortPipeLocked(int connectionId, const VaraHeader &header, const QByteArray &payload);
    SimMessage unlinkLocked(int connectionId, const VaraHeader &header, const QByteArray &payload);
    // An IN URB that waits for data: its answer, or none while nothing is there.
    std::optional<SimMessage> completeHeldLocked(Connection &connection, const HeldUrb &urb);
    // The RAM disk of a mass-storage device, made on first use; null for
    // other devices.
    SimMassStorage *storageLocked(const SimDevice &device);
    // The disk if one was made already: one never used has nothing halted
    // and nothing to reset.
    SimMassStorage *findStorageLocked(uint16_t key);

    // What a bulk echo endpoint holds: the OUT transfers as they came, so
    // that neither keeping nor taking a transfer moves the ones behind it.
    struct EchoQueue {
        std::deque<QByteArray> chunks;
        qsizetype frontTaken = 0; // of chunks.front()
        qsizetype bytes = 0;
        // What it holds in memory: tiny transfers cost their keeping too.
        qsizetype cost() const { return bytes + qsizetype(chunks.size()) * ChunkCost; }
        void put(const QByteArray &data);
        QByteArray take(qsizetype most);
        static constexpr qsizetype ChunkCost = 64;
    };

    mutable std::mutex m_mutex;
    SimDeviceTable m_table;
    SimVersion m_version;
    SimAnswerOptions m_options;
    QMap<int, Connection> m_connections;
    QMap<uint16_t, Claim> m_claims;         // by device key
    QMap<uint16_t, EchoQueue> m_echo;      // by device key
    // By device key. A disk outlives claims and connections, so what a
    // client wrote is there after it deactivates and activates again.
    std::map<uint16_t, std::unique_ptr<SimMassStorage>> m_storage;
};
