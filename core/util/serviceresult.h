#pragma once

// The one result-code space of all programs: 0 success, 20-32 and 40-50 for
// the service, the driver link and the connections, 200 plus a device-server
// error code. The command-line tool exits with these codes.

#include <QString>

#include <cstdint>

enum ServiceResult : uint32_t {
    ResultSuccess = 0,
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

// The user's message for a result code (translated where the texts are).
QString serviceResultText(uint32_t code);
