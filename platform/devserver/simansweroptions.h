#pragma once

// How a simulated device server sends its answers: the shapes a real server
// may choose (compression, Pending first, isochronous answers in parts) and
// the faults that tests inject. Set globally or for one connection.
//
//   SimAnswerOptions faults;
//   faults.writeMode = SimAnswerOptions::WriteMode::ByteByByte;
//   server.setAnswerOptions(faults);

#include <cstdint>

struct SimAnswerOptions
{
    enum class WriteMode { Whole, ByteByByte, Chunks };
    enum class Close { None, Fin, Rst };
    enum class ClosePoint { OnAccept, BeforeAnswer, MidAnswer, AfterAnswer };

    // Answers with a payload go out with status Compressed (isochronous ones
    // excepted: their packet descriptors must stay readable in parts).
    bool compress = false;
    // A Pending response (status 1, no payload) goes before the answer.
    bool pendingFirst = false;
    // An isochronous IN answer is sent as this many parts: Intermediate
    // Responses, then the final response with the last packets.
    int isoParts = 1;

    // The faults below apply only to answers of this command (0 = every
    // command); writeMode and coalescing apply to every write, and
    // stallTlsHandshake and ClosePoint::OnAccept to every new connection.
    uint32_t matchCommand = 0;
    // Waited before the answer (after the Pending response, when one goes out).
    int delayMs = 0;
    WriteMode writeMode = WriteMode::Whole;
    int chunkSize = 3; // bytes per write with WriteMode::Chunks
    // Up to this many answers are gathered into one write while more
    // requests arrive within coalesceWindowMs; 0 or 1 writes each at once.
    int coalesceCount = 0;
    int coalesceWindowMs = 30;
    // A TLS connection is accepted but the server never speaks TLS on it.
    bool stallTlsHandshake = false;
    // The answer carries another (non-zero) handle than the request's.
    bool wrongHandle = false;
    // The header announces this many payload bytes more than follow.
    uint32_t oversizeBy = 0;
    // 24 bytes that are no response header go out instead of the answer.
    bool garbageHeader = false;
    // When not 0, the answer carries this status and error and no payload.
    uint32_t failStatus = 0;
    int32_t failError = 0;
    // The connection ends at closePoint: Fin closes it, Rst resets it.
    Close close = Close::None;
    ClosePoint closePoint = ClosePoint::BeforeAnswer;
};
