/*
 * Answers the requests of a simulated USB device server: a decoded header and its payload go in, a
 * list of reply messages comes out, and sending them is left to the caller. handle() takes the
 * mutex and dispatches by command to the Locked methods, which rely on that lock and share the
 * device table, claims, echo queues, disks and connection records. A connection must be added
 * before its requests get answers. An IN transfer without data is parked on its connection;
 * takeReadyHeld() tries it again later, and wakeOthers tells the caller that a request may have
 * made parked transfers ready.
 */
#include "simserverstate.h"

#include <platform/devserver/simmassstorage.h>

#include <core/protocol/varadevicekeycodec.h>
#include <core/protocol/varadevicelistcodec.h>
#include <core/protocol/varaheadercodec.h>
#include <core/protocol/varahostnamecodec.h>
#include <core/protocol/varaportkeyblockcodec.h>
#include <core/protocol/varaporttagscodec.h>
#include <core/protocol/varaprotocol.h>
#include <core/protocol/varatestclaimcodec.h>
#include <core/protocol/varau32payloadcodec.h>
#include <core/protocol/varaurbcodec.h>
#include <core/protocol/varaversioncodec.h>
#include <core/records/varaisopacketcodec.h>
#include <core/util/bytes.h>

#include <algorithm>
#include <iterator>

namespace {

// USB endpoint types (bmAttributes & 3), unlike the URB record's numbering.
constexpr uint8_t EndpointIsochronous = 1;
constexpr uint8_t EndpointBulk = 2;
constexpr uint8_t EndpointInterrupt = 3;

// Standard and class requests this server knows.
constexpr uint8_t RequestGetStatus = 0;
constexpr uint8_t RequestClearFeature = 1;
constexpr uint8_t FeatureEndpointHalt = 0;
// Shares the value 1 with RequestClearFeature. The request type tells them apart: controlLocked
// pairs 0x02 with the clear and 0xA1 with the report.
constexpr uint8_t RequestHidGetReport = 1;
constexpr uint8_t RequestMassStorageReset = 0xFF;
constexpr uint8_t RequestGetDescriptor = 6;
constexpr uint8_t RequestGetConfiguration = 8;
constexpr uint8_t RequestSetConfiguration = 9;
constexpr uint8_t RequestGetInterface = 10;
constexpr uint8_t DescriptorDevice = 1;
constexpr uint8_t DescriptorConfiguration = 2;
constexpr uint8_t DescriptorString = 3;
constexpr uint8_t DescriptorHidReport = 0x22;

// Copies the request's handle so that the client can match the answer to its request, and marks
// the command as a response. The flags, isochronous and compressible fields are left alone here;
// callers that need them set them on the returned message.
SimMessage reply(const VaraHeader &header, uint32_t status = VaraStatusOk, int32_t error = 0,
                 const QByteArray &payload = QByteArray())
{
    SimMessage message;
    message.command = header.command | VaraResponseBit;
    message.handle = header.handle;
    message.status = status;
    message.error = error;
    message.payload = payload;
    return message;
}

SimMessage invalidArgument(const VaraHeader &header)
{
    return reply(header, VaraStatusSystemError, VaraSysInvalidArgument);
}

// One of two answers for a missing device. Claims, URBs and the driver's pipe and configuration
// commands report it as a system error, while release, test claim and port id use
// VaraStatusInternalError with VaraInternalNoSuchDevice.
SimMessage noSuchDevice(const VaraHeader &header)
{
    return reply(header, VaraStatusSystemError, VaraSysNoSuchDevice);
}

// A request the device does not understand: the stall a USB device answers with.
SimMessage stall(const VaraHeader &header)
{
    return reply(header, VaraStatusSystemError, VaraSysBrokenPipe);
}

// The device key that starts the payload; payloads of the driver may carry more behind it.
std::optional<VaraDeviceKey> leadingKey(const QByteArray &payload)
{
    VaraDeviceKey key;
    // The size is checked first because first() must not be asked for more bytes than the view
    // holds.
    if (payload.size() < qsizetype(VaraDeviceKeyCodec::Size)
        || VaraDeviceKeyCodec::decode(QByteArrayView(payload).first(qsizetype(VaraDeviceKeyCodec::Size)), key)
               != ResultSuccess)
        return std::nullopt;
    return key;
}

// At most `limit` bytes of UTF-8 without cutting a character.
QByteArray utf8Within(const QString &text, qsizetype limit)
{
    QString cut = text;
    QByteArray bytes = cut.toUtf8();
    // Drops one UTF-16 unit from the end and encodes again until the bytes fit. With a limit of 4,
    // "aéé" takes 5 bytes, so one character goes and "aé" with 3 bytes is returned.
    while (bytes.size() > limit && !cut.isEmpty()) {
        cut.chop(1);
        bytes = cut.toUtf8();
    }
    return bytes;
}

} // namespace

// Starting with the built-in table lets requests be answered before anyone calls setTable().
SimServerState::SimServerState()
    : m_table(SimDeviceTable::builtIn())
{
}

// Defined here, where SimMassStorage is a complete type, which the unique_ptr elements of
// m_storage need when they are destroyed.
SimServerState::~SimServerState() = default;

// Swaps the table and drops the state of devices that are no longer in it. Claims and echo data
// are matched by address and bus only, so another device at the same place inherits them.
void SimServerState::setTable(const SimDeviceTable &table)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_table = table;
    // Takes the key apart again: the low byte is the address, the high byte the bus, so 0x0203 is
    // address 3 on bus 2. The lookup has to see the new table, hence the assignment before it.
    const auto gone = [this](uint16_t key) { return !m_table.find(uint8_t(key & 0xFF), uint8_t(key >> 8)); };
    for (auto it = m_claims.begin(); it != m_claims.end();)
        it = gone(it.key()) ? m_claims.erase(it) : std::next(it);
    for (auto it = m_echo.begin(); it != m_echo.end();)
        it = gone(it.key()) ? m_echo.erase(it) : std::next(it);
    // A disk stays with a device that is still there with the same size.
    for (auto it = m_storage.begin(); it != m_storage.end();) {
        // A device whose disk size changed loses its old disk here; storageLocked makes one of the
        // new size at the next bulk transfer.
        const SimDevice *device = m_table.find(uint8_t(it->first & 0xFF), uint8_t(it->first >> 8));
        it = !device || device->diskBytes != it->second->diskBytes() ? m_storage.erase(it) : std::next(it);
    }
    // Held URBs of removed devices are answered with Device Removed by takeReadyHeld.
}

SimDeviceTable SimServerState::table() const
{
    // The caller gets a copy made under the lock, so a later setTable() does not change it while
    // it is being read.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_table;
}

void SimServerState::setVersion(const SimVersion &version)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_version = version;
}

SimVersion SimServerState::version() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_version;
}

// Sets the options shared by connections that have none of their own. They are looked up anew for
// an isochronous request, so a change counts from the next one on.
void SimServerState::setAnswerOptions(const SimAnswerOptions &options)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_options = options;
}

void SimServerState::setConnectionAnswerOptions(int connectionId, const SimAnswerOptions &options)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // An unknown id is ignored; options cannot be stored ahead of addConnection().
    const auto it = m_connections.find(connectionId);
    if (it != m_connections.end())
        it->options = options;
}

// Without options of its own the connection follows the shared ones again, including later changes
// to them.
void SimServerState::clearConnectionAnswerOptions(int connectionId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_connections.find(connectionId);
    if (it != m_connections.end())
        it->options.reset();
}

SimAnswerOptions SimServerState::answerOptions(int connectionId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_connections.constFind(connectionId);
    // An unknown connection gets the shared options too, not an error.
    return it != m_connections.constEnd() && it->options ? *it->options : m_options;
}

// Inserting under an id that is already present replaces its record, so held URBs and the notes on
// reports already given are lost with the old one. The peer address is kept for testClaimLocked,
// which names it as the owner's.
void SimServerState::addConnection(int connectionId, const QHostAddress &peer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Connection connection;
    connection.peer = peer;
    m_connections.insert(connectionId, connection);
}

void SimServerState::removeConnection(int connectionId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // URBs held by the connection disappear with its record and get no answer, since there is
    // nobody left to send it to.
    m_connections.remove(connectionId);
    // A client that goes away gives its devices back, as a real server's
    // session cleanup does.
    for (auto it = m_claims.begin(); it != m_claims.end();) {
        // Claims are keyed by device, not by connection, so the whole map has to be searched.
        if (it->connectionId == connectionId)
            it = m_claims.erase(it);
        else
            ++it;
    }
}

QList<int> SimServerState::connectionIds() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections.keys();
}

// Returns the id of the claiming connection, or 0 when the device is unclaimed. Connection ids
// therefore need to differ from 0 for the result to be clear.
int SimServerState::owner(uint8_t addr, uint8_t busno) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_claims.constFind(deviceKey(addr, busno));
    return it == m_claims.constEnd() ? 0 : it->connectionId;
}

SimServerState::Answer SimServerState::handle(int connectionId, const VaraHeader &header, const QByteArray &payload)
{
    // Held for the whole request, so a claim check and the transfer that relies on it cannot be
    // separated by another connection. std::mutex is not recursive: nothing called from here may
    // use the public methods that lock it.
    std::lock_guard<std::mutex> lock(m_mutex);
    Answer answer;
    // A request can arrive after its connection was removed. It gets an empty answer, and the
    // m_connections[connectionId] lookups further down can count on an existing record instead of
    // creating one.
    if (!m_connections.contains(connectionId))
        return answer;
    answer.messages = answerLocked(connectionId, header, payload, answer.wakeOthers);
    return answer;
}

// Goes through the connection's parked URBs in the order they were submitted and returns the
// answers of those that can finish now. With 600 echo bytes queued and two reads of 512 waiting,
// the first gets 512 bytes and the second 88.
QList<SimMessage> SimServerState::takeReadyHeld(int connectionId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QList<SimMessage> ready;
    const auto it = m_connections.find(connectionId);
    if (it == m_connections.end())
        return ready;
    for (auto held = it->held.begin(); held != it->held.end();) {
        // A returned message has already used up its data or report, so it must be delivered and
        // its URB removed; otherwise the data would be lost or the URB answered twice.
        std::optional<SimMessage> message = completeHeldLocked(*it, *held);
        if (message) {
            ready.append(*message);
            held = it->held.erase(held);
        } else {
            // A URB that still waits does not stop the search, because the next one may be for
            // another device or endpoint.
            ++held;
        }
    }
    return ready;
}

// Picks the method for a command. Most commands give exactly one message; Submit URB may give none
// or several, and an aborted pipe also answers the URBs it cancels, so those two return their
// lists directly.
QList<SimMessage> SimServerState::answerLocked(int connectionId, const VaraHeader &header,
                                               const QByteArray &payload, bool &wakeOthers)
{
    switch (header.command) {
    case CmdGetVersion:
    case CmdGetVersionEx:
    case CmdGetVersionEx2:
        return {versionLocked(connectionId, header)};
    case CmdGetDeviceDescriptorList:
    case CmdGetDeviceDescriptorList2:
        return {deviceListLocked(connectionId, header, payload)};
    case CmdReleaseDevice:
        return {releaseLocked(connectionId, header, payload)};
    case CmdTestClaimDevice:
    case CmdTestClaimDevice2:
        return {testClaimLocked(connectionId, header, payload)};
    case CmdClaimDeviceObsolete:
    case CmdClaimDevice:
    case CmdClaimDevice2:
        return {claimLocked(connectionId, header, payload)};
    case CmdSubmitUrb:
        return submitUrbLocked(connectionId, header, payload, wakeOthers);
    case CmdUnlinkUrb:
        return {unlinkLocked(connectionId, header, payload)};
    case CmdAbortPipe:
        return abortPipeLocked(connectionId, header, payload);
    case CmdResetPipe:
    case CmdDriverKind5:
    case CmdDriverKind12:
    case CmdSetConfiguration: {
        const std::optional<VaraDeviceKey> key = leadingKey(payload);
        if (!key)
            return {invalidArgument(header)};
        // The pointer leads into m_table and is good only while the mutex is held, since
        // setTable() replaces the table.
        const SimDevice *device = m_table.find(key->addr, key->busno);
        if (!device)
            return {noSuchDevice(header)};
        // A payload that ends right after the key is accepted for these four commands. The check
        // also keeps the at() below within bounds.
        if (payload.size() <= qsizetype(DriverPayloadOffExtra))
            return {reply(header)};
        // The endpoint (reset pipe) or the configuration value.
        const uint8_t extra = uint8_t(payload.at(DriverPayloadOffExtra));
        if (header.command == CmdSetConfiguration && !device->hasConfigurationValue(extra))
            return {invalidArgument(header)};
        if (header.command == CmdResetPipe) {
            // A driver's reset pipe clears the endpoint's halt on the device.
            if (SimMassStorage *storage = findStorageLocked(deviceKey(key->addr, key->busno))) {
                // Only an existing disk is looked up: one that was never used has no halt to
                // clear. Parked IN transfers may be able to finish once the halt is gone, hence
                // the wake.
                storage->clearHalt(extra);
                wakeOthers = true;
            }
        }
        return {reply(header)};
    }
    case CmdHeartbeat: {
        uint32_t counter = 0;
        // The counter is sent back unchanged, so the client can tell which heartbeat was answered.
        if (VaraU32PayloadCodec::decodeHeartbeat(payload, counter) != ResultSuccess)
            return {invalidArgument(header)};
        return {reply(header, VaraStatusOk, 0, VaraU32PayloadCodec::encode(counter))};
    }
    case CmdGetPortId: {
        const std::optional<VaraDeviceKey> key = leadingKey(payload);
        // A payload too short for a key ends up as a null device and gets the same answer as an
        // unknown one, not an invalid argument.
        const SimDevice *device = key ? m_table.find(key->addr, key->busno) : nullptr;
        if (!device)
            return {reply(header, VaraStatusInternalError, VaraInternalNoSuchDevice)};
        return {reply(header, VaraStatusOk, 0, VaraU32PayloadCodec::encode(device->port))};
    }
    case CmdGetPortTags: {
        std::vector<VaraPortTag> tags;
        for (auto it = m_table.ports.constBegin(); it != m_table.ports.constEnd(); ++it) {
            // Ports outside the range are skipped before the number is narrowed to uint8_t, where
            // for example 257 would turn into port 1.
            if (it.key() < 1 || it.key() > VaraPortTagsCodec::MaxPort)
                continue;
            // The boolean tells the two kinds of tag apart: false for a name, true for a
            // description. A port with both gives two tags, the name first, and empty texts give
            // none.
            if (!it->name.isEmpty())
                tags.push_back({uint8_t(it.key()), false, utf8Within(it->name, VaraPortTagsCodec::NameLimit)});
            if (!it->description.isEmpty())
                tags.push_back({uint8_t(it.key()), true,
                                utf8Within(it->description, VaraPortTagsCodec::DescriptionLimit)});
        }
        return {reply(header, VaraStatusOk, 0, VaraPortTagsCodec::encode(tags))};
    }
    case CmdGetPortMask:
        return {reply(header, VaraStatusOk, 0, VaraU32PayloadCodec::encode(m_table.portMask))};
    case CmdGetHostName:
        return {reply(header, VaraStatusOk, 0, VaraHostNameCodec::encode(m_table.hostName))};
    default:
        // Return URB, the unsolicited codes and anything unknown.
        return {reply(header, VaraStatusInternalError, VaraInternalNotSupported)};
    }
}

SimMessage SimServerState::versionLocked(int connectionId, const VaraHeader &header)
{
    // Remembered for deviceListLocked, which derives the SHA-1 tag from it. A client that presents
    // SHA-1 port keys has to base them on the handle of its latest version request, whichever of
    // the three version commands that was.
    m_connections[connectionId].lastVersionHandle = header.handle;
    VaraVersion version;
    version.major = m_version.major;
    version.minor = m_version.minor;
    version.patch = m_version.patch;
    version.build = m_version.build;
    version.serverName = m_version.serverName;
    if (header.command == CmdGetVersion) {
        // The plain request is refused with a hint to use the extended one, yet the version still
        // travels in the payload.
        if (m_version.onlyExtended)
            return reply(header, VaraStatusSystemError, VaraSysUseVersionEx, VaraVersionCodec::encode(version));
        return reply(header, VaraStatusOk, 0, VaraVersionCodec::encode(version));
    }
    return reply(header, VaraStatusOk, 0, VaraVersionExCodec::encode(version));
}

// A keyed port shows its device only to a client that presented the right
// key: the old list (2) has no flags, so the device is left out; the new
// list (29) shows it with the key-rejected flag so the user learns why it
// cannot be used. A missing key counts as a wrong one. Both key forms are
// accepted whatever the version, as servers that moved to SHA-1 still read
// the MD5 form of older clients.
SimMessage SimServerState::deviceListLocked(int connectionId, const VaraHeader &header, const QByteArray &payload)
{
    VaraPortKeyBlock block;
    // An empty payload is valid and means no keys: the block stays without entries and only ports
    // without a key are accepted.
    if (!payload.isEmpty() && VaraPortKeyBlockCodec::decode(payload, block) != ResultSuccess)
        return invalidArgument(header);
    const QByteArray tag = VaraPortKeyBlockCodec::handleTag(m_connections[connectionId].lastVersionHandle);

    // Decides whether the client may use the device on its port. A port without a key is open to
    // everyone; otherwise the client's digest must equal the one computed here from the table's
    // key.
    const auto keyAccepted = [&](const SimDevice &device) {
        const QByteArray key = m_table.keyForPort(device.port);
        if (key.isEmpty())
            return true;
        // The entries name a port by the number varaUsbPort gives, so the table's own port value
        // has to be converted before comparing.
        const uint32_t usbPort = varaUsbPort(device.port);
        for (const VaraPortKeyEntry &entry : block.entries) {
            if (entry.port != usbPort)
                continue;
            const QByteArray expected = block.form == VaraPortKeyForm::Sha1
                ? VaraPortKeyBlockCodec::sha1Digest(tag, key)
                : VaraPortKeyBlockCodec::md5Digest(key);
            // The first entry for the port decides. A second one for the same port is not looked
            // at, even if its digest would match.
            return entry.digest == expected;
        }
        return false;
    };

    const bool withFlags = header.command == CmdGetDeviceDescriptorList2;
    VaraDeviceList list;
    for (const SimDevice &device : m_table.devices) {
        const bool accepted = keyAccepted(device);
        if (!accepted && !withFlags)
            continue;
        VaraDeviceListEntry entry;
        entry.addr = device.addr;
        entry.busno = device.busno;
        // Speed and flags are filled in only for the newer list.
        if (withFlags) {
            entry.speed = device.speed;
            entry.flags = accepted ? 0 : VaraDeviceListCodec::FlagKeyRejected;
        }
        entry.descriptor = device.descriptorFields();
        list.entries.push_back(entry);
        // The list ends at 255 entries. Devices left out for a rejected key do not count towards
        // that, while those shown with the rejected flag do.
        if (list.entries.size() == 255)
            break;
    }
    // The length field counts the entry bytes that follow the head.
    list.length = uint16_t(list.entries.size() * VaraDeviceListCodec::entrySize(header.command));
    return reply(header, VaraStatusOk, 0, VaraDeviceListCodec::encode(list, header.command));
}

// Reports the device's options and who holds it, without changing any claim.
SimMessage SimServerState::testClaimLocked(int connectionId, const VaraHeader &header, const QByteArray &payload)
{
    const std::optional<VaraDeviceKey> key = leadingKey(payload);
    if (!key)
        return invalidArgument(header);
    const SimDevice *device = m_table.find(key->addr, key->busno);
    if (!device)
        return reply(header, VaraStatusInternalError, VaraInternalNoSuchDevice);

    VaraTestClaimReply claimReply;
    if (device->encrypted)
        claimReply.flags |= VaraTestClaimCodec::FlagEncrypted;
    if (device->compressed)
        claimReply.flags |= VaraTestClaimCodec::FlagCompressed;
    const auto claim = m_claims.constFind(deviceKey(key->addr, key->busno));
    // The caller's own claim is not reported as in use, so a client can test a device it already
    // holds.
    if (claim != m_claims.constEnd() && claim->connectionId != connectionId) {
        claimReply.flags |= VaraTestClaimCodec::FlagInUse;
        const QHostAddress peer = m_connections.value(claim->connectionId).peer;
        bool isV4 = false;
        // The conversion also succeeds for an IPv4-mapped IPv6 address, as a dual-stack socket
        // reports for IPv4 clients, so such an owner is shown with its IPv4 address.
        const quint32 v4 = peer.toIPv4Address(&isV4);
        claimReply.hasOwner = true;
        if (isV4) {
            claimReply.ownerAddressType = VaraTestClaimCodec::AddressTypeIpv4;
            // The IPv4 address fills the first four bytes in network order, while an IPv6 address
            // takes sixteen.
            putU32Be(claimReply.ownerAddress.data(), 0, v4);
        } else {
            claimReply.ownerAddressType = VaraTestClaimCodec::AddressTypeIpv6;
            const Q_IPV6ADDR v6 = peer.toIPv6Address();
            std::copy(std::begin(v6.c), std::end(v6.c), claimReply.ownerAddress.begin());
        }
        claimReply.ownerUserName = claim->userName;
    }
    return reply(header, VaraStatusOk, 0, VaraTestClaimCodec::encode(claimReply));
}

// Gives the device to the connection unless another one holds it. The holder may claim again: that
// succeeds and renews the user name, but leaves the disk and the reports as they are.
SimMessage SimServerState::claimLocked(int connectionId, const VaraHeader &header, const QByteArray &payload)
{
    const std::optional<VaraDeviceKey> key = leadingKey(payload);
    if (!key)
        return invalidArgument(header);
    if (!m_table.find(key->addr, key->busno))
        return noSuchDevice(header);
    const uint16_t k = deviceKey(key->addr, key->busno);
    const auto existing = m_claims.constFind(k);
    if (existing != m_claims.constEnd() && existing->connectionId != connectionId)
        return reply(header, VaraStatusInternalError, VaraInternalDeviceBusy);
    // The user name follows the key. mid() past the end gives an empty array, so a claim without a
    // name is accepted.
    const QByteArray extra = payload.mid(qsizetype(DriverPayloadOffExtra));
    const qsizetype nameLength = qsizetype(fixedTextLength(extra.constData(), size_t(extra.size())));
    if (existing == m_claims.constEnd()) {
        // A new owner's driver finds the device as just plugged in: the
        // disk's transport idle and the keyboard's report not yet given.
        if (SimMassStorage *storage = findStorageLocked(k))
            storage->restart();
        QSet<uint32_t> &reported = m_connections[connectionId].reported;
        // The entries carry the endpoint in their low byte, so a shift by 8 leaves the device key:
        // 0x020381 becomes 0x0203. Reports of other devices stay marked as given.
        for (auto it = reported.begin(); it != reported.end();)
            it = (*it >> 8) == k ? reported.erase(it) : std::next(it);
    }
    Claim claim;
    claim.connectionId = connectionId;
    // The name is cut to the length that testClaimLocked can later send back as the owner's.
    claim.userName = extra.left(std::min<qsizetype>(nameLength, VaraTestClaimCodec::OwnerUserNameLimit));
    m_claims.insert(k, claim);
    return reply(header);
}

SimMessage SimServerState::releaseLocked(int connectionId, const VaraHeader &header, const QByteArray &payload)
{
    const std::optional<VaraDeviceKey> key = leadingKey(payload);
    if (!key)
        return invalidArgument(header);
    if (!m_table.find(key->addr, key->busno))
        return reply(header, VaraStatusInternalError, VaraInternalNoSuchDevice);
    const uint16_t k = deviceKey(key->addr, key->busno);
    const auto claim = m_claims.constFind(k);
    if (claim != m_claims.constEnd() && claim->connectionId != connectionId)
        return reply(header, VaraStatusInternalError, VaraInternalNotAllowed);
    // Releasing a device nobody holds succeeds: the client's wish is met.
    m_claims.remove(k);
    // Reads of this device that the connection still has parked are dropped without an answer;
    // those of other connections are not touched.
    QList<HeldUrb> &held = m_connections[connectionId].held;
    held.erase(std::remove_if(held.begin(), held.end(),
                              [&](const HeldUrb &urb) { return urb.addr == key->addr && urb.busno == key->busno; }),
               held.end());
    return reply(header);
}

// Runs one transfer. An empty list means that the URB was parked and will be answered by
// takeReadyHeld() or abortPipeLocked, or cancelled by an unlink.
QList<SimMessage> SimServerState::submitUrbLocked(int connectionId, const VaraHeader &header,
                                                  const QByteArray &payload, bool &wakeOthers)
{
    VaraUrbRecord urb;
    if (VaraUrbCodec::decode(payload, urb) != ResultSuccess)
        return {invalidArgument(header)};
    const SimDevice *device = m_table.find(urb.addr, urb.busno);
    if (!device)
        return {noSuchDevice(header)};
    // Control transfers are answered at once and are never parked.
    if (urb.transferType == VaraUrbCodec::TransferControl) {
        SimMessage message = controlLocked(header, *device, urb);
        message.compressible = device->compressed;
        return {message};
    }

    // Descriptor reads are free for all; the data endpoints belong to the
    // claimant while there is one. Unclaimed devices take URBs from anyone,
    // so a test can drive an endpoint without the driver's claim first.
    const auto claim = m_claims.constFind(deviceKey(urb.addr, urb.busno));
    if (claim != m_claims.constEnd() && claim->connectionId != connectionId)
        return {reply(header, VaraStatusInternalError, VaraInternalNotAllowed)};

    const std::optional<SimEndpoint> endpoint = device->endpoint(urb.endpoint);
    const bool isIn = (urb.endpoint & VaraUrbCodec::EndpointIn) != 0;
    // The transfer type of the URB must agree with the endpoint in the table. A mismatch or an
    // unknown endpoint leaves the switch and is answered with the error at the end.
    const auto expectType = [&](uint8_t type) { return endpoint && endpoint->transferType == type; };
    const uint16_t k = deviceKey(urb.addr, urb.busno);

    switch (urb.transferType) {
    case VaraUrbCodec::TransferIsochronous:
        if (!expectType(EndpointIsochronous))
            break;
        // The type check above also guarantees that the endpoint exists, which isochronousLocked
        // relies on when it reads the packet size.
        return isochronousLocked(connectionId, header, *device, urb);
    case VaraUrbCodec::TransferBulk:
    case VaraUrbCodec::TransferInterrupt: {
        const bool bulk = urb.transferType == VaraUrbCodec::TransferBulk;
        if (!expectType(bulk ? EndpointBulk : EndpointInterrupt))
            break;
        // The first bulk transfer in either direction creates the disk. For a device without one
        // the pointer is null and the echo queue takes over.
        SimMassStorage *storage = bulk ? storageLocked(*device) : nullptr;
        if (!isIn && storage) {
            // An IN held by this or another connection may now have its data.
            wakeOthers = true;
            return {storage->bulkOut(urb.data) == SimMassStorage::Bulk::Stall ? stall(header) : reply(header)};
        }
        if (!isIn) {
            // Data sent to an interrupt endpoint is accepted and dropped; only bulk data is kept
            // for reading back.
            if (bulk) {
                // The queue belongs to the device, not to an endpoint, so what is written to one
                // of its bulk OUT endpoints can be read from any of its bulk IN endpoints.
                EchoQueue &echo = m_echo[k];
                // Checked before the data is stored, so a refused transfer leaves the queue as it
                // was. The new chunk is charged ChunkCost on top of its bytes.
                if (echo.cost() + urb.data.size() + EchoQueue::ChunkCost > MaxEchoBytes)
                    return {reply(header, VaraStatusSystemError, VaraSysIoError)};
                echo.put(urb.data);
                wakeOthers = true;
            }
            return {reply(header)};
        }
        // Every IN is first treated like a parked URB that is due for another try, so immediate
        // and delayed answers come from the same code.
        HeldUrb held;
        held.handle = header.handle;
        held.addr = urb.addr;
        held.busno = urb.busno;
        held.endpoint = urb.endpoint;
        held.maxLength = urb.maxLength;
        if (std::optional<SimMessage> message = completeHeldLocked(m_connections[connectionId], held))
            return {*message};
        // The limit counts only URBs that really have to wait. A connection that has reached it
        // can still read data that is ready.
        if (m_connections[connectionId].held.size() >= MaxHeldUrbs)
            return {reply(header, VaraStatusInternalError, VaraInternalCannotSubmitUrb)};
        // Nothing to read yet: the URB waits, as on a real bus, until data
        // comes or the client unlinks it.
        m_connections[connectionId].held.append(held);
        return {};
    }
    default:
        break;
    }
    return {reply(header, VaraStatusInternalError, VaraInternalCannotSubmitUrb)};
}

// Answers a control transfer from the device's table data. Known requests come first, then the
// device's own prepared answers, and what remains stalls.
SimMessage SimServerState::controlLocked(const VaraHeader &header, const SimDevice &device, const VaraUrbRecord &urb)
{
    const bool isIn = (urb.bmRequestType & 0x80) != 0;
    // Never sends more than the client asked for or has room for. A 34-byte configuration
    // descriptor requested with a wLength of 9 returns its first 9 bytes, the usual way to learn
    // the full length.
    const uint32_t limit = std::min<uint32_t>(urb.wLength, urb.maxLength);
    const auto data = [&](const QByteArray &bytes) { return reply(header, VaraStatusOk, 0, bytes.left(qsizetype(limit))); };
    if (!isIn) {
        // SET_CONFIGURATION to a value the device lacks stalls; every other
        // standard or class OUT request (SET_INTERFACE, SET_IDLE,
        // SET_PROTOCOL...) is taken.
        if (urb.bmRequestType == 0x00 && urb.bRequest == RequestSetConfiguration
            && !device.hasConfigurationValue(uint8_t(urb.wValue & 0xFF)))
            return stall(header);
        if (SimMassStorage *storage = findStorageLocked(deviceKey(device.addr, device.busno))) {
            // 0x21 is a class request to an interface, the form in which a bulk-only disk gets its
            // reset.
            if (urb.bmRequestType == 0x21 && urb.bRequest == RequestMassStorageReset)
                storage->massStorageReset();
            // 0x02 is a standard request to an endpoint, whose address, direction bit included, is
            // in the low byte of wIndex.
            if (urb.bmRequestType == 0x02 && urb.bRequest == RequestClearFeature && urb.wValue == FeatureEndpointHalt)
                storage->clearHalt(uint8_t(urb.wIndex & 0xFF));
        }
        return reply(header);
    }
    // For descriptor requests wValue holds the type above the index: 0x0302 asks for string
    // descriptor 2.
    const uint8_t type = uint8_t(urb.wValue >> 8);
    const uint8_t index = uint8_t(urb.wValue & 0xFF);
    if (urb.bRequest == RequestGetDescriptor && urb.bmRequestType == 0x80) {
        if (type == DescriptorDevice)
            return data(device.deviceDescriptor);
        if (type == DescriptorConfiguration) {
            const std::optional<QByteArray> config = device.configurationDescriptor(index);
            return config ? data(*config) : stall(header);
        }
        if (type == DescriptorString) {
            const std::optional<QByteArray> string = device.stringDescriptor(index);
            return string ? data(*string) : stall(header);
        }
        return stall(header);
    }
    // The report descriptor is requested from the interface (0x81), not from the device (0x80),
    // and wIndex names that interface.
    if (urb.bRequest == RequestGetDescriptor && urb.bmRequestType == 0x81 && type == DescriptorHidReport) {
        const auto report = device.hidReportDescriptors.constFind(int(urb.wIndex));
        return report != device.hidReportDescriptors.constEnd() ? data(*report) : stall(header);
    }
    if (urb.bmRequestType == 0xA1 && urb.bRequest == RequestHidGetReport) {
        // The interface's current input report, as its interrupt IN gives it.
        const std::optional<uint8_t> endpoint = device.interruptInEndpoint(int(urb.wIndex & 0xFF));
        // An interface without an interrupt IN endpoint or without a report stalls. Reading the
        // report this way does not mark it as given, so the interrupt endpoint still delivers it.
        const QByteArray report = endpoint ? device.interruptReports.value(*endpoint) : QByteArray();
        return report.isEmpty() ? stall(header) : data(report);
    }
    // Masking the direction bit leaves 0, 1 and 2 for the standard requests to device, interface
    // and endpoint; class requests such as 0xA1 do not pass.
    if (urb.bRequest == RequestGetStatus && (urb.bmRequestType & 0x7F) <= 2)
        return data(QByteArray(2, '\0'));
    if (urb.bmRequestType == 0x80 && urb.bRequest == RequestGetConfiguration)
        return data(QByteArray(1, '\1'));
    if (urb.bmRequestType == 0x81 && urb.bRequest == RequestGetInterface)
        return data(QByteArray(1, '\0'));
    // The key has the request type in the high byte and the request in the low one: type 0xA1 with
    // request 0xFE is looked up as 0xA1FE. Coming last, these entries cannot replace the answers
    // above.
    const auto canned = device.classAnswers.constFind(uint16_t((urb.bmRequestType << 8) | urb.bRequest));
    if (canned != device.classAnswers.constEnd())
        return data(*canned);
    return stall(header);
}

// Packet descriptors as this server fills them (little-endian): word 0 the
// packet's length, the data offset, word 2 its actual length, word 3 its
// status (0). Each part of a split answer counts its offsets from its own
// data, as the client rebases them.
QList<SimMessage> SimServerState::isochronousLocked(int connectionId, const VaraHeader &header,
                                                    const SimDevice &device, const VaraUrbRecord &urb)
{
    // In an isochronous request the header's flags field carries the number of packets. Zero has
    // to be refused before the divisions below.
    const uint32_t packets = header.flags;
    if (packets == 0 || packets > MaxIsoPackets)
        return {invalidArgument(header)};
    const bool isIn = (urb.endpoint & VaraUrbCodec::EndpointIn) != 0;
    // For IN this caps the packet length: 1000 bytes over 8 packets give 125 each if the endpoint
    // allows 192, but only 64 if it allows 64.
    const uint16_t maxPacket = device.endpoint(urb.endpoint)->maxPacketSize;
    // OUT: each packet took an equal share of the data; nothing comes back.
    const uint32_t packetLength = isIn ? std::min<uint32_t>(maxPacket, urb.maxLength / packets)
                                       : uint32_t(urb.data.size()) / packets;

    // value_or returns a temporary here, and binding it to a const reference keeps it alive until
    // the method ends.
    const SimAnswerOptions &options = m_connections[connectionId].options.value_or(m_options);
    // An IN answer may be split into parts, at most one for each packet so that none is empty. An
    // OUT answer has no data and stays whole.
    const uint32_t parts = isIn ? uint32_t(std::clamp<int64_t>(options.isoParts, 1, packets)) : 1;
    QList<SimMessage> messages;
    uint32_t first = 0;
    for (uint32_t part = 0; part < parts; ++part) {
        // The first parts take the remainder: 10 packets in 3 parts make 4, 3 and 3.
        const uint32_t count = packets / parts + (part < packets % parts ? 1 : 0);
        QByteArray descriptors;
        QByteArray payloadData;
        for (uint32_t i = 0; i < count; ++i) {
            VaraIsoPacket packet;
            packet.word0 = packetLength;
            packet.dataOffset = int32_t(isIn ? payloadData.size() : int64_t(i) * packetLength);
            packet.word2 = packetLength;
            descriptors += VaraIsoPacketCodec::encode(packet);
            if (isIn) {
                // Byte b of packet n holds n + b modulo 256, so packet 5 starts with 5, 6, 7.
                // Since n counts through the whole transfer, by way of first, a client can notice
                // parts joined in the wrong order.
                for (uint32_t b = 0; b < packetLength; ++b)
                    payloadData.append(char(uint8_t(first + i + b)));
            }
        }
        SimMessage message = reply(header, VaraStatusOk, 0, descriptors + payloadData);
        // Only the last part carries the command of a normal Submit URB answer. The earlier ones
        // are marked as intermediate, so the client knows that more will follow.
        if (part + 1 < parts)
            message.command = CmdIntermediateResponse | VaraResponseBit;
        // In the answer the flags field holds the packets of this part alone, not those of the
        // whole transfer.
        message.flags = count;
        message.isochronous = true;
        messages.append(message);
        first += count;
    }
    return messages;
}

// Cancels the connection's parked reads on one endpoint. Unlike an unlink, it answers each of
// them, and these answers come before the one to the abort itself.
QList<SimMessage> SimServerState::abortPipeLocked(int connectionId, const VaraHeader &header,
                                                  const QByteArray &payload)
{
    const std::optional<VaraDeviceKey> key = leadingKey(payload);
    // The endpoint byte is required here, because without it there is no telling which reads to
    // cancel.
    if (!key || payload.size() <= qsizetype(DriverPayloadOffExtra))
        return {invalidArgument(header)};
    if (!m_table.find(key->addr, key->busno))
        return {noSuchDevice(header)};
    const uint8_t endpoint = uint8_t(payload.at(DriverPayloadOffExtra));
    QList<SimMessage> messages;
    QList<HeldUrb> &held = m_connections[connectionId].held;
    for (auto it = held.begin(); it != held.end();) {
        if (it->addr == key->addr && it->busno == key->busno && it->endpoint == endpoint) {
            // The answer belongs to the earlier Submit URB, so a header with that command and its
            // handle stands in for the request.
            VaraHeader urbHeader;
            urbHeader.command = CmdSubmitUrb;
            urbHeader.handle = it->handle;
            messages.append(reply(urbHeader, VaraStatusAbortPipe));
            it = held.erase(it);
        } else {
            ++it;
        }
    }
    messages.append(reply(header));
    return messages;
}

// Cancels one parked URB by its handle. Only the caller's own list is searched, so a client cannot
// cancel another's transfer even if the handles are equal.
SimMessage SimServerState::unlinkLocked(int connectionId, const VaraHeader &header, const QByteArray &payload)
{
    // The handle field of the Submit URB as it stood in that request's header.
    if (payload.size() < 4)
        return invalidArgument(header);
    const uint32_t target = getU32Be(payload.constData(), 0);
    QList<HeldUrb> &held = m_connections[connectionId].held;
    const auto it = std::find_if(held.begin(), held.end(), [&](const HeldUrb &urb) { return urb.handle == target; });
    if (it == held.end()) {
        // Answered already (or never seen): nothing to cancel.
        return reply(header, VaraStatusSystemError, VaraSysNoSuchFile);
    }
    // The unlinked URB itself gets no answer: the client has already let it go.
    held.erase(it);
    return reply(header);
}

// Tries to finish an IN transfer, new or parked. No value means that it has to keep waiting and
// nothing was consumed for it in the echo queue or the reports.
std::optional<SimMessage> SimServerState::completeHeldLocked(Connection &connection, const HeldUrb &urb)
{
    VaraHeader header;
    header.command = CmdSubmitUrb;
    header.handle = urb.handle;
    // The device is looked up at every try, because setTable() may have replaced the table while
    // the URB was waiting.
    const SimDevice *device = m_table.find(urb.addr, urb.busno);
    if (!device)
        return reply(header, VaraStatusDeviceRemoved);
    const std::optional<SimEndpoint> endpoint = device->endpoint(urb.endpoint);
    QByteArray data;
    SimMassStorage *storage = endpoint && endpoint->transferType == EndpointBulk ? storageLocked(*device) : nullptr;
    if (storage) {
        switch (storage->bulkIn(urb.maxLength, data)) {
        case SimMassStorage::Bulk::Wait:
            return std::nullopt;
        case SimMassStorage::Bulk::Stall:
            return stall(header);
        case SimMassStorage::Bulk::Done:
            break;
        }
    } else if (endpoint && endpoint->transferType == EndpointBulk) {
        EchoQueue &echo = m_echo[deviceKey(urb.addr, urb.busno)];
        // A read of zero bytes finishes at once with no data; any other read waits for the queue
        // to hold something.
        if (echo.bytes == 0 && urb.maxLength > 0)
            return std::nullopt;
        // A read takes what is there and does not wait to be filled: with 40 bytes queued, a read
        // of 100 returns 40.
        data = echo.take(qsizetype(std::min<uint64_t>(urb.maxLength, uint64_t(echo.bytes))));
    } else {
        // A HID device reports its state once and then, with nothing
        // changing, NAKs: the URB waits, so a driver that resubmits does not
        // spin. An endpoint without a report (the hub's status change) waits
        // from the start.
        const QByteArray report = device->interruptReports.value(urb.endpoint);
        // The device key sits above the endpoint: bus 2, address 3, endpoint 0x81 gives 0x020381.
        // claimLocked depends on this layout when it forgets the reports of a device.
        const uint32_t endpointKey = (uint32_t(deviceKey(urb.addr, urb.busno)) << 8) | urb.endpoint;
        if (report.isEmpty() || connection.reported.contains(endpointKey))
            return std::nullopt;
        // The note is kept per connection, so each client gets the report once. It counts as given
        // even if maxLength cuts it short.
        connection.reported.insert(endpointKey);
        data = report.left(qsizetype(std::min<uint64_t>(urb.maxLength, uint64_t(report.size()))));
    }
    SimMessage message = reply(header, VaraStatusOk, 0, data);
    message.compressible = device->compressed;
    return message;
}

void SimServerState::EchoQueue::put(const QByteArray &data)
{
    // An empty transfer leaves nothing to read. Keeping empty chunks out also means that each turn
    // of the loop in take() moves at least one byte.
    if (data.isEmpty())
        return;
    chunks.push_back(data);
    // bytes is the unread total: the sizes of the chunks less the frontTaken bytes already read
    // from the first.
    bytes += data.size();
}

// Removes up to the given number of bytes in the order they were written, without regard to where
// one transfer ended and the next began.
QByteArray SimServerState::EchoQueue::take(qsizetype most)
{
    // Limited to what is queued, so the loop below cannot run out of chunks.
    most = std::min(most, bytes);
    // A whole transfer taken whole, the usual echo, is handed on as it is.
    if (!chunks.empty() && frontTaken == 0 && chunks.front().size() == most) {
        QByteArray data = std::move(chunks.front());
        chunks.pop_front();
        bytes -= most;
        return data;
    }
    QByteArray data;
    data.reserve(most);
    // Gathers pieces across chunks. Taking 100 from two chunks of 64 copies 64 and then 36,
    // leaving frontTaken at 36 and 28 bytes unread.
    while (data.size() < most) {
        const QByteArray &front = chunks.front();
        const qsizetype piece = std::min(most - data.size(), front.size() - frontTaken);
        data.append(front.constData() + frontTaken, piece);
        frontTaken += piece;
        if (frontTaken == front.size()) {
            // This ends the life of the chunk that front refers to, so front must not be used
            // after it. The offset restarts at 0 for the next chunk.
            chunks.pop_front();
            frontTaken = 0;
        }
    }
    bytes -= most;
    return data;
}

// Returns the device's disk, creating it on first use, or null if the device has none. m_storage
// keeps ownership, so the pointer must not be used once the mutex is released.
SimMassStorage *SimServerState::storageLocked(const SimDevice &device)
{
    // Has to come before the lookup below, which would insert an empty pointer for a device
    // without a disk; setTable() follows the stored pointers without a null check.
    if (device.diskBytes == 0)
        return nullptr;
    std::unique_ptr<SimMassStorage> &storage = m_storage[deviceKey(device.addr, device.busno)];
    if (!storage)
        storage = std::make_unique<SimMassStorage>(device.diskBytes);
    return storage.get();
}

// Finds a disk without creating it, for callers that only reset its state: a disk not yet made has
// none.
SimMassStorage *SimServerState::findStorageLocked(uint16_t key)
{
    const auto it = m_storage.find(key);
    return it == m_storage.end() ? nullptr : it->second.get();
}
