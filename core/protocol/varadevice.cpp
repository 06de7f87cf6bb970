/*
 * Holds what is known of one USB device and answers questions about its kind.
 * parseConfigDescriptor turns raw configuration data into the tree and hands back the string
 * indexes it met, while the device descriptor arrives through its own setters. Lookups in the tree
 * return null for anything absent, which the getters turn into 0 or -1. The classification methods
 * combine the device descriptor with the first configuration, so their answers can change until
 * both are there. m_lock covers the owner data and the byte counts; descriptor, strings and tree
 * are used without it.
 */
#include "varadevice.h"

#include <core/records/usbdescriptorwalk.h>
#include <core/util/logcategories.h>
#include <core/util/serviceresult.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

namespace Tree = VaraConfigurationTree;

constexpr uint8_t ClassHub = 9;
constexpr uint8_t ClassPrinter = 7;
constexpr uint8_t ClassMiscellaneous = 0xEF;
constexpr uint8_t SubClassCommon = 2;
constexpr uint8_t ProtocolInterfaceAssociation = 1;

// Counted composite although it reports two configurations.
constexpr uint16_t CompositeQuirkVendor = 0x046D;
constexpr uint16_t CompositeQuirkProduct = 0x084B;
// Its association groups interfaces of one function that work apart.
constexpr uint16_t AssociationQuirkVendor = 0x0525;
constexpr uint16_t AssociationQuirkProduct = 0xA4A2;

// Appends the node made of the descriptor's leading bytes while nodes are
// below cap, and its string index, when not 0, to strings; null at the cap.
template <typename Node>
Node *appendNode(std::vector<Node> &nodes, size_t cap, const uint8_t *descriptor, uint8_t (Node::*string)() const,
                 std::vector<uint8_t> &strings)
{
    // The returned pointer refers into the vector, so it holds only until the next append there.
    if (nodes.size() >= cap)
        return nullptr;
    Node &node = nodes.emplace_back();
    // Copies the full node size without a check: the caller must have made sure that the
    // descriptor is at least that long.
    std::copy(descriptor, descriptor + node.bytes.size(), node.bytes.begin());
    // In USB, index 0 means that there is no string. Repeated indexes are not filtered out, so
    // strings can hold the same one twice.
    if ((node.*string)() != 0)
        strings.push_back((node.*string)());
    return &node;
}

} // namespace

VARADevice::VARADevice(uint8_t busno, uint8_t addr)
    : m_addr(addr)
    , m_busno(busno)
{
}

// Derives a speed code from the USB version, testing from the highest down. 0x0300 gives 5; 0x0200
// gives 3 with a packet size of 64 and 2 with 8; 0x0110 gives 2 and 0x0100 gives 1.
uint8_t VARADevice::speedFromDescriptor(const UsbDeviceDescriptor &descriptor)
{
    if (descriptor.bcdUSB > 0x2FF)
        return 5;
    if (descriptor.bcdUSB >= 0x200)
        return descriptor.bMaxPacketSize0 > 63 ? 3 : 2;
    if (descriptor.bcdUSB >= 0x110)
        return 2;
    return 1;
}

ServiceResult VARADevice::setDeviceDescriptor(QByteArrayView bytes)
{
    UsbDeviceDescriptor descriptor;
    // Decoding goes into a local, so a failure leaves the descriptor stored before untouched.
    const ServiceResult result = VaraDeviceDescriptorCodec::decode(bytes, descriptor);
    if (result != ResultSuccess)
        return result;
    m_descriptor = descriptor;
    return ResultSuccess;
}

void VARADevice::setDeviceDescriptor(const UsbDeviceDescriptor &descriptor)
{
    m_descriptor = descriptor;
}

// Creates the descriptor on first use, so that an id can be set before the real one arrives. From
// then on the other methods treat the descriptor as present.
UsbDeviceDescriptor &VARADevice::descriptorForWrite()
{
    if (!m_descriptor)
        m_descriptor.emplace();
    return *m_descriptor;
}

void VARADevice::setVendorId(uint16_t vendorId)
{
    descriptorForWrite().idVendor = vendorId;
}

void VARADevice::setProductId(uint16_t productId)
{
    descriptorForWrite().idProduct = productId;
}

uint16_t VARADevice::getVendorId() const
{
    return m_descriptor ? m_descriptor->idVendor : 0;
}

uint16_t VARADevice::getProductId() const
{
    return m_descriptor ? m_descriptor->idProduct : 0;
}

uint16_t VARADevice::getBcdUSB() const
{
    return m_descriptor ? m_descriptor->bcdUSB : 0;
}

bool VARADevice::isHub() const
{
    return m_descriptor && m_descriptor->bDeviceClass == ClassHub;
}

void VARADevice::setStringDescriptor(int index, QStringView text)
{
    // An index out of range is ignored here, and getStringDescriptor answers it with a null
    // string, the same as for one that never arrived.
    if (index < 0 || index >= StringCount)
        return;
    QString stored = text.left(qsizetype(MaxStringUnits)).toString();
    // Null means "never arrived"; an empty descriptor did arrive.
    if (stored.isNull())
        stored = QStringLiteral("");
    m_strings[size_t(index)] = stored;
}

QString VARADevice::getStringDescriptor(int index) const
{
    if (index < 0 || index >= StringCount)
        return QString();
    return m_strings[size_t(index)];
}

VARA_ADDRESS VARADevice::ownerAddress() const
{
    CMutexLocker locker(m_lock);
    return m_ownerAddress;
}

void VARADevice::setOwnerAddress(const VARA_ADDRESS &address)
{
    CMutexLocker locker(m_lock);
    m_ownerAddress = address;
}

// Reads exactly 4 bytes from address. The family keeps its default, and the owner is built before
// the lock is taken, so readers see either the old address or the complete new one.
void VARADevice::setOwnerIPv4(const uint8_t *address)
{
    VARA_ADDRESS owner;
    std::copy(address, address + 4, owner.address.begin());
    setOwnerAddress(owner);
}

// Reads as many bytes as the address array holds; family 1 tells this form from the one
// setOwnerIPv4 stores.
void VARADevice::setOwnerIPv6(const uint8_t *address)
{
    VARA_ADDRESS owner;
    std::copy(address, address + owner.address.size(), owner.address.begin());
    owner.family = 1;
    setOwnerAddress(owner);
}

QByteArray VARADevice::ownerUserName() const
{
    CMutexLocker locker(m_lock);
    return QByteArray(m_ownerUserName.data(),
                      qsizetype(fixedTextLength(m_ownerUserName.data(), m_ownerUserName.size())));
}

void VARADevice::setOwnerUserName(QByteArrayView text)
{
    // Longer text is cut to the limit without an error.
    const size_t length = std::min(size_t(text.size()), OwnerUserNameLimit);
    CMutexLocker locker(m_lock);
    // Clears what a longer name left behind: "abc" written over "printer1" would otherwise read
    // "abcnter1".
    m_ownerUserName.fill(0);
    // An empty view may have a null data pointer, which memcpy must not be given even for 0 bytes.
    if (length > 0)
        std::memcpy(m_ownerUserName.data(), text.data(), length);
}

// Both counters restart together, even if just one is too large, so that they cover the same span
// of traffic and their ratio stays meaningful. A restart begins with this call's amounts, so the
// current transfer is still counted.
void VARADevice::addByteCounts(uint32_t uncompressed, uint32_t compressed)
{
    constexpr uint32_t Max = std::numeric_limits<uint32_t>::max();
    CMutexLocker locker(m_lock);
    // A sum past 32 bits would wrap to a small count and show a false rate.
    const bool restart = m_byteCounts.uncompressed > ByteCountRestart || m_byteCounts.compressed > ByteCountRestart
                         || uncompressed > Max - m_byteCounts.uncompressed
                         || compressed > Max - m_byteCounts.compressed;
    if (restart) {
        m_byteCounts.uncompressed = uncompressed;
        m_byteCounts.compressed = compressed;
    } else {
        m_byteCounts.uncompressed += uncompressed;
        m_byteCounts.compressed += compressed;
    }
}

VARADevice::ByteCounts VARADevice::getByteCounts() const
{
    // One lock for both counters, so the pair comes from the same update.
    CMutexLocker locker(m_lock);
    return m_byteCounts;
}

// Appends to the tree and never clears it, so parsing the same data twice stores its
// configurations twice. The result is false only when an interface or association comes before any
// configuration in this data; data cut short still returns true with the nodes read so far.
// Indexes of interface and association strings go to stringIndexes, the configuration's own does
// not.
bool VARADevice::parseConfigDescriptor(QByteArrayView data, std::vector<uint8_t> &stringIndexes)
{
    // Both start null on each call, so a configuration from an earlier call does not count as the
    // parent of what comes first here.
    VaraConfigurationNode *configuration = nullptr;
    VaraInterfaceNode *currentInterface = nullptr;
    bool outOfOrder = false;

    // A descriptor that does not cover its own header would never move the
    // walk on; one past the data would be read beyond it. Both end it.
    const UsbDescriptorWalk::Result walked =
        walkUsbDescriptors(data, UsbDescriptorWalk::HeaderSize, [&](const UsbDescriptor &found) -> size_t {
            const uint8_t *descriptor = reinterpret_cast<const uint8_t *>(found.bytes.data());
            // Interfaces and associations belong to the configuration before
            // them: without one the data is out of order.
            const auto nestedFits = [&](size_t nodeSize) {
                // Separates the two reasons to stop: a missing configuration makes the whole parse
                // fail, whereas an interface descriptor of 8 bytes merely ends the walk.
                outOfOrder = configuration == nullptr;
                return !outOfOrder && found.length >= nodeSize;
            };
            switch (found.type) {
            case UsbDescriptorWalk::TypeConfiguration: {
                if (found.length < Tree::ConfigurationSize)
                    return UsbDescriptorWalk::Stop;
                // Interfaces after a configuration that is not kept would land
                // on the one before it.
                if (m_configurations.size() >= Tree::MaxConfigurations)
                    return UsbDescriptorWalk::Stop;
                VaraConfigurationNode node;
                std::copy(descriptor, descriptor + Tree::ConfigurationSize, node.bytes.begin());
                // Only logged: the walk is bounded by the data, not by this field, so a partly
                // read configuration still gives its nodes.
                if (node.totalLength() > size_t(found.rest.size()))
                    qCDebug(lcProtocol, "configuration data: wTotalLength %u, %zu bytes there",
                            unsigned(node.totalLength()), size_t(found.rest.size()));
                m_configurations.push_back(std::move(node));
                // Taken after the append, since growth of the vector can move the configurations
                // stored before.
                configuration = &m_configurations.back();
                // Without this, an endpoint ahead of the new configuration's first interface would
                // land on the last interface of the previous one.
                currentInterface = nullptr;
                break;
            }
            case UsbDescriptorWalk::TypeInterface:
                if (!nestedFits(Tree::InterfaceSize))
                    return UsbDescriptorWalk::Stop;
                // Null past the cap: its endpoints must not land on the
                // interface before it.
                currentInterface = appendNode(configuration->interfaces, Tree::MaxInterfaces, descriptor,
                                              &VaraInterfaceNode::interfaceString, stringIndexes);
                break;
            // Past the cap an association is dropped and the walk goes on. currentInterface stays
            // as it is, so endpoints that follow still join the interface before the association.
            case UsbDescriptorWalk::TypeInterfaceAssociation:
                if (!nestedFits(Tree::InterfaceAssociationSize))
                    return UsbDescriptorWalk::Stop;
                (void)appendNode(configuration->associations, Tree::MaxInterfaceAssociations, descriptor,
                                 &VaraInterfaceAssociationNode::functionString, stringIndexes);
                break;
            case UsbDescriptorWalk::TypeEndpoint:
                // An endpoint without an interface, or past the cap, is skipped without ending the
                // walk.
                if (currentInterface && currentInterface->endpoints.size() < Tree::MaxEndpoints) {
                    VaraEndpointNode node;
                    // A 5-byte descriptor is kept with size 5, and one of 12 bytes is cut to 9.
                    // The accessors check size before they read a byte.
                    node.size = uint8_t(std::min<size_t>(found.length, Tree::EndpointMaxSize));
                    std::copy(descriptor, descriptor + node.size, node.bytes.begin());
                    currentInterface->endpoints.push_back(node);
                }
                break;
            // Other descriptor types, such as class-specific ones, are stepped over by their
            // length.
            default:
                break;
            }
            return found.length;
        });
    // The flag can be set only while no configuration was read, so a false result means that this
    // call added nothing to the tree or to stringIndexes.
    if (outOfOrder)
        return false;
    if (walked.end == UsbDescriptorWalk::End::BadLength)
        qCDebug(lcProtocol, "configuration data: descriptor of %u bytes at %zu of %zu ends the walk",
                unsigned(walked.length), walked.offset, size_t(data.size()));
    return true;
}

// configuration is the position in order of arrival, not bConfigurationValue. The pointer can go
// stale when a later parse adds configurations.
const VaraConfigurationNode *VARADevice::configurationAt(int configuration) const
{
    if (configuration < 0 || size_t(configuration) >= m_configurations.size())
        return nullptr;
    return &m_configurations[size_t(configuration)];
}

// Searches by the numbers in the descriptor rather than by position, because alternate settings of
// one interface are separate nodes. If two nodes match, the first one wins.
const VaraInterfaceNode *VARADevice::findInterface(int interfaceNumber, int configuration, int alternateSetting) const
{
    const VaraConfigurationNode *node = configurationAt(configuration);
    if (!node)
        return nullptr;
    for (const VaraInterfaceNode &candidate : node->interfaces) {
        if (candidate.number() == interfaceNumber && candidate.alternateSetting() == alternateSetting)
            return &candidate;
    }
    return nullptr;
}

const VaraInterfaceAssociationNode *VARADevice::associationAt(int association, int configuration) const
{
    const VaraConfigurationNode *node = configurationAt(configuration);
    if (!node || association < 0 || size_t(association) >= node->associations.size())
        return nullptr;
    return &node->associations[size_t(association)];
}

// The count the device claims in bNumInterfaces, not the number of nodes stored: alternate
// settings add nodes but not to this count, and truncated data can leave fewer nodes.
int VARADevice::getNumInterfaces(int configuration) const
{
    const VaraConfigurationNode *node = configurationAt(configuration);
    return node ? node->numInterfaces() : 0;
}

// 0 can mean either a missing interface or one that reports class 0; the subclass and protocol
// getters work the same way.
uint8_t VARADevice::getInterfaceClass(int interfaceNumber, int configuration, int alternateSetting) const
{
    const VaraInterfaceNode *node = findInterface(interfaceNumber, configuration, alternateSetting);
    return node ? node->interfaceClass() : 0;
}

uint8_t VARADevice::getInterfaceSubClass(int interfaceNumber, int configuration, int alternateSetting) const
{
    const VaraInterfaceNode *node = findInterface(interfaceNumber, configuration, alternateSetting);
    return node ? node->interfaceSubClass() : 0;
}

uint8_t VARADevice::getInterfaceProtocol(int interfaceNumber, int configuration, int alternateSetting) const
{
    const VaraInterfaceNode *node = findInterface(interfaceNumber, configuration, alternateSetting);
    return node ? node->interfaceProtocol() : 0;
}

int VARADevice::findPrinterInterface() const
{
    const int count = getNumInterfaces(0);
    for (int number = 0; number < count; ++number) {
        // A number with no node gives class 0 and is passed over, so gaps do no harm. Only
        // alternate setting 0 of the first configuration counts.
        if (getInterfaceClass(number, 0, 0) == ClassPrinter)
            return number;
    }
    return -1;
}

int VARADevice::getIadInterfaceCount(int association, int configuration) const
{
    const VaraInterfaceAssociationNode *node = associationAt(association, configuration);
    return node ? node->interfaceCount() : 0;
}

int VARADevice::getIadFirstInterface(int association, int configuration) const
{
    const VaraInterfaceAssociationNode *node = associationAt(association, configuration);
    // -1 stands for none because 0 is a valid interface number. Unlike getIadInterfaceCount, this
    // also needs the device descriptor to announce associations.
    return node && isIadDevice() ? node->firstInterface() : -1;
}

bool VARADevice::isIadDevice() const
{
    return m_descriptor && m_descriptor->bDeviceClass == ClassMiscellaneous
           && m_descriptor->bDeviceSubClass == SubClassCommon
           && m_descriptor->bDeviceProtocol == ProtocolInterfaceAssociation;
}

// True for a device with one configuration and at least two interfaces whose class is 0 or which
// announces associations. With class 0, two interfaces qualify and one does not; class 9 never
// does. Before the configuration is parsed the interface count is 0, so the answer is false.
bool VARADevice::isComposite() const
{
    if (!m_descriptor)
        return false;
    const bool quirk = m_descriptor->idVendor == CompositeQuirkVendor && m_descriptor->idProduct == CompositeQuirkProduct;
    if (m_descriptor->bNumConfigurations != 1 && !quirk)
        return false;
    if (getNumInterfaces(0) < 2)
        return false;
    return m_descriptor->bDeviceClass == 0 || isIadDevice();
}

bool VARADevice::hasInterfaceAssociation() const
{
    // The device descriptor alone decides here, even with no association stored; the exception and
    // the count below apply only to devices that do not announce associations.
    if (isIadDevice())
        return true;
    if (getVendorId() == AssociationQuirkVendor && getProductId() == AssociationQuirkProduct)
        return false;
    return getIadInterfaceCount(0, 0) >= 2;
}

uint8_t VARADevice::getFirstInterfaceInfo(int field) const
{
    // Runs from the last configuration to the first and uses the first one found with an
    // interface. If the second of two configurations is empty, the answer comes from the first.
    for (auto it = m_configurations.rbegin(); it != m_configurations.rend(); ++it) {
        if (it->interfaces.empty())
            continue;
        const VaraInterfaceNode &first = it->interfaces.front();
        switch (field) {
        case 0:
            return first.interfaceClass();
        case 1:
            return first.interfaceSubClass();
        case 2:
            return first.interfaceProtocol();
        default:
            return 0;
        }
    }
    return 0;
}

// Chooses between the device's own value and that of its first interface. A device with class 0
// and a single printer interface reports 7, while a composite one keeps 0. Each field is judged by
// itself: class 0xFF with subclass 0 keeps its class but takes the subclass from the interface.
uint8_t VARADevice::effectiveValue(uint8_t descriptorValue, int field) const
{
    // Here the descriptor's values merely announce associations, so they are not reported: several
    // interfaces give 0, a single one gives its own value.
    if (isIadDevice())
        return getNumInterfaces(0) > 1 ? 0 : getFirstInterfaceInfo(field);
    if (descriptorValue != 0 || isComposite())
        return descriptorValue;
    return getFirstInterfaceInfo(field);
}

uint8_t VARADevice::getDeviceClass() const
{
    // A missing descriptor counts as 0, so the value then comes from the parsed interfaces, if
    // there are any.
    return effectiveValue(m_descriptor ? m_descriptor->bDeviceClass : 0, 0);
}

uint8_t VARADevice::getDeviceSubClass() const
{
    return effectiveValue(m_descriptor ? m_descriptor->bDeviceSubClass : 0, 1);
}

uint8_t VARADevice::getDeviceProtocol() const
{
    return effectiveValue(m_descriptor ? m_descriptor->bDeviceProtocol : 0, 2);
}

// Looks through every configuration and alternate setting, not just the defaults, since
// isochronous endpoints usually appear only in alternate settings above 0.
bool VARADevice::hasIsochronousEndpoint() const
{
    for (const VaraConfigurationNode &configuration : m_configurations) {
        for (const VaraInterfaceNode &node : configuration.interfaces) {
            for (const VaraEndpointNode &endpoint : node.endpoints) {
                if (endpoint.isIsochronous())
                    return true;
            }
        }
    }
    return false;
}
