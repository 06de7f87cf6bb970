/*
 * Polls one server's transfer totals through the local service and turns the growth between two
 * answers into send and receive rates per second. calculate() has to run first: it creates the
 * channel and the timer and starts the clock. Each tick then posts a request, slotReadyRead() cuts
 * whole answers from the channel's buffer, and takeAnswer() compares them with the stored totals
 * and emits the rates.
 */
#include "ctransferrateworker.h"

#include <manager/src/rowintervals.h>

#include <core/local/cryxservicerequest.h>
#include <core/local/localcodes.h>
#include <core/local/localpayloadcodec.h>
#include <core/records/addressutils.h>
#include <core/util/settingskeys.h>

#include <QSettings>
#include <QTimer>

#include <limits>

namespace {

// Connect and answer time-outs of the worker's channel; the connect blocks
// the worker's thread only.
constexpr int ConnectTimeoutMs = 3000;
constexpr int ReplyTimeoutMs = 10000;

// Growth per second: 1000 to 4000 within 1500 ms is 3000 × 1000 / 1500 = 2000. A total that stood
// still or fell, as after a counter restart, gives 0.
int rateOf(quint64 previous, quint64 current, qint64 elapsedMs)
{
    if (current <= previous || elapsedMs <= 0)
        return 0;
    const quint64 growth = current - previous;
    // growth × 1000 would wrap beyond 2^64: such a rate is clamped anyway.
    if (growth > std::numeric_limits<quint64>::max() / 1000)
        return RowIntervals::clampedRate(std::numeric_limits<quint64>::max());
    return RowIntervals::clampedRate(growth * 1000 / quint64(elapsedMs));
}

} // namespace

CTransferRateWorker::CTransferRateWorker(const QHostAddress &server)
{
    m_request.server = toVaraAddress(server, 0);
}

QHostAddress CTransferRateWorker::serverAddress() const
{
    return fromVaraAddress(m_request.server);
}

void CTransferRateWorker::takeAnswer(const LocalReplyCodec::TransferCounters &counters, qint64 elapsedMs)
{
    const quint64 sent = counters.sentTotal();
    const quint64 received = counters.receivedTotal();
    int sendRate = 0;
    int receiveRate = 0;
    // Totals of 0 are those of a first answer: nothing to measure against.
    if (elapsedMs > 0 && m_previousSent != 0 && m_previousReceived != 0) {
        sendRate = rateOf(m_previousSent, sent, elapsedMs);
        receiveRate = rateOf(m_previousReceived, received, elapsedMs);
    }
    // Stored even when no rate was worked out, so that the next answer has a base.
    m_previousSent = sent;
    m_previousReceived = received;
    Q_EMIT transferDataUpdated(serverAddress(), sendRate, receiveRate);
}

void CTransferRateWorker::calculate()
{
    // Channel and timer are made here and not in the constructor, so that they belong to the
    // thread that runs calculate(), which must be the one this object lives in.
    m_channel = new CRyxServiceRequest(ConnectTimeoutMs, ReplyTimeoutMs, this);
    connect(m_channel, &QIODevice::readyRead, this, &CTransferRateWorker::slotReadyRead);

    // A plain QSettings: the manager's store belongs to the GUI thread.
    QSettings settings;
    settings.beginGroup(QLatin1String(SettingsKeys::options));
    const int intervalMs = RowIntervals::readRateIntervalMs(settings, SettingsDefaults::transferRateInterval);

    auto *timer = new QTimer(this);
    timer->setInterval(intervalMs);
    connect(timer, &QTimer::timeout, this, &CTransferRateWorker::sendRequest);
    m_clock.start();
    timer->start();
    sendRequest();
    // Listeners get a zero rate at once, without waiting for an answer.
    Q_EMIT transferDataUpdated(serverAddress(), 0, 0);
}

void CTransferRateWorker::sendRequest()
{
    // Asked on every tick, so a channel aborted after a broken answer is connected again here; if
    // that fails, this tick sends nothing.
    if (m_channel && m_channel->connectToService())
        m_channel->postFrame(RyxLocal::CmdMntServerInfo, LocalPayloadCodec::encodeDevice(m_request));
}

void CTransferRateWorker::slotReadyRead()
{
    if (!m_channel)
        return;
    while (m_channel->bytesAvailable() > 0) {
        // Only peeked: an incomplete answer stays buffered and is looked at again, with more
        // bytes, on the next readyRead.
        const QByteArray buffered = m_channel->peek(m_channel->bytesAvailable());
        qsizetype size = 0;
        const LocalReplyCodec::ReplyCut cut = LocalReplyCodec::cutReply(RyxLocal::CmdMntServerInfo, buffered, size);
        if (cut == LocalReplyCodec::ReplyCut::Incomplete)
            return;
        if (cut != LocalReplyCodec::ReplyCut::Complete) {
            // Nothing after a broken answer can be trusted to start an
            // answer: the next interval connects afresh.
            m_channel->readAll();
            m_channel->abort();
            return;
        }
        // Takes exactly one answer, so that a second one in the same buffer is handled by the next
        // pass.
        const QByteArray answer = m_channel->read(size);
        LocalReplyCodec::TransferCounters counters;
        if (LocalReplyCodec::decodeTransferCounters(answer, counters) != ResultSuccess)
            continue;
        // Restarted only after a successful decode: the time of a skipped answer then counts
        // towards the next one, matching the totals it is compared with.
        const qint64 elapsedMs = m_clock.restart();
        takeAnswer(counters, elapsedMs);
    }
}
