#pragma once

// One protocol session with one device server: owns the connection, learns
// the server's version, fetches its device list with descriptors and
// strings, and offers the per-device and per-port services (Test Claim,
// port mask, host name, port tags, release, heartbeat, certificate pin).
//
//   VARADeviceServer session(verifyPeerCertificate);
//   session.setServerAddress(address);
//   session.setPlainPort(9200);
//   if (session.refreshDeviceList(5000) == ResultSuccess) ...session.deviceList()...
//
// The service also forwards the kernel driver's requests through its
// sessions: it gives each of them a VaraForwarding, to which the forwarding
// members below hand their work; the other programs' sessions have none.
//
// Requests are answered on the connection's receive thread: the reply
// handlers (dispatchResponse) and the forwarding's notices run there with
// the connection's lock held, store the answer and set one of the three
// events, on which callers wait from their own threads; a forwarded
// request's completion runs there once the lock is let go (inside a cancel,
// under it). Handlers take the device list's lock after the connection's
// while they touch a device, so a caller that holds a locked view of the
// list must not send. m_textMutex and m_roundMutex are leaves, held for one
// read or write only. connect() and the destructor replace the connection:
// no other thread may send meanwhile. The forwarding is set before the first
// connect and stays until the session goes, after its last connection.

#include <core/protocol/varaforwarding.h>
#include <core/protocol/vararequest.h>
#include <core/records/inaddr.h>
#include <core/records/varaaddress.h>
#include <core/util/serviceresult.h>
#include <core/util/uniqueevent.h>

#include <QByteArray>
#include <QByteArrayView>
#include <QSslCertificate>
#include <QString>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

struct DEVICE_INFO;
struct PROXY_INFO;
struct varaOusted;
struct x509_st;
class VARAClient;
class VARADevice;
class VARADeviceList;

class VARADeviceServer
{
public:
    // True accepts a certificate that the pin did not.
    using CertificateCallback = std::function<bool(x509_st *certificate)>;

    static constexpr uint16_t DefaultTlsPort = 9443;
    static constexpr uint32_t PortCount = 20;
    static constexpr size_t PinSize = 32;
    static constexpr size_t HostNameLimit = 63;
    static constexpr size_t PortNameLimit = 32;
    static constexpr size_t PortDescriptionLimit = 256;
    // Longest text setPortName and setPortDescription take.
    static constexpr size_t PortTextLimit = 512;

    // The caller sets address and ports (and, in the service, the forwarding).
    explicit VARADeviceServer(CertificateCallback acceptCertificate = {});
    ~VARADeviceServer();

    VARADeviceServer(const VARADeviceServer &) = delete;
    VARADeviceServer &operator=(const VARADeviceServer &) = delete;

    // Set before connecting.
    void setServerAddress(const InAddr &address) { m_serverAddress = address; }
    InAddr serverAddress() const { return m_serverAddress; }
    void setPlainPort(uint16_t port) { m_plainPort = port; }
    uint16_t plainPort() const { return m_plainPort; }
    void setTlsPort(uint16_t port) { m_tlsPort = port; }
    uint16_t tlsPort() const { return m_tlsPort; }
    void setTls(bool tls) { m_tls = tls; }
    bool isTls() const { return m_tls; }
    // SHA-256 of the expected certificate, or the insecure marker.
    void setPin(const std::array<uint8_t, PinSize> &pin) { m_pin = pin; }
    const std::array<uint8_t, PinSize> &pin() const { return m_pin; }
    void setProxy(std::unique_ptr<PROXY_INFO> proxy);
    // The service's forwarding of driver requests; owned by the session.
    void setForwarding(std::unique_ptr<VaraForwarding> forwarding);
    VaraForwarding *forwarding() const { return m_forwarding.get(); }
    // Not 0: the connection counts every device's transfer bytes.
    void setStatistics(uint32_t statistics) { m_statistics = statistics; }
    uint32_t statistics() const { return m_statistics; }

    // Read after the version reply.
    uint16_t majorVersion() const { return m_major; }
    uint16_t minorVersion() const { return m_minor; }
    uint16_t patchVersion() const { return m_patch; }
    uint16_t buildVersion() const { return m_build; }
    // The words as a version reply sets them, for a session whose device
    // list is filled without a server (the device list's tests).
    void setVersionWords(uint16_t major, uint16_t minor, uint16_t patch, uint16_t build)
    {
        m_major = major;
        m_minor = minor;
        m_patch = patch;
        m_build = build;
    }
    // Up to 8 bytes from Get Version Ex, empty before.
    QByteArray serverName() const;
    // The kernel driver knows each mounted device by it.
    uint32_t instanceNumber() const { return m_instance; }
    VARADeviceList &deviceList() { return *m_deviceList; }
    // The certificate of the last handshake; kept after a refused one so
    // that the user can be shown it.
    QSslCertificate peerCertificate() const;
    // Seconds since the epoch of the last answer that shows the server works.
    int64_t lastReplyTime() const { return m_lastReplyTime.load(); }

    // ResultSuccess (also when connected already), ResultNoConnection or
    // ResultNoTlsConnection.
    [[nodiscard]] ServiceResult connect();
    bool isConnected() const;
    void disconnect();
    // The current connection, null before the first connect.
    VARAClient *connection() const { return m_connection.load(); }

    CEvent *getDeviceListEvent() const { return m_deviceListEvent.get(); }
    CEvent *getReplyEvent() const { return m_replyEvent.get(); }
    CEvent *getHostNameEvent() const { return m_hostNameEvent.get(); }

    // Null without a connection.
    std::unique_ptr<VARARequest> createRequest(uint32_t origin, uint32_t command, uint32_t flags,
                                               const QByteArray &payload);
    // Origin session, flags 0, an internal reply buffer.
    std::unique_ptr<VARARequest> createInternalRequest(uint32_t command, const QByteArray &payload);
    // VARAClient::sendRequest; false without request or connection.
    [[nodiscard]] bool sendRequest(std::unique_ptr<VARARequest> &request);

    // Command 1, 27 or 31; others are not sent.
    void sendGetVersion(uint32_t command);
    // ResultSuccess, connect()'s failures, or ResultNoAnswer (no complete
    // list in time).
    [[nodiscard]] ServiceResult refreshDeviceList(uint64_t timeoutMs);
    // Finds the record's device by vendor id, product id and port and fills
    // its device fields. refreshDeviceList()'s results, or
    // ResultDeviceNotFound.
    [[nodiscard]] ServiceResult getDeviceInfo(DEVICE_INFO &info, uint64_t timeoutMs, bool printerVariant);
    // The device fields as getDeviceInfo fills them; the ids, the port and
    // the interface field stay the caller's.
    void fillDeviceFields(DEVICE_INFO &info, const VARADevice &device) const;
    // The printer variant: a device with a printer interface is described by
    // that interface alone.
    static void applyPrinterInterface(DEVICE_INFO &info, const VARADevice &device);
    int getDeviceCount();
    // A new device with this key, appended to the list (which owns it).
    VARADevice *createDevice(uint8_t busno, uint8_t addr);
    // Same server: same family and address bytes, and for IPv6 the same
    // scope; ports do not count.
    bool hasAddress(const VARA_ADDRESS &address) const;

    // Runs the reply handler of the request's command, then frees it.
    void dispatchResponse(std::unique_ptr<VARARequest> request);
    // Forwards one request of the kernel driver (_VARA_GET_URB) with its
    // completion record (VARA_SET_URB, sized for the largest answer). 1: the
    // session owns both from now on (both are left empty) and completes them
    // when the answer comes. 0: nothing was sent and both stay with the
    // caller, who completes them; for an unlink of a URB that is not pending
    // the reply's status and error are cleared first. 0 without forwarding.
    [[nodiscard]] int processURB(QByteArray &driverRequest, QByteArray &replyBuffer)
    {
        return m_forwarding ? m_forwarding->processURB(driverRequest, replyBuffer) : 0;
    }
    // Sends command with payload (which may be a view into driverRequest) as
    // a forwarded request. 1 as processURB; 0 without a connection or when
    // it cannot be written, with both records given back.
    [[nodiscard]] int sendDriverRequest(uint32_t command, uint32_t flags, QByteArray &driverRequest,
                                        QByteArray &replyBuffer, const QByteArray &payload)
    {
        return m_forwarding ? m_forwarding->sendDriverRequest(command, flags, driverRequest, replyBuffer, payload)
                            : 0;
    }
    // Completion of a request forwarded for the kernel driver: the reply
    // goes to the driver, then the request is freed (at once without
    // forwarding).
    void completeDriverRequest(std::unique_ptr<VARARequest> request)
    {
        if (m_forwarding)
            m_forwarding->completeDriverRequest(std::move(request));
    }

    // Test Claim (7 below major 4 modulo 100, else 26); ResultSuccess.
    ServiceResult sendTestClaimDevice(uint8_t addr, uint8_t busno);
    // ResultSuccess, ResultDeviceInUse, ResultDeviceNotFound (not listed),
    // connect()'s failures, ResultNoAnswer, or protocolErrorResult() of the
    // server's error.
    [[nodiscard]] ServiceResult testClaimDevice(uint8_t addr, uint8_t busno, uint64_t timeoutMs);
    void sendPortMaskRequest();
    // ResultSuccess, connect()'s failures, ResultNoAnswer, or
    // protocolErrorResult() of the server's error.
    [[nodiscard]] ServiceResult requestPortMask(uint64_t timeoutMs);
    // Bit n-1 set: port n is left out of findFirstFreeDevice.
    uint32_t portMask() const { return m_portMask.load(); }
    uint32_t portMaskError() const { return m_portMaskError.load(); }
    // The first device on ports 1 to 20 (in order, masked ports skipped)
    // with these ids; null when none.
    VARADevice *findFirstFreeDevice(uint16_t vendorId, uint16_t productId);
    bool supportsVidPidActivation() const;
    // port: 1 to 20; n * 1000 + x counts as n.
    bool portHasIsochronousDevice(uint32_t port);
    bool isIsochronousAllowed(uint32_t port);

    void sendGetHostName();
    // At most 63 bytes, up to the first NUL.
    void setHostName(QByteArrayView text);
    QByteArray hostName() const;

    void sendGetPortTags();
    // Ports 1 to 20 and texts of at most PortTextLimit bytes (UTF-8); others
    // are ignored.
    void setPortName(uint32_t port, QByteArrayView text);
    void setPortDescription(uint32_t port, QByteArrayView text);
    // Empty when none is stored or the port is not 1 to 20.
    QString getPortName(uint32_t port) const;
    QString getPortDescription(uint32_t port) const;

    // port 1 to 20; 0 all ports; 1000 to 20999 port ÷ 1000; else ignored.
    void setPortKey(uint32_t port, const QByteArray &key);
    // n * 1000 + x counts as n; empty outside 1 to 20.
    QByteArray getPortKey(uint32_t port) const;
    void setPortKeys(const std::array<QByteArray, PortCount> &keys);
    std::array<QByteArray, PortCount> getPortKeys() const;

    void sendReleaseDevice(uint8_t addr, uint8_t busno);
    // Devices the service holds through this session; a successful Release
    // lowers it, never below 0, and disconnects when it reaches 0. Always 0
    // without forwarding.
    void addClaim()
    {
        if (m_forwarding)
            m_forwarding->addClaim();
    }
    uint32_t claimCount() const { return m_forwarding ? m_forwarding->claimCount() : 0; }

    // Sends the heartbeat counter; the answer stores the acknowledged one.
    void sendHeartbeat();
    void setHeartbeatCounter(uint32_t counter) { m_heartbeatCounter = counter; }
    uint32_t heartbeatCounter() const { return m_heartbeatCounter.load(); }
    uint32_t acknowledgedHeartbeatCounter() const { return m_acknowledgedHeartbeat.load(); }

    void cancelAllRequests();

    // Called by the connection on its receive thread; nothing happens
    // without forwarding (only the service's sessions hold devices that a
    // server can take away).
    void notifyConnectionLost()
    {
        if (m_forwarding)
            m_forwarding->notifyConnectionLost();
    }
    void notifyDeviceRemoved(uint8_t addr, uint8_t busno, const InAddr &address)
    {
        if (m_forwarding)
            m_forwarding->notifyDeviceRemoved(addr, busno, address);
    }
    void deviceRemovedMessage(uint8_t addr, uint8_t busno, const InAddr &address)
    {
        if (m_forwarding)
            m_forwarding->deviceRemovedMessage(addr, busno, address);
    }
    void ownerOusted(uint8_t addr, uint8_t busno, const InAddr &address)
    {
        if (m_forwarding)
            m_forwarding->ownerOusted(addr, busno, address);
    }
    void ownerOustedEx(const varaOusted &ousted)
    {
        if (m_forwarding)
            m_forwarding->ownerOustedEx(ousted);
    }
    void noteReply();
    // Raises the device's compression counters when statistics are on.
    void countTransfer(uint8_t busno, uint8_t addr, uint32_t uncompressed, uint32_t compressed);

    // The insecure marker accepts any certificate; otherwise the certificate
    // must be valid now and its SHA-256 equal the pin.
    bool checkCertificatePin(x509_st *certificate) const;
    // The pin, else the host's callback; false without one.
    bool acceptCertificate(x509_st *certificate) const;
    void storePeerCertificate(x509_st *certificate);
    void freePeerCertificate();

private:
    void init();
    // Starts a new listing: replies of earlier ones touch nothing after this.
    void startListing();
    void addListingHandle(uint32_t handle);
    // True when handle belonged to the current listing (and forgets it).
    bool takeListingHandle(uint32_t handle);
    // One outstanding descriptor request less; true when none is left.
    bool finishDescriptorRequest();

    void requestDeviceList();
    void requestConfigurationDescriptors();
    bool sendDescriptorRequest(const QByteArray &urbRecord);
    void requestString(VARADevice &device, uint8_t index);
    void afterVersion();
    void storeVersion(QByteArrayView payload, bool extended);

    void versionReply(VARARequest &request);
    void deviceListReply(VARARequest &request);
    void submitUrbReply(VARARequest &request);
    void configurationReply(VARADevice &device, QByteArrayView data, uint8_t index, uint16_t requestedLength);
    void stringReply(VARADevice &device, QByteArrayView data, uint8_t index);
    void testClaimReply(VARARequest &request);
    void portMaskReply(VARARequest &request);
    void hostNameReply(VARARequest &request);
    void portTagsReply(VARARequest &request);
    void releaseReply(VARARequest &request);
    void heartbeatReply(VARARequest &request);
    void portIdReply(VARARequest &request);
    // Sends a session-internal request and drops it when it cannot go.
    bool sendInternal(uint32_t command, const QByteArray &payload, bool listing = false);

    CertificateCallback m_acceptCertificate;

    std::unique_ptr<VARADeviceList> m_deviceList;
    std::unique_ptr<VaraForwarding> m_forwarding;
    // Replaced only by connect(); the old one is destroyed first, which joins
    // its receive thread, so handlers never see a freed connection. Other
    // threads read the published pointer; only connect() and the destructor
    // touch the owner.
    std::unique_ptr<VARAClient> m_ownedConnection;
    std::atomic<VARAClient *> m_connection{nullptr};

    InAddr m_serverAddress;
    uint16_t m_plainPort = 0;
    uint16_t m_tlsPort = DefaultTlsPort;
    uint32_t m_instance = 0;

    std::atomic<uint32_t> m_heartbeatCounter{0};
    std::atomic<uint32_t> m_acknowledgedHeartbeat{0};
    std::atomic<uint16_t> m_major{0};
    std::atomic<uint16_t> m_minor{0};
    std::atomic<uint16_t> m_patch{0};
    std::atomic<uint16_t> m_build{0};

    UniqueEvent m_deviceListEvent;
    UniqueEvent m_replyEvent;
    UniqueEvent m_hostNameEvent;

    uint32_t m_statistics = 0;
    std::atomic<bool> m_portTags{false};
    std::atomic<bool> m_sha1Keys{false};
    // The 4-character handle tag of the last version request: the salt of
    // the SHA-1 port keys.
    QByteArray m_keyTag;
    std::atomic<uint32_t> m_portMask{0};
    std::atomic<uint32_t> m_portMaskError{0};
    bool m_tls = false;
    std::atomic<int64_t> m_lastReplyTime{0};
    std::array<uint8_t, PinSize> m_pin{};
    std::unique_ptr<PROXY_INFO> m_proxy;

    // Guards the texts below, which the receive thread writes and callers read.
    mutable std::mutex m_textMutex;
    std::array<QByteArray, PortCount> m_portKeys;
    std::array<QString, PortCount> m_portNames;
    std::array<QString, PortCount> m_portDescriptions;
    QByteArray m_hostName;
    QByteArray m_serverName;
    QSslCertificate m_peerCertificate;

    // The current listing: its requests still to answer and its
    // outstanding descriptor reads.
    std::mutex m_roundMutex;
    std::set<uint32_t> m_listingHandles;
    uint32_t m_outstandingDescriptors = 0;
};
