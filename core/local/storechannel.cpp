/*
 * Numbers every settings frame as it is written and matches the service's bare results to those
 * numbers purely by counting. send() advances m_sent, readAnswers() advances m_answered, and
 * failures go into m_notStored, from which outcome() judges each number below m_answered. Since no
 * answer names its frame, the two counters must be level before a new connection carries frames;
 * dropUnanswered() sees to that before a connect, after a disconnect and when a wait runs out.
 */
#include "storechannel.h"

#include "localcodes.h"

#include <core/util/bytes.h>
#include <core/util/deadline.h>
#include <core/util/logcategories.h>

#include <algorithm>
#include <climits>

namespace {

constexpr int ConnectTimeoutMs = 3000;
constexpr int AnswerSize = 4; // one big-endian 32-bit result per frame

} // namespace

StoreChannel &StoreChannel::instance()
{
    static StoreChannel *const channel = new StoreChannel;
    return *channel;
}

StoreChannel::StoreChannel()
    : m_socket(ConnectTimeoutMs, 10000, nullptr)
{
    connect(&m_socket, &QIODevice::readyRead, this, &StoreChannel::readAnswers);
    // Answers that came before the close still count.
    connect(&m_socket, &QAbstractSocket::disconnected, this, [this] {
        readAnswers();
        dropUnanswered();
    });
}

bool StoreChannel::send(const QByteArray &payload, quint64 *sequence)
{
    if (!connectWithBackOff())
        return false;
    m_socket.postFrame(RyxLocal::CmdStoreProperties, payload);
    // postFrame writes nothing on a connection that went away meanwhile.
    if (m_socket.state() != QAbstractSocket::ConnectedState)
        return false;
    *sequence = m_sent++;
    return true;
}

bool StoreChannel::connectWithBackOff()
{
    if (m_socket.state() == QAbstractSocket::ConnectedState)
        return true;
    if (m_lastFailedConnect.isValid() && !m_lastFailedConnect.hasExpired(ConnectBackOffMs))
        return false;
    // Answers on a new connection belong to its own frames only.
    readAnswers();
    dropUnanswered();
    if (m_socket.connectToService()) {
        // Only a failed attempt starts the back-off, so a connection that worked and was then lost
        // may be reopened at once.
        m_lastFailedConnect.invalidate();
        return true;
    }
    m_lastFailedConnect.start();
    return false;
}

StoreChannel::Outcome StoreChannel::outcome(quint64 sequence) const
{
    // A number not yet handed out is pending too.
    if (sequence >= m_answered)
        return Outcome::Pending;
    // Finds the first range that begins after sequence; only the range before it can hold the
    // number. With [2,4) and [7,8), 3 lies in [2,4) and is not stored, while 5 is past its end and
    // counts as stored.
    const auto after = std::upper_bound(m_notStored.cbegin(), m_notStored.cend(), sequence,
                                        [](quint64 value, const auto &range) { return value < range.first; });
    if (after != m_notStored.cbegin() && sequence < std::prev(after)->second)
        return Outcome::NotStored;
    return Outcome::Stored;
}

bool StoreChannel::anyPending(const QList<quint64> &sequences) const
{
    return std::any_of(sequences.cbegin(), sequences.cend(),
                       [this](quint64 sequence) { return outcome(sequence) == Outcome::Pending; });
}

void StoreChannel::waitForOutcomes(const QList<quint64> &sequences, int timeoutMs)
{
    // Settles answers already buffered, so they count even with a time-out of 0.
    readAnswers();
    const Deadline deadline{uint64_t(std::max(timeoutMs, 0))};
    while (anyPending(sequences)) {
        if (deadline.hasExpired() || m_socket.state() != QAbstractSocket::ConnectedState) {
            qCWarning(lcLocal) << "the service did not answer" << m_sent - m_answered << "settings changes in time";
            // The late answers would be taken for those of later frames.
            m_socket.abort();
            // abort() signals disconnected only if the socket was still open; this call covers the
            // other case and does nothing once the counters are level.
            dropUnanswered();
            return;
        }
        // Blocks the caller (the GUI thread) for at most what is left of the
        // time-out the caller chose.
        const int waitMs = int(std::min<qint64>(deadline.remaining().count(), INT_MAX));
        (void)m_socket.waitForReadyRead(waitMs);
        readAnswers();
    }
}

void StoreChannel::readAnswers()
{
    // A partly received answer stays buffered until all four bytes are there.
    while (m_socket.bytesAvailable() >= AnswerSize) {
        uchar bytes[AnswerSize];
        if (m_socket.read(reinterpret_cast<char *>(bytes), AnswerSize) != AnswerSize)
            return;
        const qint32 result = qint32(getU32Be(bytes, 0));
        // Counting a surplus answer would push m_answered past m_sent and settle the next frame
        // before its own answer came.
        if (m_answered == m_sent) {
            qCWarning(lcLocal) << "an answer of the service to no settings change dropped:" << result;
            continue;
        }
        if (result != 0) {
            qCWarning(lcLocal) << "the service did not store a settings change: result" << result;
            markNotStored(m_answered, m_answered + 1);
        }
        ++m_answered;
    }
}

void StoreChannel::dropUnanswered()
{
    if (m_answered == m_sent)
        return;
    // With 5 answered and 8 sent, frames 5 to 7 become the range [5,8).
    markNotStored(m_answered, m_sent);
    m_answered = m_sent;
}

void StoreChannel::markNotStored(quint64 begin, quint64 end)
{
    // Adjoining failures share one range: [5,6) followed by frame 6 becomes [5,7).
    if (!m_notStored.empty() && m_notStored.back().second == begin)
        m_notStored.back().second = end;
    else
        m_notStored.emplace_back(begin, end);
}
