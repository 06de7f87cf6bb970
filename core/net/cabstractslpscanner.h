#pragma once

// The common part of the SLP scanners: reads every reply datagram of the
// scanner's sockets and hands it on unparsed, with its sender.
//
//   connect(scanner, &CAbstractSlpScanner::datagramReceived, this, &Dialog::onSlpReply);

#include <QByteArray>
#include <QHostAddress>
#include <QObject>

class CSlpSocket;

class CAbstractSlpScanner : public QObject
{
    Q_OBJECT

public:
    explicit CAbstractSlpScanner(QObject *parent = nullptr);

Q_SIGNALS:
    // Once for every non-empty datagram, in arrival order; not checked at all.
    void datagramReceived(const QHostAddress &sender, const QByteArray &datagram);

public Q_SLOTS:
    // Drains the socket that signalled readyRead().
    void readReply();

protected:
    // Discovery uses the device-server proxy only when it is SOCKS5: Qt has no
    // UDP through SOCKS4, and an application-wide proxy must not apply.
    static void useScannerProxy(CSlpSocket *socket);
};
