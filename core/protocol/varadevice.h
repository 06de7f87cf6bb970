#pragma once

// One USB device as a device server lists it: key, descriptors, configuration
// tree, strings, Test Claim results with the owner, port and byte counters.
// The getters derive the effective class a program shows and activates by.
//
//   VARADevice *device = list.append(std::make_unique<VARADevice>(busno, addr));
//   device->setDeviceDescriptor(entry.descriptor);
//   if (!device->parseConfigDescriptor(data, strings)) ...out of order...
//
// Threads: the key, speed, flags, descriptor, configuration tree, strings,
// port number and language id are written by the session's receive thread
// while it builds the list and read by others once the session's device-list
// event has been set; they have no lock. The Test Claim flags and the claim
// error are atomic. The owner and the byte counters (raised by the receive
// thread while a statistics query reads them) are guarded by the device's
// own lock, which is taken after the list's lock, never before.

#include <core/protocol/varaconfigurationtree.h>
#include <core/protocol/varadevicedescriptorcodec.h>
#include <core/records/varaaddress.h>
#include <core/util/cmutex.h>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

class VARADeviceList;

class VARADevice
{
public:
    // String descriptor indexes kept: 0 to 127.
    static constexpr int StringCount = 128;
    // A string descriptor's bLength is one byte: at most 126 UTF-16 units.
    static constexpr size_t MaxStringUnits = 126;
    // 32 bytes with the NUL.
    static constexpr size_t OwnerUserNameLimit = 31;
    // A counter above this restarts both, so a rate never sees a wrap.
    static constexpr uint32_t ByteCountRestart = 0xFFFE0000;

    struct ByteCounts {
        uint32_t uncompressed = 0;
        uint32_t compressed = 0;
    };

    // In use starts as 1: a device counts as taken until a Test Claim reply
    // says otherwise.
    explicit VARADevice(uint8_t busno = 0, uint8_t addr = 0);

    VARADevice(const VARADevice &) = delete;
    VARADevice &operator=(const VARADevice &) = delete;

    // The list that holds (and owns) the device, or null.
    VARADeviceList *list() const { return m_list; }

    uint8_t addr() const { return m_addr; }
    uint8_t busno() const { return m_busno; }

    // 1 low, 2 full, 3 high, 5 super speed.
    uint8_t speed() const { return m_speed; }
    void setSpeed(uint8_t speed) { m_speed = speed; }
    // Speed class of a 20-byte list entry, which carries none: from bcdUSB,
    // high speed only with a control endpoint of 64 bytes.
    static uint8_t speedFromDescriptor(const UsbDeviceDescriptor &descriptor);

    // VaraDeviceListCodec::FlagKeyRejected and the server's other bits.
    uint8_t flags() const { return m_flags; }
    void setFlags(uint8_t flags) { m_flags = flags; }

    // The descriptor as a device list carries it (16-bit fields big-endian).
    // ResultSuccess, or ResultInvalidParameter for fewer than 18 bytes (nothing stored).
    [[nodiscard]] ServiceResult setDeviceDescriptor(QByteArrayView bytes);
    // The same, already decoded (VaraDeviceListCodec).
    void setDeviceDescriptor(const UsbDeviceDescriptor &descriptor);
    // Null until a descriptor or an id has been set.
    const UsbDeviceDescriptor *deviceDescriptor() const { return m_descriptor ? &*m_descriptor : nullptr; }
    // Create an all-zero descriptor first when there is none.
    void setVendorId(uint16_t vendorId);
    void setProductId(uint16_t productId);
    // 0 without descriptor.
    uint16_t getVendorId() const;
    uint16_t getProductId() const;
    uint16_t getBcdUSB() const;
    bool isHub() const;

    // Index 0 to 127; others are ignored. At most MaxStringUnits are kept; an
    // empty text is stored as arrived (empty, not null).
    void setStringDescriptor(int index, QStringView text);
    // Null for an index outside 0 to 127 or a string that never arrived.
    QString getStringDescriptor(int index) const;

    // The first language of string descriptor 0; wIndex of string requests.
    uint16_t languageId() const { return m_languageId; }
    void setLanguageId(uint16_t languageId) { m_languageId = languageId; }

    // n x 1000 + x for a device behind a hub on port n.
    uint32_t portNumber() const { return m_portNumber; }
    void setPortNumber(uint32_t portNumber) { m_portNumber = portNumber; }

    // Test Claim results, u32 flags 0 or 1.
    uint32_t inUse() const { return m_inUse.load(); }
    void setInUse(uint32_t inUse) { m_inUse.store(inUse); }
    uint32_t encrypted() const { return m_encrypted.load(); }
    void setEncrypted(uint32_t encrypted) { m_encrypted.store(encrypted); }
    uint32_t compressed() const { return m_compressed.load(); }
    void setCompressed(uint32_t compressed) { m_compressed.store(compressed); }
    uint32_t deviceAssignmentIncorrect() const { return m_deviceAssignmentIncorrect.load(); }
    void setDeviceAssignmentIncorrect(uint32_t incorrect) { m_deviceAssignmentIncorrect.store(incorrect); }
    // The server's error of the last Test Claim reply.
    int32_t claimError() const { return m_claimError.load(); }
    void setClaimError(int32_t claimError) { m_claimError.store(claimError); }

    // The client that holds the device; the zero record for none.
    VARA_ADDRESS ownerAddress() const;
    void setOwnerAddress(const VARA_ADDRESS &address);
    // address: 4 bytes in network order; family IPv4, port 0.
    void setOwnerIPv4(const uint8_t *address);
    // address: 16 bytes; family IPv6, port 0.
    void setOwnerIPv6(const uint8_t *address);
    // Up to the first NUL; at most OwnerUserNameLimit bytes.
    QByteArray ownerUserName() const;
    // Clears the name, then keeps at most OwnerUserNameLimit bytes of text.
    void setOwnerUserName(QByteArrayView text);

    // Adds both; when either counter is above ByteCountRestart, or a sum
    // would not fit in 32 bits, both restart from the given amounts.
    void addByteCounts(uint32_t uncompressed, uint32_t compressed);
    ByteCounts getByteCounts() const;

    // In the order the descriptors were parsed.
    const std::vector<VaraConfigurationNode> &configurations() const { return m_configurations; }

    // Adds the configuration tree of one configuration reply. Walks the
    // descriptors by bLength; a descriptor shorter than 2 bytes, shorter
    // than its node or running past the data ends the walk, and the node
    // counts are capped (VaraConfigurationTree::Max...). stringIndexes gets
    // every non-zero iInterface and iFunction met, in walk order, for the
    // caller to request. False when an interface or association came before
    // any configuration of this data; nothing has been added then.
    [[nodiscard]] bool parseConfigDescriptor(QByteArrayView data, std::vector<uint8_t> &stringIndexes);

    // Configuration m is the m-th node of configurations(), from 0.
    // bNumInterfaces; 0 without configuration m.
    int getNumInterfaces(int configuration) const;
    // Byte 5, 6 or 7 of the interface with that number and alternate setting
    // in configuration m; 0 when absent.
    uint8_t getInterfaceClass(int interfaceNumber, int configuration, int alternateSetting) const;
    uint8_t getInterfaceSubClass(int interfaceNumber, int configuration, int alternateSetting) const;
    uint8_t getInterfaceProtocol(int interfaceNumber, int configuration, int alternateSetting) const;
    // First interface number of configuration 0 whose class (alternate
    // setting 0) is 7; -1 when none.
    int findPrinterInterface() const;
    // bInterfaceCount of association n in configuration m; 0 when absent.
    int getIadInterfaceCount(int association, int configuration) const;
    // bFirstInterface of association n in configuration m for an
    // interface-association device; -1 otherwise or when absent.
    int getIadFirstInterface(int association, int configuration) const;
    // bDeviceClass 0xEF, bDeviceSubClass 2, bDeviceProtocol 1.
    bool isIadDevice() const;
    // One configuration with at least 2 interfaces whose device class leaves
    // the function to them (0, or interface-association device).
    bool isComposite() const;
    bool hasInterfaceAssociation() const;
    // field 0 class, 1 subclass, 2 protocol of the first interface of the
    // last configuration that has interfaces; 0 when none.
    uint8_t getFirstInterfaceInfo(int field) const;
    // The effective values: the descriptor's, unless it leaves them to a
    // single function's interface.
    uint8_t getDeviceClass() const;
    uint8_t getDeviceSubClass() const;
    uint8_t getDeviceProtocol() const;
    // Any endpoint of any interface of any configuration.
    bool hasIsochronousEndpoint() const;

private:
    friend class VARADeviceList;

    const VaraConfigurationNode *configurationAt(int configuration) const;
    const VaraInterfaceNode *findInterface(int interfaceNumber, int configuration, int alternateSetting) const;
    const VaraInterfaceAssociationNode *associationAt(int association, int configuration) const;
    uint8_t effectiveValue(uint8_t descriptorValue, int field) const;
    UsbDeviceDescriptor &descriptorForWrite();

    // Written only under the list's lock.
    VARADeviceList *m_list = nullptr;

    // Guards m_byteCounts, m_ownerAddress and m_ownerUserName.
    mutable CMutex m_lock;
    ByteCounts m_byteCounts;
    VARA_ADDRESS m_ownerAddress;
    std::array<char, OwnerUserNameLimit + 1> m_ownerUserName{};

    uint8_t m_addr = 0;
    uint8_t m_busno = 0;
    uint8_t m_speed = 0;
    uint8_t m_flags = 0;
    std::optional<UsbDeviceDescriptor> m_descriptor;

    std::atomic<uint32_t> m_inUse{1};
    std::atomic<uint32_t> m_encrypted{0};
    std::atomic<uint32_t> m_compressed{0};
    std::atomic<uint32_t> m_deviceAssignmentIncorrect{0};
    std::atomic<int32_t> m_claimError{0};

    std::vector<VaraConfigurationNode> m_configurations;
    std::array<QString, StringCount> m_strings;
    uint32_t m_portNumber = 0;
    uint16_t m_languageId = 0;
};
