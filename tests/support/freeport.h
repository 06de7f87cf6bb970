#pragma once

// Ports for the tests' own servers: between 10000 and the kernel's range for
// outgoing connections, so that no socket of a test running in parallel
// takes one between the choice and the listen.
//
//   const quint16 refused = freePort(); // nothing listened there a moment ago

#include <QFile>
#include <QHostAddress>
#include <QMutex>
#include <QRandomGenerator>
#include <QSet>
#include <QString>
#include <QTcpServer>

// The first port of the kernel's range for outgoing connections.
inline int ephemeralPortLow()
{
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (range.open(QIODevice::ReadOnly)) {
        const int low = QString::fromLatin1(range.readAll()).split(QLatin1Char('\t')).value(0).trimmed().toInt();
        if (low > 0)
            return low;
    }
    return 32768;
}

// A random port below that range; 0, the kernel's choice, when the span is
// too small to draw from.
inline quint16 candidatePort()
{
    // Above the well-known service ports, 9200 to 9443 among them.
    constexpr int lowest = 10000;
    const int highest = ephemeralPortLow();
    return quint16(highest > lowest + 1000 ? QRandomGenerator::global()->bounded(lowest, highest) : 0);
}

// A port nobody listened on a moment ago, and one this process has not been
// handed before: a test taking two in a row would otherwise get the same
// one now and then, since neither listens between the draws. 0 when 100
// draws found none.
inline quint16 freePort(const QHostAddress &address = QHostAddress(QHostAddress::LocalHost))
{
    static QMutex lock;
    static QSet<quint16> handedOut;
    for (int attempt = 0; attempt < 100; ++attempt) {
        QTcpServer probe;
        if (!probe.listen(address, candidatePort()))
            continue;
        const quint16 port = probe.serverPort();
        const QMutexLocker locker(&lock);
        if (!handedOut.contains(port)) {
            handedOut.insert(port);
            return port;
        }
    }
    return 0;
}
