#pragma once

// The status of a device-server reply (response bytes 16-19) and the error
// numbers that come with status System Error and Internal Error, with their
// log texts. The kernel driver's completion records carry the same pair, so
// the code space sits below both the protocol and the driver records.

#include <cstdint>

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

// Texts of a reply's status and error for the protocol log.
const char *statusName(int status);
const char *errorName(int status, int error);
