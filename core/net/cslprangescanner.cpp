#include "cslprangescanner.h"

#include <core/net/cslpsocket.h>
#include <core/net/slprequest.h>
#include <core/util/logcategories.h>

#include <QTimer>

CSlpRangeScanner::CSlpRangeScanner(QObject *parent)
    : CAbstractSlpScanner(parent), m_timer(new QTimer(this)), m_socket(new CSlpSocket(this))
{
    useScannerProxy(m_socket);
    if (!m_socket->bind(QHostAddress::Any, 0))
        qCDebug(lcNet) << "SLP range socket not bound:" << m_socket->errorString();
    connect(m_socket, &QUdpSocket::readyRead, this, &CAbstractSlpScanner::readReply);
    m_timer->setInterval(0);
    connect(m_timer, &QTimer::timeout, this, &CSlpRangeScanner::scanNext);
}

void CSlpRangeScanner::setRanges(const QList<SlpAddressRange> &ranges)
{
    m_ranges = ranges;
}

void CSlpRangeScanner::setInterval(int milliseconds)
{
    m_timer->setInterval(milliseconds);
}

void CSlpRangeScanner::start()
{
    m_timer->stop();
    m_rangeIndex = 0;
    m_sentCount = 0;
    // An empty list ends here with the timer stopped, so finished() is not emitted.
    if (m_ranges.isEmpty())
        return;
    m_currentAddress = m_ranges.first().first.toIPv4Address();
    m_timer->start();
}

void CSlpRangeScanner::stop()
{
    m_timer->stop();
}

quint64 CSlpRangeScanner::addressCount() const
{
    quint64 count = 0;
    for (const SlpAddressRange &range : m_ranges) {
        const quint64 first = range.first.toIPv4Address();
        const quint64 last = range.second.toIPv4Address();
        if (last >= first)
            count += last - first + 1;
    }
    return count;
}

void CSlpRangeScanner::scanNext()
{
    if (m_rangeIndex >= m_ranges.size()) {
        // Stopped before the signal, so that a slot may call start() again.
        m_timer->stop();
        Q_EMIT finished();
        return;
    }
    if (m_currentAddress > m_ranges.at(m_rangeIndex).second.toIPv4Address()) {
        ++m_rangeIndex;
        if (m_rangeIndex < m_ranges.size())
            m_currentAddress = m_ranges.at(m_rangeIndex).first.toIPv4Address();
        return;
    }
    const QHostAddress target{quint32(m_currentAddress)};
    if (slpSendRequest(m_socket, target, slpServerPredicate(target)) < 0)
        qCDebug(lcNet) << "SLP request to" << target << "not sent:" << m_socket->errorString();
    // A failed send counts too, which lets the count reach addressCount(). Both counters move
    // before the signal, so a slot that calls start() keeps its reset.
    ++m_sentCount;
    ++m_currentAddress;
    Q_EMIT packetSent(m_sentCount);
}
