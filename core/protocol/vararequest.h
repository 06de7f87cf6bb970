#pragma once

// One request in flight to a device server: its header and payload, the
// kernel driver's request it forwards (if any) and the reply buffer that the
// answer is written into. The pending list of its connection owns it while
// it waits.
//
//   VARARequest request(VaraOriginSession, VARARequestHeader::build(CmdGetPortMask, 0, {}));
//   request.replyBuffer = VaraSetUrb::internalReplyBuffer();

#include <core/protocol/vararequestheader.h>

#include <QByteArray>

#include <cstdint>

enum VaraRequestState : uint32_t {
    VaraRequestCreated = 0,
    VaraRequestSent = 1,
    // Also for a request answered with an error or failed while its payload
    // was read.
    VaraRequestAnswered = 2,
    VaraRequestSendFailed = 3,
};

enum VaraRequestOrigin : uint32_t {
    VaraOriginSession = 1,
    VaraOriginDriver = 2,
};

struct VARARequest {
    VARARequest() = default;
    VARARequest(uint32_t requestOrigin, const VARARequestHeader &requestHeader)
        : handle(requestHeader.handle()), header(requestHeader), origin(requestOrigin)
    {
    }

    // The header's handle in host order.
    uint32_t handle = 0;
    // A VaraRequestState.
    uint32_t state = VaraRequestCreated;
    VARARequestHeader header;
    // The driver's _VARA_GET_URB record of a forwarded request; empty for a
    // session-internal one.
    QByteArray driverRequest;
    // A VARA_SET_URB record (layout: VaraSetUrb), host byte order.
    QByteArray replyBuffer;
    // A VaraRequestOrigin.
    uint32_t origin = VaraOriginSession;
};
