#include "cabstractslpscanner.h"

#include <core/net/cslpsocket.h>
#include <core/net/proxyinfo.h>
#include <core/util/check.h>
#include <core/util/logcategories.h>

#include <QNetworkProxy>
#include <QUdpSocket>

CAbstractSlpScanner::CAbstractSlpScanner(QObject *parent) : QObject(parent) {}

void CAbstractSlpScanner::readReply()
{
    auto *socket = qobject_cast<QUdpSocket *>(sender());
    RYX_CHECK(socket, lcNet, return, "readReply not called by a socket");
    while (socket->hasPendingDatagrams()) {
        QByteArray buffer(qMax<qint64>(socket->pendingDatagramSize(), 0), '\0');
        QHostAddress from;
        const qint64 read = socket->readDatagram(buffer.data(), buffer.size(), &from);
        // A failed read ends this run rather than spinning; readyRead() comes
        // again for whatever is left.
        if (read < 0)
            return;
        if (read > 0) {
            buffer.truncate(read);
            Q_EMIT datagramReceived(from, buffer);
        }
    }
}

void CAbstractSlpScanner::useScannerProxy(CSlpSocket *socket)
{
    // A null address is never a proxy exception.
    const std::unique_ptr<PROXY_INFO> info = proxyInfoForServer(QHostAddress());
    socket->setProxy(info->type == PROXY_INFO::Socks5 ? proxyFromInfo(*info) : QNetworkProxy(QNetworkProxy::NoProxy));
}
