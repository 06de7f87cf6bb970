#pragma once

// The configuration tree of a listed device: per configuration its
// interface associations and interfaces, per interface its endpoints. Each
// node keeps the leading bytes of its USB descriptor as the device sent them
// (multi-byte fields little-endian, as on USB); VARADevice builds the tree.

#include <core/util/bytes.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace VaraConfigurationTree {

// Configuration descriptor.
inline constexpr size_t ConfigOffTotalLengthLe = 2;      // u16 little-endian
inline constexpr size_t ConfigOffNumInterfaces = 4;      // u8
inline constexpr size_t ConfigOffConfigurationValue = 5; // u8
inline constexpr size_t ConfigOffConfiguration = 6;      // u8 string index
inline constexpr size_t ConfigurationSize = 9;

// Interface association descriptor.
inline constexpr size_t IadOffFirstInterface = 2;   // u8
inline constexpr size_t IadOffInterfaceCount = 3;   // u8
inline constexpr size_t IadOffFunctionClass = 4;    // u8
inline constexpr size_t IadOffFunctionSubClass = 5; // u8
inline constexpr size_t IadOffFunctionProtocol = 6; // u8
inline constexpr size_t IadOffFunction = 7;         // u8 string index
inline constexpr size_t InterfaceAssociationSize = 8;

// Interface descriptor.
inline constexpr size_t InterfaceOffNumber = 2;           // u8
inline constexpr size_t InterfaceOffAlternateSetting = 3; // u8
inline constexpr size_t InterfaceOffNumEndpoints = 4;     // u8
inline constexpr size_t InterfaceOffClass = 5;            // u8
inline constexpr size_t InterfaceOffSubClass = 6;         // u8
inline constexpr size_t InterfaceOffProtocol = 7;         // u8
inline constexpr size_t InterfaceOffInterface = 8;        // u8 string index
inline constexpr size_t InterfaceSize = 9;

// Endpoint descriptor: 7 bytes, 9 for audio endpoints.
inline constexpr size_t EndpointOffAddress = 2;         // u8
inline constexpr size_t EndpointOffAttributes = 3;      // u8, transfer type in bits 0-1
inline constexpr size_t EndpointOffMaxPacketSizeLe = 4; // u16 little-endian
inline constexpr size_t EndpointOffInterval = 6;        // u8
inline constexpr size_t EndpointSize = 7;
inline constexpr size_t EndpointMaxSize = 9;
inline constexpr uint8_t TransferTypeMask = 0x03;
inline constexpr uint8_t TransferTypeIsochronous = 0x01;

// Caps on what one device keeps, whatever the data claim: a byte-wide
// bNumConfigurations, interface numbers times a few alternate settings, and
// the 30 endpoints a USB interface can have.
inline constexpr size_t MaxConfigurations = 255;
inline constexpr size_t MaxInterfaces = 256;
inline constexpr size_t MaxInterfaceAssociations = 128;
inline constexpr size_t MaxEndpoints = 32;

static_assert(ConfigOffConfiguration + 3 == ConfigurationSize, "configuration descriptor is 9 bytes");
static_assert(IadOffFunction + 1 == InterfaceAssociationSize, "association descriptor is 8 bytes");
static_assert(InterfaceOffInterface + 1 == InterfaceSize, "interface descriptor is 9 bytes");

} // namespace VaraConfigurationTree

struct VaraEndpointNode {
    // The first `size` bytes of the descriptor, the rest zero.
    std::array<uint8_t, VaraConfigurationTree::EndpointMaxSize> bytes{};
    // min(bLength, 9).
    uint8_t size = 0;

    // 0 when the descriptor was too short to carry it.
    uint8_t attributes() const
    {
        return size > VaraConfigurationTree::EndpointOffAttributes ? bytes[VaraConfigurationTree::EndpointOffAttributes] : 0;
    }
    bool isIsochronous() const
    {
        return size > VaraConfigurationTree::EndpointOffAttributes
               && (attributes() & VaraConfigurationTree::TransferTypeMask) == VaraConfigurationTree::TransferTypeIsochronous;
    }
};

struct VaraInterfaceNode {
    std::array<uint8_t, VaraConfigurationTree::InterfaceSize> bytes{};
    std::vector<VaraEndpointNode> endpoints;

    uint8_t number() const { return bytes[VaraConfigurationTree::InterfaceOffNumber]; }
    uint8_t alternateSetting() const { return bytes[VaraConfigurationTree::InterfaceOffAlternateSetting]; }
    uint8_t interfaceClass() const { return bytes[VaraConfigurationTree::InterfaceOffClass]; }
    uint8_t interfaceSubClass() const { return bytes[VaraConfigurationTree::InterfaceOffSubClass]; }
    uint8_t interfaceProtocol() const { return bytes[VaraConfigurationTree::InterfaceOffProtocol]; }
    uint8_t interfaceString() const { return bytes[VaraConfigurationTree::InterfaceOffInterface]; }
};

struct VaraInterfaceAssociationNode {
    std::array<uint8_t, VaraConfigurationTree::InterfaceAssociationSize> bytes{};

    uint8_t firstInterface() const { return bytes[VaraConfigurationTree::IadOffFirstInterface]; }
    uint8_t interfaceCount() const { return bytes[VaraConfigurationTree::IadOffInterfaceCount]; }
    uint8_t functionString() const { return bytes[VaraConfigurationTree::IadOffFunction]; }
};

struct VaraConfigurationNode {
    std::array<uint8_t, VaraConfigurationTree::ConfigurationSize> bytes{};
    std::vector<VaraInterfaceAssociationNode> associations;
    std::vector<VaraInterfaceNode> interfaces;

    uint16_t totalLength() const
    {
        return getU16Le(bytes.data(), VaraConfigurationTree::ConfigOffTotalLengthLe);
    }
    uint8_t numInterfaces() const { return bytes[VaraConfigurationTree::ConfigOffNumInterfaces]; }
    uint8_t configurationString() const { return bytes[VaraConfigurationTree::ConfigOffConfiguration]; }
};
