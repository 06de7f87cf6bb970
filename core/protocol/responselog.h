#pragma once

// The protocol log's readable dump of a device-server request that got its
// answer: address line, title, handle and a body chosen by the command.
// The connection calls it for every answered request; nothing when logging is off.
//
//   request->state = VaraRequestAnswered;
//   logResponse(request);

struct VARARequest;

// At level 0 the routine requests (versions, lists, URBs, test claims) that
// succeeded are left out. Every length in the reply is held to the bytes
// present, so a malformed answer is dumped as far as it goes.
void logResponse(const VARARequest *request);
