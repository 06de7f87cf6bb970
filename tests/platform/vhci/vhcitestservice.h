#pragma once

// Plays the service for tests against the driver stand-in: a VARADriver on
// the stand-in's sockets whose callbacks answer the driver's requests as a
// device server would (claims and SetConfiguration succeed, descriptor reads
// come from a small table, bulk OUT data comes back on bulk IN, isochronous
// URBs get their bare completion), or hold them for the test to answer.
// One instance at a time: the driver's callbacks carry no context.

#include <platform/vhci/simvhci.h>

#include <core/driver/varadriver.h>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <condition_variable>
#include <mutex>

struct DEVICE_INFO;

class VhciTestService
{
public:
    enum Mode {
        Answer,
        // Requests of kind 1 wait in held() unanswered; others are answered.
        HoldUrbs,
        // Control reads are answered with status 5 (a stalled endpoint).
        StallControl,
        // Bulk IN data comes back with its first byte flipped.
        CorruptEcho,
    };

    VhciTestService();
    ~VhciTestService();

    // Points RYX_VHCI_SOCKET at socketPath and opens the driver link.
    [[nodiscard]] bool open(const QString &socketPath);
    VARADriver &driver() { return m_driver; }

    void setMode(Mode mode);

    // A device for plugging in: bus 1 addr 2 unless given.
    static DEVICE_INFO device(uint8_t busno = 1, uint8_t addr = 2);
    static QByteArray deviceDescriptor();
    static QByteArray configurationDescriptor();

    int stateCalls() const;
    int urbCalls() const;
    [[nodiscard]] bool waitForStateCalls(int count, int timeoutMs) const;
    [[nodiscard]] bool waitForUrbCalls(int count, int timeoutMs) const;
    // Every request record the URB callback got, in order.
    QList<QByteArray> requests() const;
    // Held requests, oldest first; takeHeld removes them.
    QList<QByteArray> takeHeld(int count, int timeoutMs);

private:
    static void onUrb(QByteArray request);
    static void onState();
    void answer(const QByteArray &request);

    VARADriver m_driver;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    Mode m_mode = Answer;
    int m_stateCalls = 0;
    QList<QByteArray> m_requests;
    QList<QByteArray> m_held;
    QByteArray m_echo;
};

// A stand-in with the test service linked to it; the service goes first.
struct VhciTestRig {
    QTemporaryDir dir;
    SimVhci vhci;
    VhciTestService service;

    QString socketPath() const { return dir.filePath(QStringLiteral("vhci.sock")); }
    // Starts the stand-in and links the service.
    [[nodiscard]] bool start();
    // Plugs the device in and waits until the stand-in has it activated and
    // the service has seen both state notices; its number, 0 on failure.
    int plugIn(const DEVICE_INFO &device, uint32_t instance);
};
