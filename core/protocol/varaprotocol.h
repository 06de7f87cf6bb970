#pragma once

// Codes and sizes of the device-server protocol: command codes and the
// header sizes. Everything on this wire is big-endian unless a codec says
// otherwise. The reply status and its error numbers are in
// <core/util/varastatus.h>: the driver's completion records carry them too.

#include <core/util/varastatus.h>

#include <cstddef>
#include <cstdint>

// Request code; a response carries it with VaraResponseBit added.
enum VaraCommand : uint32_t {
    CmdGetVersion = 1,
    CmdGetDeviceDescriptorList = 2,
    CmdClaimDeviceObsolete = 3,
    CmdReleaseDevice = 6,
    CmdTestClaimDevice = 7,
    CmdSubmitUrb = 8,
    CmdUnlinkUrb = 9,
    CmdReturnUrb = 10,
    CmdAbortPipe = 11,
    CmdResetPipe = 12,
    // Unnamed, forwarded unchanged for the driver's request kind 5.
    CmdDriverKind5 = 13,
    CmdHeartbeat = 16,
    CmdDeviceRemoved = 17,
    CmdGetPortId = 18,
    CmdOwnerOusted = 19,
    CmdClaimDevice = 20,
    CmdSetConfiguration = 21,
    CmdGetPortTags = 22,
    CmdGetPortMask = 23,
    CmdGetHostName = 24,
    CmdClaimDevice2 = 25,
    CmdTestClaimDevice2 = 26,
    CmdGetVersionEx = 27,
    // Sent by the server only, as a partial answer to a request that stays
    // outstanding.
    CmdIntermediateResponse = 28,
    CmdGetDeviceDescriptorList2 = 29,
    // Unnamed, forwarded unchanged for the driver's request kind 12.
    CmdDriverKind12 = 30,
    CmdGetVersionEx2 = 31,
};

inline constexpr uint32_t VaraFirstCommand = 1;
inline constexpr uint32_t VaraLastCommand = 31;
inline constexpr uint32_t VaraResponseBit = 0x1000;
inline constexpr uint8_t VaraProtocolVersion = 1;

// Request and unsolicited header; response header.
inline constexpr size_t VaraHeaderSize = 16;
inline constexpr size_t VaraResponseHeaderSize = 24;
