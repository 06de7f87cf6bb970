/*
 * Polls one device's byte counters and turns them into growth per interval. A periodic answer
 * passes from query() to takeCounters(), which computes the deltas against the previous answer and
 * then remembers the new one; the deltas go to the row and a signal follows. run() takes the first
 * answer as the starting point and then just keeps the timers going, whose slots run on the thread
 * that owns this object.
 */
#include "ccompressionratethread.h"

#include <manager/src/cusbdeviceitem.h>
#include <manager/src/rowintervals.h>

#include <core/local/cryxservicerequest.h>
#include <core/local/localcodes.h>
#include <core/local/localpayloadcodec.h>
#include <core/util/settingskeys.h>

#include <QMutexLocker>
#include <QSettings>
#include <QTimer>

namespace {

// One query holds its thread at most this long to connect and to wait.
constexpr int ConnectTimeoutMs = 3000;
constexpr int ReplyTimeoutMs = 10000;

} // namespace

CCompressionRateThread::CCompressionRateThread(CUsbDeviceItem *item)
    : m_item(item)
{
}

CCompressionRateThread::~CCompressionRateThread()
{
    quit();
    wait();
}

bool CCompressionRateThread::query(const DEVICE_INFO &request, Counters &counters)
{
    CRyxServiceRequest channel(ConnectTimeoutMs, ReplyTimeoutMs);
    QByteArray reply;
    if (channel.sendFrame(RyxLocal::CmdCompressionInfo, LocalPayloadCodec::encodeDevice(request), &reply)
        != ResultSuccess)
        return false;
    LocalReplyCodec::CompressionCounters decoded;
    if (LocalReplyCodec::decodeCompressionCounters(reply, decoded) != ResultSuccess)
        return false;
    counters = {decoded.uncompressed, decoded.compressed};
    return true;
}

void CCompressionRateThread::updateDeltas(const Counters &counters)
{
    QMutexLocker locked(&m_countersMutex);
    for (size_t i = 0; i < counters.size(); ++i) {
        // The counters are unsigned: without this test, one that restarted would give a huge
        // delta. Previous 1000 and now 1500 gives 500; a following 200 leaves the 500 standing
        // and, through takeCounters(), becomes the new base.
        if (counters[i] > m_previous[i])
            m_deltas[i] = counters[i] - m_previous[i];
    }
}

CCompressionRateThread::Counters CCompressionRateThread::deltas() const
{
    QMutexLocker locked(&m_countersMutex);
    return m_deltas;
}

void CCompressionRateThread::takeCounters(const Counters &counters, bool discard)
{
    if (!discard)
        updateDeltas(counters);
    // Locked only now: updateDeltas() takes the same non-recursive mutex itself, and it needs the
    // old m_previous.
    QMutexLocker locked(&m_countersMutex);
    m_previous = counters;
}

void CCompressionRateThread::getCompressionInfo(bool discard)
{
    Counters counters{};
    if (!m_item || !query(m_item->compressionRequest(), counters))
        return;
    takeCounters(counters, discard);
    if (discard)
        return;
    m_item->setCompressionDeltas(deltas());
    Q_EMIT compressionInfoUpdated(m_item);
}

void CCompressionRateThread::run()
{
    // A plain QSettings: the manager's store belongs to the GUI thread.
    QSettings settings;
    settings.beginGroup(QLatin1String(SettingsKeys::options));
    const int intervalMs = RowIntervals::readRateIntervalMs(settings, SettingsDefaults::compressionRateInterval);

    // The thread object lives on the GUI thread: the periodic queries run
    // there, where the row may be read.
    QTimer periodic;
    periodic.setInterval(intervalMs);
    connect(&periodic, &QTimer::timeout, this, qOverload<>(&CCompressionRateThread::getCompressionInfo));
    periodic.start();

    Counters counters{};
    // The periodic timer cannot fire during this query, because its events wait for exec().
    if (query(m_firstRequest, counters))
        takeCounters(counters, true);

    QTimer running;
    running.setSingleShot(true);
    connect(&running, &QTimer::timeout, this, &CCompressionRateThread::eventLoopIsRunning);
    // A zero timer fires once the loop handles events, so the signal tells that exec() is really
    // running.
    running.start(0);
    exec();
}
