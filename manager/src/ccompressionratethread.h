#pragma once

// Measures the compression of one activated device: asks the service for
// the device's two byte counters ("CmdCompressionInfo", uncompressed and
// compressed) at the interval options/compressionRateInterval and stores
// their growth per interval in the device row.
//
//   thread->setFirstRequest(row->compressionRequest());
//   thread->start();   // the first answer is only remembered
//
// Threads: the first query runs on this thread with the record copied
// before the start; the periodic queries run on the GUI thread, where the
// thread object lives, and alone read the row. m_countersMutex guards the
// counters and deltas; the row's own mutex is taken after it, never around it.

#include <core/local/localreplycodec.h>
#include <core/records/deviceinfo.h>

#include <QMutex>
#include <QThread>

#include <array>
#include <cstdint>

class CUsbDeviceItem;

class CCompressionRateThread : public QThread
{
    Q_OBJECT

public:
    using Counters = std::array<quint64, 2>; // uncompressed, compressed; bytes

    explicit CCompressionRateThread(CUsbDeviceItem *item);
    // Quits the event loop and waits for the thread without a time limit.
    ~CCompressionRateThread() override;

    CCompressionRateThread(const CCompressionRateThread &) = delete;
    CCompressionRateThread &operator=(const CCompressionRateThread &) = delete;

    // The record of the first query; set on the GUI thread before start().
    void setFirstRequest(const DEVICE_INFO &request) { m_firstRequest = request; }

    // Each counter that grew gives its growth; one that did not keeps its
    // last delta.
    void updateDeltas(const Counters &counters);
    Counters deltas() const;

Q_SIGNALS:
    void compressionInfoUpdated(CUsbDeviceItem *deviceItem);
    void eventLoopIsRunning();

public Q_SLOTS:
    // A failed query (also an answer that does not decode) changes nothing,
    // so the next answer is measured against the last real one.
    void getCompressionInfo(bool discard);
    void getCompressionInfo() { getCompressionInfo(false); }

protected:
    void run() override;

private:
    [[nodiscard]] static bool query(const DEVICE_INFO &request, Counters &counters);
    void takeCounters(const Counters &counters, bool discard);

    CUsbDeviceItem *m_item;
    DEVICE_INFO m_firstRequest;
    mutable QMutex m_countersMutex;
    Counters m_previous{};
    Counters m_deltas{};
};
