#pragma once

// The probe of one device server, off the GUI thread: SLP first for a known
// server, SNMP when SLP gave no ports, then a TCP or TLS connection that
// reads version, device list and descriptors, the host name and the owners
// of the devices. Started again for every refresh by its owner.
//
// Threads: run() uses the owner's session (connect, send, the session's
// events, disconnect) and its description through deviceInfo() and
// setDeviceInfo(), which take the owner's info lock. Every wait looks at the
// owner's stop flag at least every StopPollMs and gives up when it is set.
// result() is written by run() and read on the GUI thread after finished().

#include <QThread>

#include <cstdint>

class CUsbDeviceServer;
struct CEvent;

class CGetDescrThread : public QThread
{
    Q_OBJECT

public:
    enum Result {
        // Device list and descriptors read; the list may be empty.
        DescriptorsRead = 0,
        // No SLP reply, or no connection could be made.
        Unreachable = 1,
        // Connected, but the device list did not come in time.
        NoDeviceList = 2,
        NotFinished = 3,
    };
    Q_ENUM(Result)

    // How often a wait looks at the stop flag.
    static constexpr int StopPollMs = 100;

    explicit CGetDescrThread(CUsbDeviceServer *owner);
    // Waits for a run to end; the owner's stop flag ends it within its
    // current connect or SNMP time-out.
    ~CGetDescrThread() override;

    Result result() const { return m_result; }

    // 0 when the device list came within options/waitForDescrTimeout, 110
    // on time-out or stop.
    int waitForDescriptors();
    // Get Host Name and a wait of options/testClaimDevTimeout for the answer.
    void requestHostName();
    // Test Claim for every listed device, each answer waited for up to
    // options/testClaimDevTimeout.
    void testClaimDevices();

    // Waits for the event in slices of StopPollMs; 0 when it came, 110 on
    // time-out or when the owner is stopping.
    int waitOrStop(CEvent *event, uint64_t timeoutMs) const;

protected:
    void run() override;

private:
    CUsbDeviceServer *m_owner;
    Result m_result = NotFinished;
};
