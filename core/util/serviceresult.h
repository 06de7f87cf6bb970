#pragma once

// The one result-code space of all programs: 0 success, 1 for a setting the
// service did not store, 20-32 and 40-50 for the service, the driver link and
// the connections, 200 plus a device-server error code. The command-line tool
// exits with these codes.
//
// The underlying type is fixed: a code read from a peer that names no value
// below (a newer service's, a server's 200 + n) is kept as it came. Only the
// codecs turn wire fields into results and back.

#include <QString>

#include <cstdint>

enum [[nodiscard]] ServiceResult : uint32_t {
    ResultSuccess = 0,
    // The service's answer to a setting it did not store.
    ResultSettingNotStored = 1,
    ResultActivationFailed = 20,
    ResultDeactivationFailed = 21,
    ResultDeactivationFailed2 = 22,
    ResultAlreadyActivated = 23,
    ResultNotActivated = 24,
    ResultDeviceInUse = 25,
    ResultDeviceNotFound = 26,
    ResultUnknownError = 27,
    ResultSidMismatch = 28,
    ResultVidPidNotFound = 29,
    ResultIsochronousNotSupported = 30,
    ResultDriverError = 31,
    ResultVirtualPortLimit = 32,
    ResultNoConnection = 40,
    ResultNoTlsConnection = 41,
    ResultNoServiceConnection = 42,
    ResultDnsFailed = 43,
    ResultMissingRights = 44,
    ResultInvalidParameter = 45,
    ResultInsufficientResources = 46,
    ResultNotSupported = 47,
    ResultNoAnswer = 48,
    ResultServiceNoReply = 49,
    ResultRetrieveSidFailed = 50,
    ResultProtocolErrorBase = 200,
};

// A device-server error code as a result: 200 + error.
constexpr ServiceResult protocolErrorResult(uint32_t error)
{
    return ServiceResult(ResultProtocolErrorBase + error);
}

// The user's message for a result code (translated where the texts are).
QString serviceResultText(ServiceResult code);
