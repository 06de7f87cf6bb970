#pragma once

// The control channel between the command line and the running copy of a
// service: an AF_UNIX stream socket, one request line, one reply line.
//
//   request              reply
//   "terminate"          "ok", then the socket stays open until the copy ended
//   "pause", "resume"    "ok"
//   "command <n>"        "ok" once processCommand(n) returned
//   "status"             "running <pid>"
//   anything else        "error <text>"
//
// A peer that is not root is closed without a reply.

#include <QByteArray>
#include <QString>

namespace ServiceControl {

inline constexpr char Terminate[] = "terminate";
inline constexpr char Pause[] = "pause";
inline constexpr char Resume[] = "resume";
inline constexpr char Command[] = "command";
inline constexpr char Status[] = "status";
inline constexpr char ReplyOk[] = "ok";
inline constexpr char ReplyRunning[] = "running";
inline constexpr char ReplyError[] = "error";

// Longest request or reply line, newline included.
inline constexpr int MaxLineLength = 64;

enum class Result {
    Ok = 0,
    NotRunning,  // no socket, or nobody listens on it
    Refused,     // no access to the socket, or closed without a reply
    Failed,      // an error reply, a time-out or a system error
};

// Sends one request and reads the reply line (without its newline); for
// "terminate" also waits until the running copy has ended.
[[nodiscard]] Result request(const QString &socketPath, const QByteArray &line, QByteArray *reply = nullptr,
                             QString *error = nullptr);

} // namespace ServiceControl
