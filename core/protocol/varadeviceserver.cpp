/*
 * Runs a client session with one device server: it connects, sends requests and turns the answers
 * into state that callers read. A listing goes from the version request to the device list, then
 * to configuration and string requests, and sets the device-list event when no descriptor request
 * is outstanding. Blocking calls reset an event, send, and wait for the matching reply handler to
 * set it; dispatchResponse() picks that handler. m_roundMutex guards the handles and count of the
 * running listing, m_textMutex the names, keys and peer certificate.
 */
#include "varadeviceserver.h"

#include <core/records/deviceinfo.h>
#include "varaclient.h"
#include "varacontrolurb.h"
#include "varadevice.h"
#include "varadevicekeycodec.h"
#include "varadevicelist.h"
#include "varadevicelistcodec.h"
#include "varahostnamecodec.h"
#include "varaportkeyblockcodec.h"
#include "varaporttagscodec.h"
#include "varaprotocol.h"
#include "varatestclaimcodec.h"
#include "varau32payloadcodec.h"
#include "varaurbcodec.h"
#include "varaversioncodec.h"

#include <core/net/certificates.h>
#include <core/net/proxyinfo.h>
#include <core/records/varaseturb.h>
#include <core/util/bytes.h>
#include <core/util/cevent.h>
#include <core/util/check.h>
#include <core/util/logcategories.h>
#include <core/util/protocollog.h>
#include <core/util/serviceresult.h>

#include <algorithm>
#include <ctime>
#include <vector>

namespace {

// The process-wide instance counter; the first session of a process is 1.
std::atomic<uint32_t> s_nextInstance{1};

constexpr uint8_t DescriptorConfiguration = 2;
constexpr uint8_t DescriptorString = 3;
constexpr uint8_t RequestGetDescriptor = 6;
constexpr uint8_t RequestTypeDeviceIn = 0x80;
constexpr uint8_t HubClass = 9;
constexpr uint8_t PrinterClass = 7;
// The fixed head of a configuration descriptor, enough to learn the total length for the second
// read.
constexpr uint16_t FirstConfigurationRead = 9;
constexpr uint16_t StringReadLength = 255;
// Longest descriptor read: what an internal reply buffer holds, less the
// byte the compressed reader keeps back and the one it must leave over.
constexpr uint16_t MaxDescriptorRead = uint16_t(VaraSetUrb::InternalReplySize - VaraSetUrb::HeadSize - 2);
// A port number from here on stands for USB port n ÷ 1000.
constexpr uint32_t HubPortBase = 1000;
// The remainder by 100 decides most protocol questions, so a major of 107 is handled like 7. A
// major above 100 also lifts the isochronous restriction in isIsochronousAllowed().
constexpr uint16_t IsochronousMajorBase = 100;
// Inclusive: 8 still gets its device list requested, 9 does not.
constexpr uint16_t ListMajorLimit = 8;
constexpr uint16_t List2Major = 7;
constexpr uint16_t TestClaim2Major = 4;
constexpr uint16_t PortIdMajorLimit = 4;
constexpr uint16_t VersionEx2Major = 7;
constexpr uint16_t VersionEx2Patch = 0xFFF2;
// Reported in DEVICE_INFO for a device that has no descriptor; 8 bytes is the smallest control
// packet size USB permits.
constexpr uint8_t DefaultMaxPacketSize0 = 8;

bool isAnswered(const VARARequest &request)
{
    return request.state == VaraRequestAnswered;
}

bool isSuccess(const VARARequest &request)
{
    // The state is tested first, so the reply buffer's status and error are not consulted for a
    // request that got no answer.
    return isAnswered(request) && VaraSetUrb::status(request.replyBuffer) == VaraStatusOk
        && VaraSetUrb::error(request.replyBuffer) == 0;
}

// The answer's bytes in the reply buffer.
QByteArrayView replyData(const VARARequest &request)
{
    // The length in the answer is the server's statement, so it is capped by what the buffer can
    // hold. The view points into the request's buffer and must not be used after the request is
    // gone.
    const size_t capacity = VaraSetUrb::payloadCapacity(request.replyBuffer);
    const size_t length = std::min<size_t>(VaraSetUrb::dataLength(request.replyBuffer), capacity);
    if (length == 0)
        return QByteArrayView();
    return QByteArrayView(request.replyBuffer.constData() + VaraSetUrb::OffPayload, qsizetype(length));
}

bool requestKey(const VARARequest &request, VaraDeviceKey &key)
{
    // Reads the key from what was sent, not from the answer, so a handler knows the device even
    // when the answer carries an error.
    return VaraDeviceKeyCodec::decode(request.header.payload(), key) == ResultSuccess;
}

// The Test Claim answer's claim error, flags and owner into the device.
void storeTestClaim(VARADevice &device, const VARARequest &request, bool tls)
{
    // Stored before the success test: a refused claim records its error, while the flags and the
    // owner keep the values of the last good answer.
    device.setClaimError(VaraSetUrb::error(request.replyBuffer));
    VaraTestClaimReply reply;
    if (!isSuccess(request) || VaraTestClaimCodec::decode(replyData(request), reply) != ResultSuccess)
        return;
    device.setInUse((reply.flags & VaraTestClaimCodec::FlagInUse) != 0);
    // On a TLS connection the device counts as encrypted whatever the server's flag says.
    device.setEncrypted(tls || (reply.flags & VaraTestClaimCodec::FlagEncrypted) != 0);
    device.setDeviceAssignmentIncorrect((reply.flags & VaraTestClaimCodec::FlagAssignmentIncorrect) != 0);
    device.setCompressed((reply.flags & VaraTestClaimCodec::FlagCompressed) != 0);
    // The owner is cleared first, so an answer that names none also removes the one stored by an
    // earlier answer.
    device.setOwnerAddress(VARA_ADDRESS());
    device.setOwnerUserName(QByteArrayView());
    if (reply.hasOwner) {
        if (reply.ownerAddressType == VaraTestClaimCodec::AddressTypeIpv4)
            device.setOwnerIPv4(reply.ownerAddress.data());
        else
            device.setOwnerIPv6(reply.ownerAddress.data());
        device.setOwnerUserName(reply.ownerUserName);
    }
}

} // namespace

VARADeviceServer::VARADeviceServer(CertificateCallback acceptCertificate)
    : m_acceptCertificate(std::move(acceptCertificate))
{
    init();
}

void VARADeviceServer::init()
{
    m_deviceList = std::make_unique<VARADeviceList>();
    m_deviceListEvent = UniqueEvent::create(false, false);
    m_replyEvent = UniqueEvent::create(false, false);
    m_hostNameEvent = UniqueEvent::create(false, false);
    m_tlsPort = DefaultTlsPort;
    // fetch_add returns the value before the increment, so the first session gets 1 and sessions
    // created at the same moment on different threads still get different numbers.
    m_instance = s_nextInstance.fetch_add(1);
}

VARADeviceServer::~VARADeviceServer()
{
    // First: cancelling what is pending runs handlers that use the events
    // and the list.
    m_connection.store(nullptr);
    // With m_connection already null, a handler run by the cancelling gets null from
    // createRequest() and can start nothing new.
    m_ownedConnection.reset();
    // Then the forwarding: the cancel above completed its requests.
    m_forwarding.reset();
    m_deviceList.reset();
}

void VARADeviceServer::setProxy(std::unique_ptr<PROXY_INFO> proxy)
{
    m_proxy = std::move(proxy);
}

void VARADeviceServer::setForwarding(std::unique_ptr<VaraForwarding> forwarding)
{
    m_forwarding = std::move(forwarding);
}

QByteArray VARADeviceServer::serverName() const
{
    const std::lock_guard<std::mutex> guard(m_textMutex);
    return m_serverName;
}

QSslCertificate VARADeviceServer::peerCertificate() const
{
    const std::lock_guard<std::mutex> guard(m_textMutex);
    return m_peerCertificate;
}

ServiceResult VARADeviceServer::connect()
{
    // A port of 0 means there is no port to try for this transport; the result tells the caller
    // whether the TLS or the plain one was missing.
    const uint16_t port = m_tls ? m_tlsPort : m_plainPort;
    if (port == 0)
        return m_tls ? ResultNoTlsConnection : ResultNoConnection;
    VARAClient *current = m_connection.load();
    // A live connection is reused without comparing port or TLS setting, so a changed setting
    // takes effect here only once the connection is down.
    if (current && current->isConnected())
        return ResultSuccess;
    // Destroyed before the next one exists: its receive thread is joined,
    // so no handler of it can reach the new one half-built.
    m_connection.store(nullptr);
    m_ownedConnection.reset();
    // Only now: the old receive thread read the address for its callbacks.
    if (m_serverAddress.kind == InAddrIpv4)
        m_serverAddress.ipv4Port = port;
    else
        m_serverAddress.ipv6Port = port;

    // Both counters restart with the connection, so an acknowledgement from the old one does not
    // carry over.
    m_heartbeatCounter = 0;
    m_acknowledgedHeartbeat = 0;
    m_ownedConnection = std::make_unique<VARAClient>(this);
    VARAClient *client = m_ownedConnection.get();
    client->setTls(m_tls);
    // Stored before connecting and left in place on failure. A non-null m_connection therefore
    // does not mean connected; isConnected() also asks the client.
    m_connection.store(client);
    if (client->connect(m_serverAddress, m_proxy.get()) != 0) {
        qCDebug(lcProtocol, "connect to port %u failed: %d", unsigned(port), client->lastError());
        return client->isTls() ? ResultNoTlsConnection : ResultNoConnection;
    }
    return ResultSuccess;
}

bool VARADeviceServer::isConnected() const
{
    const VARAClient *client = m_connection.load();
    return client && client->isConnected();
}

void VARADeviceServer::disconnect()
{
    // Closes the connection but keeps the client object, which is replaced by the next connect()
    // or freed by the destructor. Pointers loaded from m_connection by other calls stay valid
    // across this.
    if (VARAClient *client = m_connection.load())
        client->disconnect();
}

std::unique_ptr<VARARequest> VARADeviceServer::createRequest(uint32_t origin, uint32_t command, uint32_t flags,
                                                             const QByteArray &payload)
{
    // Tests for a client object, not for a live connection: a request can be built while
    // disconnected, and it is sendRequest() that then has to report the failure.
    if (!m_connection.load())
        return nullptr;
    return std::make_unique<VARARequest>(origin, VARARequestHeader::build(command, flags, payload));
}

std::unique_ptr<VARARequest> VARADeviceServer::createInternalRequest(uint32_t command, const QByteArray &payload)
{
    std::unique_ptr<VARARequest> request = createRequest(VaraOriginSession, command, 0, payload);
    // The session's own answers go into a buffer of fixed internal size; MaxDescriptorRead is
    // derived from it and limits what a descriptor request may ask for.
    if (request)
        request->replyBuffer = VaraSetUrb::internalReplyBuffer();
    return request;
}

bool VARADeviceServer::sendRequest(std::unique_ptr<VARARequest> &request)
{
    VARAClient *client = m_connection.load();
    if (!request || !client)
        return false;
    return client->sendRequest(request);
}

bool VARADeviceServer::sendInternal(uint32_t command, const QByteArray &payload, bool listing)
{
    std::unique_ptr<VARARequest> request = createInternalRequest(command, payload);
    if (!request)
        return false;
    // Copied while the request is still held here: sendRequest() gets the owning pointer by
    // reference and may take it.
    const uint32_t handle = request->handle;
    // Before sending: the answer may be handled before sendRequest returns.
    if (listing)
        addListingHandle(handle);
    if (sendRequest(request))
        return true;
    // A request that was not sent gets no answer, so its handle is withdrawn again.
    if (listing)
        (void)takeListingHandle(handle);
    return false;
}

// Starts a new round by forgetting the handles of the previous one. Its late answers then fail
// takeListingHandle() and are dropped, and the count goes back to 0 because those answers will no
// longer lower it.
void VARADeviceServer::startListing()
{
    const std::lock_guard<std::mutex> guard(m_roundMutex);
    m_listingHandles.clear();
    m_outstandingDescriptors = 0;
}

void VARADeviceServer::addListingHandle(uint32_t handle)
{
    const std::lock_guard<std::mutex> guard(m_roundMutex);
    m_listingHandles.insert(handle);
}

bool VARADeviceServer::takeListingHandle(uint32_t handle)
{
    const std::lock_guard<std::mutex> guard(m_roundMutex);
    // True once per handle. A second answer with the same handle, or one from an earlier listing,
    // finds nothing to erase and is ignored by its handler.
    return m_listingHandles.erase(handle) != 0;
}

bool VARADeviceServer::finishDescriptorRequest()
{
    const std::lock_guard<std::mutex> guard(m_roundMutex);
    // The test keeps the unsigned count from wrapping below 0. Callers get true when the count is
    // 0 afterwards, also if it already was.
    if (m_outstandingDescriptors > 0)
        --m_outstandingDescriptors;
    return m_outstandingDescriptors == 0;
}

void VARADeviceServer::sendGetVersion(uint32_t command)
{
    if (command != CmdGetVersion && command != CmdGetVersionEx && command != CmdGetVersionEx2)
        return;
    // Clears a signal left by an earlier listing, which would otherwise end the coming wait before
    // this listing has its devices.
    resetEvent(m_deviceListEvent.get());
    std::unique_ptr<VARARequest> request = createInternalRequest(command, QByteArray());
    if (!request)
        return;
    {
        const std::lock_guard<std::mutex> guard(m_textMutex);
        // requestDeviceList() passes this tag to the SHA-1 form of the port keys. When the
        // extended version is asked for as well, its handle replaces the first one, so the tag
        // belongs to the latest version request.
        m_keyTag = VaraPortKeyBlockCodec::handleTag(request->handle);
    }
    const uint32_t handle = request->handle;
    addListingHandle(handle);
    if (!sendRequest(request))
        (void)takeListingHandle(handle);
}

ServiceResult VARADeviceServer::refreshDeviceList(uint64_t timeoutMs)
{
    // A handler of the previous listing that already took its handle must
    // not add its devices to the new list.
    const auto restart = [this] {
        startListing();
        (void)m_deviceList->clear();
    };
    if (VARAClient *client = m_connection.load())
        client->betweenHandlers(restart);
    else
        restart();
    // The list is already empty at this point, so a failed connection leaves no devices of the
    // previous listing behind.
    const ServiceResult result = connect();
    if (result != ResultSuccess)
        return result;
    sendGetVersion(CmdGetVersion);
    // On a time-out the connection stays open and the devices received so far stay listed, unlike
    // testClaimDevice(), which disconnects.
    return waitForEvent(m_deviceListEvent.get(), timeoutMs) == 0 ? ResultSuccess : ResultNoAnswer;
}

// Uses info as input and output: portNumber, idVendor and idProduct select the device, and the
// other fields are filled from it. info is left unchanged on failure. Because the list is rebuilt
// first, device pointers obtained before this call are no longer valid after it.
ServiceResult VARADeviceServer::getDeviceInfo(DEVICE_INFO &info, uint64_t timeoutMs, bool printerVariant)
{
    const ServiceResult result = refreshDeviceList(timeoutMs);
    if (result != ResultSuccess)
        return result;
    // Held until the return, since the device's fields are read after it has been found.
    const VARADeviceList::Locked list = m_deviceList->locked();
    const VARADevice *device = list->findByPort(info.portNumber, info.idVendor, info.idProduct);
    if (!device)
        return ResultDeviceNotFound;
    fillDeviceFields(info, *device);
    // -1 stands for the device as a whole; applyPrinterInterface() replaces it when a printer
    // interface exists.
    info.interfaceNumber = -1;
    if (printerVariant)
        applyPrinterInterface(info, *device);
    return ResultSuccess;
}

void VARADeviceServer::fillDeviceFields(DEVICE_INFO &info, const VARADevice &device) const
{
    const UsbDeviceDescriptor *descriptor = device.deviceDescriptor();
    info.deviceClass = device.getDeviceClass();
    info.deviceSubClass = device.getDeviceSubClass();
    info.deviceProtocol = device.getDeviceProtocol();
    info.numInterfaces = uint8_t(device.getNumInterfaces(0));
    info.addr = device.addr();
    info.busno = device.busno();
    info.bcdDevice = descriptor ? descriptor->bcdDevice : 0;
    info.bcdUSB = device.getBcdUSB();
    // Callers see the major without its hundreds: 107 is reported as 7.
    info.serverVersion = uint16_t(m_major % IsochronousMajorBase);
    info.bNumConfigurations = descriptor ? descriptor->bNumConfigurations : 0;
    info.iadFirstInterface = int16_t(device.getIadFirstInterface(0, 0));
    info.iadInterfaceCount = uint16_t(device.getIadInterfaceCount(0, 0));
    info.speed = device.speed();
    info.bMaxPacketSize0 = descriptor ? descriptor->bMaxPacketSize0 : DefaultMaxPacketSize0;
}

void VARADeviceServer::applyPrinterInterface(DEVICE_INFO &info, const VARADevice &device)
{
    const int printer = device.findPrinterInterface();
    // Without a printer interface the device-wide values from fillDeviceFields() stand, and so
    // does the interface number -1.
    if (printer < 0)
        return;
    info.deviceClass = device.getInterfaceClass(printer, 0, 0);
    info.deviceSubClass = device.getInterfaceSubClass(printer, 0, 0);
    info.deviceProtocol = device.getInterfaceProtocol(printer, 0, 0);
    // Presents one function of a larger device as if it were a device of its own. With storage on
    // interface 0 and a printer on interface 1, info ends with class 7, one interface and
    // interface number 1.
    info.numInterfaces = 1;
    info.interfaceNumber = int16_t(printer);
}

int VARADeviceServer::getDeviceCount()
{
    return int(m_deviceList->count());
}

VARADevice *VARADeviceServer::createDevice(uint8_t busno, uint8_t addr)
{
    // The list owns the new device; the pointer handed back is valid until the device is removed
    // from the list.
    return m_deviceList->append(std::make_unique<VARADevice>(busno, addr));
}

bool VARADeviceServer::hasAddress(const VARA_ADDRESS &address) const
{
    if (address.family == 0)
        return m_serverAddress.kind == InAddrIpv4
            && std::equal(m_serverAddress.ipv4Address.begin(), m_serverAddress.ipv4Address.end(),
                          address.address.begin());
    // The scope id has to agree too, because the same link-local IPv6 address can exist on several
    // interfaces. Ports are not compared in either family.
    return m_serverAddress.kind == InAddrIpv6 && m_serverAddress.ipv6Address == address.address
        && m_serverAddress.ipv6ScopeId == address.interfaceIndex;
}

void VARADeviceServer::dispatchResponse(std::unique_ptr<VARARequest> request)
{
    if (!request)
        return;
    // Chosen by the command of the request. The handlers get a reference only and the request is
    // destroyed on return, so views from replyData() must not be kept beyond a handler.
    switch (request->header.command()) {
    case CmdGetVersion:
    case CmdGetVersionEx:
    case CmdGetVersionEx2:
        versionReply(*request);
        break;
    case CmdGetDeviceDescriptorList:
    case CmdGetDeviceDescriptorList2:
        deviceListReply(*request);
        break;
    case CmdReleaseDevice:
        releaseReply(*request);
        break;
    case CmdTestClaimDevice:
    case CmdTestClaimDevice2:
        testClaimReply(*request);
        break;
    case CmdSubmitUrb:
        submitUrbReply(*request);
        break;
    case CmdHeartbeat:
        heartbeatReply(*request);
        break;
    case CmdGetPortId:
        portIdReply(*request);
        break;
    case CmdGetPortTags:
        portTagsReply(*request);
        break;
    case CmdGetPortMask:
        portMaskReply(*request);
        break;
    case CmdGetHostName:
        hostNameReply(*request);
        break;
    default:
        break;
    }
}

void VARADeviceServer::storeVersion(QByteArrayView payload, bool extended)
{
    VaraVersion version;
    const ServiceResult result =
        extended ? VaraVersionExCodec::decode(payload, version) : VaraVersionCodec::decode(payload, version);
    if (result != ResultSuccess)
        return;
    m_major = version.major;
    m_minor = version.minor;
    m_patch = version.patch;
    if (extended) {
        m_build = version.build;
        // Version numbers can come from a shorter extended answer; the server name is taken only
        // from one of full size, and otherwise the earlier name stays.
        if (payload.size() >= qsizetype(VaraVersionExCodec::Size)) {
            const std::lock_guard<std::mutex> guard(m_textMutex);
            m_serverName = version.serverName;
        }
    }
}

void VARADeviceServer::afterVersion()
{
    const uint16_t major = m_major;
    // With no usable version the listing ends here: the waiter is released and finds an empty
    // list.
    if (major == 0) {
        setEvent(m_deviceListEvent.get());
        return;
    }
    m_portTags = major >= 2;
    m_sha1Keys = major >= 3;
    // Majors 8 and 108 go on to the list. For 9 or 109 no list is requested, and the event is set
    // at once so the caller does not sit out its time-out.
    if (major % IsochronousMajorBase <= ListMajorLimit)
        requestDeviceList();
    else
        setEvent(m_deviceListEvent.get());
}

void VARADeviceServer::versionReply(VARARequest &request)
{
    if (!takeListingHandle(request.handle) || !isAnswered(request))
        return;
    const bool extended = request.header.command() != CmdGetVersion;
    const QByteArrayView data = replyData(request);
    // Extended answers need to hold only the version part here; storeVersion() decides separately
    // about the server name.
    const size_t needed = extended ? VaraVersionExCodec::VersionSize : VaraVersionCodec::Size;
    if (isSuccess(request) && size_t(data.size()) >= needed) {
        storeVersion(data, extended);
        afterVersion();
        return;
    }
    // The server refuses the plain version request but asks for the extended one. Its data is
    // still read as a plain version, because the numbers choose between the two extended commands.
    // Only a plain request can get here, so the repeat happens at most once.
    if (!extended && VaraSetUrb::status(request.replyBuffer) == VaraStatusSystemError
        && VaraSetUrb::error(request.replyBuffer) == VaraSysUseVersionEx) {
        storeVersion(data, false);
        // Both conditions must hold: major 8 with a patch of 0xFFF3 gets CmdGetVersionEx2, while
        // major 7, or major 8 with 0xFFF2, gets CmdGetVersionEx.
        sendGetVersion(m_major > VersionEx2Major && m_patch > VersionEx2Patch ? CmdGetVersionEx2 : CmdGetVersionEx);
    }
}

void VARADeviceServer::requestDeviceList()
{
    // Majors 6 and 106 get the 20-byte entries, 7 and 107 the 22-byte entries with speed and
    // flags.
    const uint32_t command = m_major % IsochronousMajorBase < List2Major ? CmdGetDeviceDescriptorList
                                                                         : CmdGetDeviceDescriptorList2;
    QByteArray payload;
    {
        // The keys and the tag are read together under the mutex, since setPortKey() may replace
        // keys meanwhile. It is released before sending.
        const std::lock_guard<std::mutex> guard(m_textMutex);
        payload = m_sha1Keys ? VaraPortKeyBlockCodec::encodeSha1(m_portKeys, m_keyTag)
                             : VaraPortKeyBlockCodec::encodeMd5(m_portKeys);
    }
    (void)sendInternal(command, payload, true);
}

void VARADeviceServer::deviceListReply(VARARequest &request)
{
    if (!takeListingHandle(request.handle) || !isSuccess(request))
        return;
    // The port tags are not part of the listing count, so the device-list event can be set before
    // the port names have arrived.
    if (m_portTags)
        sendGetPortTags();
    const uint32_t command = request.header.command();
    VaraDeviceList list;
    if (VaraDeviceListCodec::decode(replyData(request), command, list) != ResultSuccess)
        return;
    const uint16_t major = m_major;
    {
        // Built whole under the lock: a reader sees no half-listed device.
        const VARADeviceList::Locked held = m_deviceList->locked();
        for (const VaraDeviceListEntry &entry : list.entries) {
            VARADevice *device = createDevice(entry.busno, entry.addr);
            // Up to major 4 the port number has to be asked for and arrives in portIdReply(). The
            // handle is tied to this listing, but the request is not counted as a descriptor
            // request. The full major is compared, so 104 takes the computed number below.
            if (major <= PortIdMajorLimit) {
                VaraDeviceKey key;
                key.addr = entry.addr;
                key.busno = entry.busno;
                (void)sendInternal(CmdGetPortId, VaraDeviceKeyCodec::encode(key), true);
            }
            if (command == CmdGetDeviceDescriptorList2) {
                device->setSpeed(entry.speed);
                device->setFlags(entry.flags);
            } else {
                device->setSpeed(VARADevice::speedFromDescriptor(entry.descriptor));
                device->setFlags(0);
            }
            device->setDeviceDescriptor(entry.descriptor);
            if (major > PortIdMajorLimit)
                device->setPortNumber(uint32_t(entry.addr) + HubPortBase * entry.busno);
            // String 0 lists the languages and is asked for first; stringReply() requests the
            // serial number, manufacturer and product strings once it knows the language. Hubs are
            // listed without strings or configurations.
            if (!device->isHub())
                requestString(*device, 0);
        }
        if (list.count != 0)
            requestConfigurationDescriptors();
    }
    bool idle;
    {
        const std::lock_guard<std::mutex> guard(m_roundMutex);
        // With an empty list, hubs only, or no request sent, no descriptor answer will come to set
        // the event, so it has to be set here.
        idle = m_outstandingDescriptors == 0;
    }
    if (idle)
        setEvent(m_deviceListEvent.get());
}

bool VARADeviceServer::sendDescriptorRequest(const QByteArray &urbRecord)
{
    {
        const std::lock_guard<std::mutex> guard(m_roundMutex);
        // Counted before sending, because the answer may be handled before sendInternal() returns.
        // Callers can hold the list's lock here, so the list's lock must not be taken while
        // m_roundMutex is held.
        ++m_outstandingDescriptors;
    }
    if (sendInternal(CmdSubmitUrb, urbRecord, true))
        return true;
    (void)finishDescriptorRequest();
    return false;
}

void VARADeviceServer::requestConfigurationDescriptors()
{
    const VARADeviceList::Locked list = m_deviceList->locked();
    for (size_t i = 0; i < list->count(); ++i) {
        const VARADevice *device = list->at(i);
        const UsbDeviceDescriptor *descriptor = device->deviceDescriptor();
        if (device->isHub() || !descriptor)
            continue;
        // One short read for each configuration; configurationReply() follows with the full read.
        // A descriptor that states 0 configurations causes no request.
        for (uint8_t index = 0; index < descriptor->bNumConfigurations; ++index) {
            (void)sendDescriptorRequest(VARAControlUrb::getConfigurationDescriptor(
                                            device->addr(), device->busno(), index, FirstConfigurationRead)
                                            .toRecord());
        }
    }
}

void VARADeviceServer::requestString(VARADevice &device, uint8_t index)
{
    VARAControlUrb urb = VARAControlUrb::getStringDescriptor(device.addr(), device.busno(), index, StringReadLength);
    // Goes out as wIndex. It is 0 until the answer for string 0 has set the language, and 0 is
    // what USB expects when string 0 itself is read.
    urb.setIndex(device.languageId());
    (void)sendDescriptorRequest(urb.toRecord());
}

void VARADeviceServer::submitUrbReply(VARARequest &request)
{
    if (!isAnswered(request) || !takeListingHandle(request.handle))
        return;
    // Lowered before the answer is used, because the handlers below may send follow-up requests
    // that raise it again. With one request left it drops to 0, a second configuration read makes
    // it 1, and the test at the end then sees that the round goes on.
    const bool idle = finishDescriptorRequest();
    VaraUrbRecord urb;
    const auto endRound = [&] {
        if (idle)
            setEvent(m_deviceListEvent.get());
    };
    RYX_CHECK(VaraUrbCodec::decode(request.header.payload(), urb) == ResultSuccess, lcProtocol, endRound(); return,
              "descriptor request without URB record");
    // wValue of a descriptor request holds the type in its high byte and the index in its low
    // byte: 0x0302 asks for string 2.
    const uint8_t requestedType = uint8_t(urb.wValue >> 8);
    const uint8_t index = uint8_t(urb.wValue & 0xFF);
    const QByteArrayView data = replyData(request);

    // Stays true when no usable descriptor came, which is then treated as a failed read below.
    bool done = true;
    {
        const VARADeviceList::Locked devices = m_deviceList->locked();
        if (isSuccess(request) && data.size() >= 2) {
            const uint8_t length = uint8_t(data[0]);
            const uint8_t type = uint8_t(data[1]);
            // A control answer must carry the descriptor type that was asked for; other transfer
            // types are not compared.
            const bool typeMatches = urb.transferType != VaraUrbCodec::TransferControl || type == requestedType;
            // A configuration answer shorter than its 9-byte head is a failed read.
            const bool configurationComplete = requestedType != DescriptorConfiguration
                || (size_t(data.size()) >= VaraConfigurationTree::ConfigurationSize
                    && length >= VaraConfigurationTree::ConfigurationSize);
            if (typeMatches && length > 1 && configurationComplete) {
                done = false;
                // Null when the device was dropped after an earlier failed read; the answer is
                // then ignored.
                VARADevice *device = devices->find(urb.busno, urb.addr);
                if (device && requestedType == DescriptorConfiguration)
                    configurationReply(*device, data, index, urb.wLength);
                else if (device && requestedType == DescriptorString)
                    stringReply(*device, data, index);
            }
        }
        // One failed configuration read is enough to drop the device, even when its other
        // configurations were read.
        if (done) {
            const bool stringRequest = urb.transferType == VaraUrbCodec::TransferControl
                && urb.bRequest == RequestGetDescriptor && requestedType == DescriptorString;
            // A device without its configuration cannot be used; a missing
            // string only leaves that string empty.
            if (!stringRequest)
                (void)devices->erase(urb.busno, urb.addr);
        }
    }
    bool nowIdle;
    {
        // Counted anew after the handlers, and after the list's lock is released, so follow-up
        // requests sent above keep the event unset.
        const std::lock_guard<std::mutex> guard(m_roundMutex);
        nowIdle = m_outstandingDescriptors == 0;
    }
    if (nowIdle)
        setEvent(m_deviceListEvent.get());
}

void VARADeviceServer::configurationReply(VARADevice &device, QByteArrayView data, uint8_t index,
                                          uint16_t requestedLength)
{
    if (uint8_t(data[0]) <= 8)
        return;
    // Only the first, short read is repeated: a device that states a total
    // of 9 again, or more than a reply can hold, keeps what came.
    if (size_t(data.size()) == VaraConfigurationTree::ConfigurationSize && requestedLength == FirstConfigurationRead) {
        // These bytes come unchanged from the USB device and are little-endian, unlike the 16-bit
        // fields of the server's device descriptor.
        const uint16_t total = getU16Le(data.data(), VaraConfigurationTree::ConfigOffTotalLengthLe);
        // A stated total of 32 leads to a second read of 32 bytes. Its answer has a
        // requestedLength of 32, fails the test above and goes on to the parser, so there is no
        // third read.
        if (total > FirstConfigurationRead) {
            (void)sendDescriptorRequest(VARAControlUrb::getConfigurationDescriptor(
                                            device.addr(), device.busno(), index, std::min(total, MaxDescriptorRead))
                                            .toRecord());
            return;
        }
    }
    std::vector<uint8_t> strings;
    // A refused tree is only logged: the device stays listed, without that configuration.
    if (!device.parseConfigDescriptor(data, strings))
        qCDebug(lcProtocol, "configuration %u of device %u/%u out of order", unsigned(index), unsigned(device.busno()),
                unsigned(device.addr()));
    // Indexes are not made unique, so a string shared by two interfaces is requested twice and the
    // later answer overwrites the earlier.
    for (uint8_t string : strings)
        requestString(device, string);
    // Inside the data, because submitUrbReply() passes on configuration answers of at least 9
    // bytes only.
    const uint8_t iConfiguration = uint8_t(data[VaraConfigurationTree::ConfigOffConfiguration]);
    if (iConfiguration != 0)
        requestString(device, iConfiguration);
}

void VARADeviceServer::stringReply(VARADevice &device, QByteArrayView data, uint8_t index)
{
    const uint8_t length = uint8_t(data[0]);
    // The head takes 2 bytes and a character 2 more, so a length of 2 or 3 holds no whole
    // character and the string stays unset.
    if (length <= 3)
        return;
    // The smaller of what the descriptor states and what arrived, so a truncated answer is not
    // read past its end.
    const size_t bytes = std::min<size_t>(size_t(data.size()), length);
    // 18 bytes give (18 - 2) / 2 = 8 UTF-16 units; an odd last byte is dropped.
    const size_t units = (bytes - 2) / 2;
    QString text(qsizetype(units), Qt::Uninitialized);
    for (size_t i = 0; i < units; ++i)
        text[qsizetype(i)] = QChar(getU16Le(data.data(), 2 + 2 * i));
    device.setStringDescriptor(index, text);
    // String 0 continues: its first unit is a language id, which needs at least 4 bytes.
    if (index != 0 || bytes < 4)
        return;
    device.setLanguageId(getU16Le(data.data(), 2));
    const UsbDeviceDescriptor *descriptor = device.deviceDescriptor();
    if (!descriptor)
        return;
    // Sent only now because requestString() puts the language just stored into each request. Index
    // 0 means the device has no such string.
    for (uint8_t string : {descriptor->iSerialNumber, descriptor->iManufacturer, descriptor->iProduct}) {
        if (string != 0)
            requestString(device, string);
    }
}

void VARADeviceServer::portIdReply(VARARequest &request)
{
    if (!takeListingHandle(request.handle) || !isSuccess(request))
        return;
    VaraDeviceKey key;
    uint32_t port = 0;
    if (!requestKey(request, key) || VaraU32PayloadCodec::decodePortNumber(replyData(request), port) != ResultSuccess)
        return;
    const VARADeviceList::Locked devices = m_deviceList->locked();
    // The device may have been dropped since the request was sent; its port number is then
    // discarded.
    if (VARADevice *device = devices->find(key.busno, key.addr))
        device->setPortNumber(port);
}

ServiceResult VARADeviceServer::sendTestClaimDevice(uint8_t addr, uint8_t busno)
{
    VaraDeviceKey key;
    key.addr = addr;
    key.busno = busno;
    // Reset before sending, so the wait cannot end on an older signal. requestPortMask() waits on
    // the same event, so the two calls must not overlap.
    resetEvent(m_replyEvent.get());
    (void)sendInternal(m_major % IsochronousMajorBase < TestClaim2Major ? CmdTestClaimDevice : CmdTestClaimDevice2,
                       VaraDeviceKeyCodec::encode(key));
    return ResultSuccess;
}

ServiceResult VARADeviceServer::testClaimDevice(uint8_t addr, uint8_t busno, uint64_t timeoutMs)
{
    const ServiceResult result = connect();
    if (result != ResultSuccess)
        return result;
    (void)sendTestClaimDevice(addr, busno);
    if (waitForEvent(m_replyEvent.get(), timeoutMs) != 0) {
        // The connection is dropped when no answer comes in time; the next call opens a new one
        // through connect().
        disconnect();
        return ResultNoAnswer;
    }
    const VARADeviceList::Locked list = m_deviceList->locked();
    const VARADevice *device = list->find(busno, addr);
    if (!device)
        return ResultDeviceNotFound;
    // Tested before the in-use flag, because a refused claim leaves that flag at its former value,
    // which is 1 for a device never claimed successfully.
    if (device->claimError() != 0)
        return protocolErrorResult(uint32_t(device->claimError()));
    if (device->inUse() != 0)
        return ResultDeviceInUse;
    return ResultSuccess;
}

void VARADeviceServer::testClaimReply(VARARequest &request)
{
    VaraDeviceKey key;
    if (!isAnswered(request) || !requestKey(request, key))
        return;
    {
        const VARADeviceList::Locked list = m_deviceList->locked();
        if (VARADevice *device = list->find(key.busno, key.addr))
            storeTestClaim(*device, request, m_tls);
    }
    // Also for a device that is not listed: the server did answer, and the
    // caller learns at once instead of waiting for its time-out.
    setEvent(m_replyEvent.get());
}

void VARADeviceServer::sendPortMaskRequest()
{
    resetEvent(m_replyEvent.get());
    (void)sendInternal(CmdGetPortMask, QByteArray());
}

ServiceResult VARADeviceServer::requestPortMask(uint64_t timeoutMs)
{
    const ServiceResult result = connect();
    if (result != ResultSuccess)
        return result;
    sendPortMaskRequest();
    if (waitForEvent(m_replyEvent.get(), timeoutMs) != 0) {
        disconnect();
        return ResultNoAnswer;
    }
    // Set by portMaskReply() before it signals, so the woken caller reads the error of this
    // answer.
    const uint32_t error = m_portMaskError;
    return error != 0 ? protocolErrorResult(error) : ResultSuccess;
}

void VARADeviceServer::portMaskReply(VARARequest &request)
{
    if (!isAnswered(request))
        return;
    m_portMaskError = uint32_t(VaraSetUrb::error(request.replyBuffer));
    uint32_t mask = 0;
    // A failed or undecodable answer keeps the mask received before.
    if (isSuccess(request) && VaraU32PayloadCodec::decodePortMask(replyData(request), mask) == ResultSuccess)
        m_portMask = mask;
    setEvent(m_replyEvent.get());
}

VARADevice *VARADeviceServer::findFirstFreeDevice(uint16_t vendorId, uint16_t productId)
{
    const uint32_t mask = m_portMask;
    VARADevice *found = nullptr;
    const VARADeviceList::Locked list = m_deviceList->locked();
    for (uint32_t port = 1; port <= PortCount && !found; ++port) {
        // A set bit marks a port that is taken, with bit 0 for port 1. With a mask of binary 101
        // ports 1 and 3 are skipped and port 2 is searched first. Port numbers from 1000 on,
        // behind a hub, are outside this search.
        if ((mask & (1u << (port - 1))) == 0)
            found = list->findByPort(port, vendorId, productId);
    }
    // The list's lock is let go on return, so the caller has to keep the device from being removed
    // while using the pointer.
    return found;
}

bool VARADeviceServer::supportsVidPidActivation() const
{
    // Version 2 needs a patch of at least 83; from major 3 on the patch does not matter.
    return m_major > 2 || (m_major == 2 && m_patch > 82);
}

bool VARADeviceServer::portHasIsochronousDevice(uint32_t port)
{
    const uint32_t wanted = varaUsbPort(port);
    const VARADeviceList::Locked list = m_deviceList->locked();
    for (size_t i = 0; i < list->count(); ++i) {
        const VARADevice *device = list->at(i);
        // Both sides are reduced to the USB port, so a device numbered 2003 behind a hub counts
        // for port 2 and for 2007 alike.
        if (varaUsbPort(device->portNumber()) == wanted && device->hasIsochronousEndpoint())
            return true;
    }
    return false;
}

bool VARADeviceServer::isIsochronousAllowed(uint32_t port)
{
    // Major 101 is allowed without looking at the devices; 100 and below need a port with no
    // isochronous endpoint on it.
    return m_major > IsochronousMajorBase || !portHasIsochronousDevice(port);
}

void VARADeviceServer::sendGetHostName()
{
    // The host name has its own event, so waiting for it does not interfere with a test claim or a
    // port mask request.
    resetEvent(m_hostNameEvent.get());
    (void)sendInternal(CmdGetHostName, QByteArray());
}

void VARADeviceServer::setHostName(QByteArrayView text)
{
    const QByteArray name = VaraHostNameCodec::decode(text);
    const std::lock_guard<std::mutex> guard(m_textMutex);
    m_hostName = name;
}

QByteArray VARADeviceServer::hostName() const
{
    const std::lock_guard<std::mutex> guard(m_textMutex);
    return m_hostName;
}

void VARADeviceServer::hostNameReply(VARARequest &request)
{
    // After a failure the previous host name stays in place.
    if (isSuccess(request))
        setHostName(replyData(request));
    // Also for a failed or cancelled request: the caller stops waiting.
    setEvent(m_hostNameEvent.get());
}

void VARADeviceServer::sendGetPortTags()
{
    (void)sendInternal(CmdGetPortTags, QByteArray());
}

void VARADeviceServer::setPortName(uint32_t port, QByteArrayView text)
{
    // Text over the limit is ignored, not cut, and the old name stays. The limit counts UTF-8
    // bytes, before the conversion. Ports run from 1, the array from 0.
    if (port < 1 || port > PortCount || size_t(text.size()) > PortTextLimit)
        return;
    const std::lock_guard<std::mutex> guard(m_textMutex);
    m_portNames[port - 1] = QString::fromUtf8(text);
}

void VARADeviceServer::setPortDescription(uint32_t port, QByteArrayView text)
{
    if (port < 1 || port > PortCount || size_t(text.size()) > PortTextLimit)
        return;
    const std::lock_guard<std::mutex> guard(m_textMutex);
    m_portDescriptions[port - 1] = QString::fromUtf8(text);
}

QString VARADeviceServer::getPortName(uint32_t port) const
{
    if (port < 1 || port > PortCount)
        return QString();
    const std::lock_guard<std::mutex> guard(m_textMutex);
    return m_portNames[port - 1];
}

QString VARADeviceServer::getPortDescription(uint32_t port) const
{
    if (port < 1 || port > PortCount)
        return QString();
    const std::lock_guard<std::mutex> guard(m_textMutex);
    return m_portDescriptions[port - 1];
}

void VARADeviceServer::portTagsReply(VARARequest &request)
{
    const QByteArrayView data = replyData(request);
    if (!isSuccess(request) || data.isEmpty())
        return;
    std::vector<VaraPortTag> tags;
    // The entries before a bad one stand.
    (void)VaraPortTagsCodec::decode(data, tags);
    for (const VaraPortTag &tag : tags) {
        if (tag.isDescription)
            setPortDescription(tag.port, tag.text);
        else
            setPortName(tag.port, tag.text);
    }
}

void VARADeviceServer::setPortKey(uint32_t port, const QByteArray &key)
{
    const std::lock_guard<std::mutex> guard(m_textMutex);
    // Port 0 addresses all ports and gives each the same key.
    if (port == 0) {
        m_portKeys.fill(key);
        return;
    }
    // A number behind a hub is reduced to its USB port, so 3005 sets the key of port 3. With 20
    // ports, 21000 is not reduced and then fails the range check, which leaves the keys unchanged.
    if (port >= HubPortBase && port < (PortCount + 1) * HubPortBase)
        port /= HubPortBase;
    if (port >= 1 && port <= PortCount)
        m_portKeys[port - 1] = key;
}

QByteArray VARADeviceServer::getPortKey(uint32_t port) const
{
    // Hub numbers are reduced as in setPortKey(), but 0 has no special meaning here and gives an
    // empty key.
    port = varaUsbPort(port);
    if (port < 1 || port > PortCount)
        return QByteArray();
    const std::lock_guard<std::mutex> guard(m_textMutex);
    return m_portKeys[port - 1];
}

void VARADeviceServer::setPortKeys(const std::array<QByteArray, PortCount> &keys)
{
    const std::lock_guard<std::mutex> guard(m_textMutex);
    // The next device-list request encodes the new keys; one already sent went out with the old
    // ones.
    m_portKeys = keys;
}

std::array<QByteArray, VARADeviceServer::PortCount> VARADeviceServer::getPortKeys() const
{
    const std::lock_guard<std::mutex> guard(m_textMutex);
    return m_portKeys;
}

void VARADeviceServer::sendReleaseDevice(uint8_t addr, uint8_t busno)
{
    VaraDeviceKey key;
    key.addr = addr;
    key.busno = busno;
    (void)sendInternal(CmdReleaseDevice, VaraDeviceKeyCodec::encode(key));
}

void VARADeviceServer::releaseReply(VARARequest &request)
{
    VaraDeviceKey key;
    // A refused release keeps the device in the list.
    if (!isSuccess(request) || !requestKey(request, key))
        return;
    (void)m_deviceList->erase(key.busno, key.addr);
    // The forwarding is asked only when there is one, and its answer decides whether the
    // connection ends with this release.
    if (m_forwarding && m_forwarding->releaseClaim())
        disconnect();
}

void VARADeviceServer::sendHeartbeat()
{
    (void)sendInternal(CmdHeartbeat, VaraU32PayloadCodec::encode(m_heartbeatCounter));
}

void VARADeviceServer::heartbeatReply(VARARequest &request)
{
    if (!isAnswered(request)) {
        logPrintf(true, "VARADeviceServer::heartbeatResponse(): heartbeat response: error in response packet \n\n");
        return;
    }
    uint32_t acknowledged = 0;
    // Keeps the last number the server confirmed; a failed answer leaves it unchanged.
    if (isSuccess(request) && VaraU32PayloadCodec::decodeHeartbeat(replyData(request), acknowledged) == ResultSuccess)
        m_acknowledgedHeartbeat = acknowledged;
}

void VARADeviceServer::cancelAllRequests()
{
    if (VARAClient *client = m_connection.load())
        client->cancelAll();
}

void VARADeviceServer::noteReply()
{
    // Wall-clock time in whole seconds, so short intervals between replies cannot be told apart.
    m_lastReplyTime = int64_t(std::time(nullptr));
}

void VARADeviceServer::countTransfer(uint8_t busno, uint8_t addr, uint32_t uncompressed, uint32_t compressed)
{
    // Returns before taking the list's lock when statistics are off; transfers made meanwhile are
    // not counted later.
    if (m_statistics == 0)
        return;
    // Keeps the device alive during the update and follows the lock order, since addByteCounts()
    // takes the device's own lock.
    const VARADeviceList::Locked devices = m_deviceList->locked();
    if (VARADevice *device = devices->find(busno, addr))
        device->addByteCounts(uncompressed, compressed);
}

bool VARADeviceServer::checkCertificatePin(x509_st *certificate) const
{
    const QByteArray pin(reinterpret_cast<const char *>(m_pin.data()), qsizetype(m_pin.size()));
    if (pin == insecureCertificatePin())
        return true;
    // A certificate outside its validity period is refused here even if its pin would match.
    if (!certificate || !isCertificateCurrentlyValid(certificateFromX509(certificate)))
        return false;
    return certificatePin(certificate) == pin;
}

bool VARADeviceServer::acceptCertificate(x509_st *certificate) const
{
    if (checkCertificatePin(certificate))
        return true;
    // The callback is asked only after the pin check has failed; without a callback the
    // certificate is refused.
    return m_acceptCertificate && m_acceptCertificate(certificate);
}

void VARADeviceServer::storePeerCertificate(x509_st *certificate)
{
    // Converted before the mutex is taken, so readers of names and keys wait only for the
    // assignment.
    const QSslCertificate copy = certificateFromX509(certificate);
    const std::lock_guard<std::mutex> guard(m_textMutex);
    m_peerCertificate = copy;
}

void VARADeviceServer::freePeerCertificate()
{
    const std::lock_guard<std::mutex> guard(m_textMutex);
    // Puts back a null certificate, which peerCertificate() then returns.
    m_peerCertificate = QSslCertificate();
}
