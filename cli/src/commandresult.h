#pragma once

// What a step of ryxm gives back: the result code for the exit status and
// the message that main prints for it, so that no text outlives its step.
//
//   const CommandResult fetched = fetchDeviceList(session, options);
//   if (fetched.result != ResultSuccess) return fetched;

#include <core/util/serviceresult.h>

#include <QString>

struct [[nodiscard]] CommandResult
{
    ServiceResult result = ResultSuccess;
    // The user's message for a failure; empty for a success.
    QString text;

    // The result with its own text.
    static CommandResult failure(ServiceResult result) { return {result, serviceResultText(result)}; }
    bool succeeded() const { return result == ResultSuccess; }
};
