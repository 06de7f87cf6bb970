#pragma once

// SLP discovery by unicast: walks lists of IPv4 address ranges and asks each
// address in turn, one request per timer tick, so the interval bounds the
// request rate. Replies arrive as datagramReceived.
//
//   auto *scanner = new CSlpRangeScanner(this);
//   scanner->setRanges({{first, last}});
//   scanner->setInterval(1);
//   connect(scanner, &CSlpRangeScanner::finished, ...);
//   scanner->start();

#include <core/net/cabstractslpscanner.h>

#include <QHostAddress>
#include <QList>
#include <QPair>

#include <cstdint>

class QTimer;

using SlpAddressRange = QPair<QHostAddress, QHostAddress>;

class CSlpRangeScanner : public CAbstractSlpScanner
{
    Q_OBJECT

public:
    explicit CSlpRangeScanner(QObject *parent = nullptr);

    // First and last address of each range, IPv4; set before start(). A
    // range whose first address is above its last is passed over, and an
    // address without an IPv4 form counts as 0.0.0.0.
    void setRanges(const QList<SlpAddressRange> &ranges);
    QList<SlpAddressRange> ranges() const { return m_ranges; }

    // Milliseconds between two ticks; 0 until set.
    void setInterval(int milliseconds);

    // Begins at the first range with the count at 0; nothing happens without ranges.
    void start();
    void stop();

    // The addresses a walk probes: the maximum of a progress bar. 64 bits:
    // the whole IPv4 space holds 2^32 addresses.
    quint64 addressCount() const;

Q_SIGNALS:
    // After each request, with the number sent since start() (1 after the first).
    void packetSent(int value);
    // Once, on the tick after the last range.
    void finished();

public Q_SLOTS:
    // One tick: a request to the next address, or on to the next range, or the end.
    void scanNext();

private:
    QTimer *m_timer = nullptr;
    CSlpSocket *m_socket = nullptr;
    QList<SlpAddressRange> m_ranges;
    int m_rangeIndex = 0;
    // Host order. 64 bits so that a range ending at 255.255.255.255 ends
    // there instead of wrapping to 0.0.0.0.
    uint64_t m_currentAddress = 0;
    int m_sentCount = 0;
};
