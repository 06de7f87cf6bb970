/*
 * Runs one server's background work and turns each thread's end into a signal on the object's own
 * thread. A device listing runs on one reusable thread, and each SNMP check gets a thread of its
 * own. Their finished slots store the result and emit it, unless release() has set the stop flag;
 * then the last slot to run lets the object delete itself. The SLP probe blocks its calling thread
 * and watches the same flag. The list of refreshing addresses is shared by all objects of the
 * class.
 */
#include "cusbdeviceserver.h"

#include <manager/src/csnmpcheckudsthread.h>
#include <manager/src/managerlog.h>
#include <manager/src/manageroptions.h>

#include <core/net/certificates.h>
#include <core/net/cslpsocket.h>
#include <core/net/proxyinfo.h>
#include <core/net/slpreply.h>
#include <core/net/slprequest.h>
#include <core/protocol/varadevice.h>
#include <core/protocol/varadevicelist.h>
#include <core/records/addressutils.h>
#include <core/util/settingskeys.h>

#include <QDeadlineTimer>
#include <QNetworkProxy>

#include <algorithm>
#include <memory>

QList<QHostAddress> CUsbDeviceServer::s_refreshingServers;

namespace {

// Waits until a datagram is pending, the deadline passes or the server is
// let go; true when one is pending.
bool waitForDatagram(CSlpSocket &socket, const QDeadlineTimer &deadline, const CUsbDeviceServer &server)
{
    // Waiting in slices of at most StopPollMs lets release() end the wait soon, however far the
    // deadline is. A deadline that never expires reports -1 and so waits whole slices; one that
    // has passed reports 0 and ends the loop.
    while (!socket.hasPendingDatagrams()) {
        const qint64 left = deadline.remainingTime();
        if (left == 0 || server.isStopping())
            return false;
        socket.waitForReadyRead(int(std::min<qint64>(left < 0 ? CGetDescrThread::StopPollMs : left,
                                                     CGetDescrThread::StopPollMs)));
    }
    return true;
}

} // namespace

CUsbDeviceServer::CUsbDeviceServer(const KvxDeviceInfo &info, const QHostAddress &address, uint port)
    : QObject(nullptr)
    , VARADeviceServer([](x509_st *certificate) { return verifyPeerCertificate(certificate) != 0; })
    , m_info(info)
{
    // The address goes through the session's record and back, so m_address has the form that the
    // record yields. It must be set here, because hostAddress() reads this copy instead of the
    // record.
    setServerAddress(inAddrFromHostAddress(address, uint16_t(port)));
    m_address = hostAddressFromInAddr(serverAddress());
    setPlainPort(uint16_t(port));
    // A port count counts only together with a product text, so a description without one must not
    // carry a number.
    if (m_info.product.isEmpty())
        m_info.numberOfPorts = 0;
    m_descrThread = new CGetDescrThread(this);
    QObject::connect(m_descrThread, &QThread::finished, this, &CUsbDeviceServer::getDescrThreadFinished);
}

CUsbDeviceServer::~CUsbDeviceServer()
{
    // Only reached with threads still running when an owner deleted the
    // object itself; they end within their current time-out.
    m_stopping = true;
    // wait() returns at once for a thread that was never started, so no check for a running one is
    // needed.
    m_descrThread->wait();
    for (CSnmpCheckUdsThread *thread : std::as_const(m_checkThreads))
        thread->wait();
}

void CUsbDeviceServer::setDeviceInfo(const KvxDeviceInfo &info)
{
    QMutexLocker locked(&m_infoLock);
    m_info = info;
}

KvxDeviceInfo CUsbDeviceServer::deviceInfo() const
{
    QMutexLocker locked(&m_infoLock);
    return m_info;
}

bool CUsbDeviceServer::isDeviceInfoEmpty() const
{
    QMutexLocker locked(&m_infoLock);
    return m_info.name.isEmpty();
}

QString CUsbDeviceServer::name() const
{
    {
        // The lock ends with this block: the reported name below comes from the session, which
        // m_infoLock does not guard.
        QMutexLocker locked(&m_infoLock);
        if (!m_info.name.isEmpty())
            return m_info.name;
    }
    const QByteArray reported = serverName();
    const qsizetype end = reported.indexOf('\0');
    return QString::fromUtf8(end < 0 ? reported : reported.left(end));
}

QByteArray CUsbDeviceServer::sha256() const
{
    const auto &bytes = pin();
    if (std::all_of(bytes.cbegin(), bytes.cend(), [](uint8_t byte) { return byte == 0; }))
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
}

VARADevice *CUsbDeviceServer::findDevice(ushort vendorId, ushort productId, int portNumber)
{
    const VARADeviceList::Locked devices = deviceList().locked();
    for (size_t i = 0; i < devices->count(); ++i) {
        VARADevice *device = devices->at(i);
        // Records without a descriptor are passed over before their ids are asked for. Two equal
        // devices differ by port number alone.
        if (device->deviceDescriptor() && device->getVendorId() == vendorId && device->getProductId() == productId
            && device->portNumber() == uint32_t(portNumber))
            return device;
    }
    return nullptr;
}

void CUsbDeviceServer::startGetDescr()
{
    // A call during a running listing adds the address once more without starting a second one.
    // getDescrThreadFinished() therefore removes all copies.
    s_refreshingServers.append(getHostAddress(this));
    if (m_stopping || m_descrThread->isRunning())
        return;
    // Set before the start and cleared in the finished slot, not at the thread's end. Otherwise
    // deleteWhenIdle() could delete the object while the finished signal is still queued.
    m_descrPending = true;
    m_descrThread->start(QThread::InheritPriority);
}

bool CUsbDeviceServer::isRefreshing() const
{
    // The list is keyed by address, so another object for the same server also makes this one
    // count as refreshing.
    return s_refreshingServers.contains(getHostAddress(this)) || m_descrThread->isRunning();
}

void CUsbDeviceServer::clearRefreshingServers()
{
    s_refreshingServers.clear();
}

void CUsbDeviceServer::startCheckUdsThread()
{
    if (m_stopping)
        return;
    auto *thread = new CSnmpCheckUdsThread(this);
    m_checkThreads.append(thread);
    QObject::connect(thread, &QThread::finished, this, &CUsbDeviceServer::checkUdsThreadFinished);
    thread->start();
}

void CUsbDeviceServer::getDescrThreadFinished()
{
    // Must come before deleteWhenIdle(), which refuses to delete while a listing is pending.
    m_descrPending = false;
    s_refreshingServers.removeAll(getHostAddress(this));
    if (m_stopping) {
        deleteWhenIdle();
        return;
    }
    const CGetDescrThread::Result result = m_descrThread->result();
    // Rows must not show the devices of a listing that never completed.
    if (result == CGetDescrThread::NoDeviceList)
        (void)deviceList().clear();
    Q_EMIT getUsbDescrFinished(this, result);
}

void CUsbDeviceServer::checkUdsThreadFinished()
{
    // The thread is known only through sender(), so a plain call of this slot does nothing.
    auto *thread = qobject_cast<CSnmpCheckUdsThread *>(sender());
    if (!thread || !m_checkThreads.contains(thread))
        return;
    m_checkThreads.removeAll(thread);
    // finished() comes just before the thread's end.
    thread->wait();
    // Copied whether or not the check succeeded: a port it did not read is
    // the session's own.
    setPlainPort(thread->port());
    setTlsPort(thread->sslPort());
    // Both results are read before the thread object that holds them is deleted.
    const bool uds = thread->uds();
    const bool success = thread->success();
    delete thread;
    if (m_stopping) {
        deleteWhenIdle();
        return;
    }
    Q_EMIT checkWetherDeviceIsRYXDeviceFinished(this, uds, success);
}

void CUsbDeviceServer::release()
{
    m_stopping = true;
    deleteWhenIdle();
}

void CUsbDeviceServer::deleteWhenIdle()
{
    // Called by release() and by both finished slots. Whichever runs last finds nothing pending
    // and schedules the deletion; the flag keeps that to one time.
    if (m_deleteScheduled || m_descrPending || !m_checkThreads.isEmpty())
        return;
    m_deleteScheduled = true;
    deleteLater();
}

bool CUsbDeviceServer::probeBySlp()
{
    const QHostAddress address = getHostAddress(this);
    CSlpSocket socket;
    {
        // Of the proxy types only SOCKS5 is taken over, as it can relay UDP datagrams.
        const std::unique_ptr<PROXY_INFO> proxy = proxyInfoForServer(address);
        // No proxy at all otherwise: an application-wide one must not catch SLP.
        socket.setProxy(proxy->type == PROXY_INFO::Socks5 ? proxyFromInfo(*proxy)
                                                          : QNetworkProxy(QNetworkProxy::NoProxy));
    }
    if (slpSendRequest(&socket, address, slpServerPredicate(address)) < 0) {
        qCDebug(lcManager, "SLP probe of %s not sent: %s", qPrintable(address.toString()),
                qPrintable(socket.errorString()));
        return false;
    }

    const unsigned firstTimeout = userTimeoutOption(SettingsDefaults::slpReplyTimeout1);
    const unsigned laterTimeout = userTimeoutOption(SettingsDefaults::slpReplyTimeout2);
    // One deadline: a sender of anything else must not keep the caller.
    QDeadlineTimer deadline{qint64(firstTimeout)};
    int failed = 0;
    for (;;) {
        if (!waitForDatagram(socket, deadline, *this) || failed == 2)
            return false;
        QHostAddress sender;
        // pendingDatagramSize() may be 0 or -1; one byte at least gives readDatagram() a valid
        // buffer in both cases.
        QByteArray datagram(std::max<qint64>(socket.pendingDatagramSize(), 1), Qt::Uninitialized);
        const qint64 length = socket.readDatagram(datagram.data(), datagram.size(), &sender);
        if (length > 0) {
            datagram.truncate(length);
            QHostAddress replyAddress;
            KvxDeviceInfo info;
            // The tolerant comparison accepts an IPv4 sender that a dual-stack socket reports as
            // an IPv6-mapped address. A foreign or unreadable datagram is dropped without counting
            // as a failure, and the deadline stays as it was.
            if (sender.isEqual(address, QHostAddress::TolerantConversion)
                && parseSlpReply(datagram, sender, replyAddress, info)) {
                setDeviceInfo(info);
                return true;
            }
            continue;
        }
        ++failed;
        // A failed read can shorten the wait but not extend it: with 800 ms left and a later
        // time-out of 300, 300 remain; with 100 left, 100 remain.
        const QDeadlineTimer shorter{qint64(laterTimeout)};
        if (shorter.deadlineNSecs() < deadline.deadlineNSecs())
            deadline = shorter;
    }
}

QHostAddress getHostAddress(const CUsbDeviceServer *server)
{
    return server ? server->hostAddress() : QHostAddress();
}
