#pragma once

// Codes and sizes of the device-server protocol: command codes, reply
// status, the error numbers that come with status System Error and Internal
// Error, and the header sizes. Everything on this wire is big-endian unless
// a codec says otherwise. The log texts of status and errors are
// statusName and errorName in <core/util/protocollog.h>.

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

// Reply status, response bytes 16-19.
enum VaraStatus : uint32_t {
    VaraStatusOk = 0,
    // Still in progress: no payload, the request stays outstanding.
    VaraStatusPending = 1,
    VaraStatusAbortPipe = 2,
    // The error field holds a VaraSystemError.
    VaraStatusSystemError = 3,
    VaraStatusDeviceRemoved = 4,
    // The error field holds a VaraInternalError.
    VaraStatusInternalError = 5,
    // The payload is compressed; the client sets the status to 0 once decoded.
    VaraStatusCompressed = 6,
};

// Error numbers with VaraStatusSystemError: the server passes its system's
// errno values on. Other values have no name.
enum VaraSystemError : int32_t {
    VaraSysOperationNotPermitted = 1,
    VaraSysNoSuchFile = 2,
    // Not named in the log; with Get Version it asks for Get Version Ex.
    VaraSysUseVersionEx = 3,
    VaraSysIoError = 5,
    VaraSysDeviceBusy = 16,
    // Also what the client writes into a request that failed locally or was
    // cancelled.
    VaraSysNoSuchDevice = 19,
    VaraSysInvalidArgument = 22,
    VaraSysBrokenPipe = 32,
    // The bridge's answer to a driver request that could not be sent.
    VaraSysProtocolError = 71,
};

// Error numbers with VaraStatusInternalError, the server's own codes; 10, 11
// and values above 12 have no name.
enum VaraInternalError : int32_t {
    VaraInternalGeneric = 1,
    VaraInternalInternalError = 2,
    VaraInternalNotSupported = 3,
    VaraInternalUnrecoverable = 4,
    VaraInternalNoSuchDevice = 5,
    VaraInternalDeviceBusy = 6,
    VaraInternalDeviceClosed = 7,
    VaraInternalCannotSubmitUrb = 8,
    VaraInternalUrbFailed = 9,
    VaraInternalNotAllowed = 12,
};
