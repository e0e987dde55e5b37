// Auth packets and the pre-built health-check headers.
//
// Before its security handshake ends a connection carries auth packets
// (two 0xFFFFFFFF words, the message length, one RPC_AuthMessage; layout in
// rpc/schema/frame_format.h). The reader also copes with what a server may
// send instead: health checks, which it skips; a connection-failure status,
// which it stores on the connection; and an HTTP answer from something that
// is no RPC server.
//
// Health checks are frames with a header and no payload, sent often by both
// ends, so their headers are encoded once at start-up: the client table
// holds RPC_Request {type t, id 0}, the server table RPC_Response {type t,
// id 0, server_id} for every request type t.
#pragma once

#include <cstdint>

#include "base/protoraw/protoraw.h"
#include "net/rpc/rpc.pb.h"
#include "platform/error.h"
#include "rpc/rpc/conn.h"

namespace zb::rpc {

// Writes one auth packet straight on the socket, under the connection's
// mutex.
platform::Error WriteAuth(conn* c, const RPC_AuthMessage& m);
// Reads auth packets until one holds the message (or something else
// arrives that ends the handshake).
platform::Error ReadAuth(conn* c, RPC_AuthMessage* m);

// Queues the health-check frame of request type `t` and waits for nothing;
// on no connection it only reports "not connected". A type without a
// header ends the process.
void sendHealthCheck(conn* c, int32_t t);

// Fills both tables; start-up, after the server id is drawn.
void initHealthCheckHeaders();
// The pre-encoded header of type `t` for the server or client side, or none.
const protoraw::Message* healthCheckHeader(bool server, int32_t t);

namespace internal {
// The largest header and rest of a frame taken before authentication.
inline constexpr uint32_t kMaxPreAuthHeader = 10000;
inline constexpr uint32_t kMaxPreAuthFailureStatus = 64 << 10;
}  // namespace internal

}  // namespace zb::rpc
