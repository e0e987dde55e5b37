// The stream methods of the test service and the server side of their
// calls, for the two-process stream tests; never linked into the tool.
//
// The streams, full names "/rpctest.TestService/<name>", all with
// rpctest.StreamRequest from the client and rpctest.StreamResponse from the
// server:
//   EchoBytes      bidirectional echo, tokens counting payload bytes: the
//                  server permits the client an initial grant of at most
//                  ByteGrant() (100 unless SetByteGrant says otherwise), and
//                  a client using this descriptor asks that much both ways
//   EchoMessages   bidirectional echo, tokens counting messages (2 each way)
//   EchoUnlimited  bidirectional echo without flow control (-1/-1)
//   Repeat         server stream: one request, `count` responses numbered
//                  from 0 that carry its data, then the end of data
//
// An echo answers every request with its data unless the request's action
// says otherwise (FAIL: the handler returns APP 7 "boom"; ABORT: it aborts
// the stream with APP 8 "aborted by the server"; CLOSE: it sends `count`
// echoes, closes its sending side and reads on until the client closes).
// When the client closes its side first, the echo sends one more response,
// note "eof after N encrypted=<t>", and returns.
//
// The dispatcher of testservice.h makes a stream call's Call and stream on
// its reader as soon as the opening request arrives (Open), so that the
// stream messages behind it find the stream, runs the handler on a thread
// of its own (Run) and hands the opening request and every stream message
// (type 4) of the call to the stream (Deliver), in the order they came.
//
// The test server also serves the gRPC counterpart of the echo, for
// comparing the two stacks: StartGRPC.
#pragma once

#include <any>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/rpc/rpc.pb.h"
#include "platform/grpc/desc.h"
#include "platform/result.h"
#include "rpc/rpc/call.h"
#include "rpc/rpc/message.h"
#include "rpc/rpc/stream.h"
#include "rpc/rpc/types.h"

namespace zb::rpctesting::teststream {

// The core's names these declarations use.
using ::zb::rpc::Call;
using ::zb::rpc::Message;
using ::zb::rpc::ServiceDesc;
using ::zb::rpc::StreamDesc;
using ::zb::rpc::streamRef;

inline constexpr std::string_view kEchoBytes = "EchoBytes";
inline constexpr std::string_view kEchoMessages = "EchoMessages";
inline constexpr std::string_view kEchoUnlimited = "EchoUnlimited";
inline constexpr std::string_view kRepeat = "Repeat";

// The EchoBytes grant; at start-up, before any stream call.
void SetByteGrant(int64_t n);
int64_t ByteGrant();

// Adds the streams to the test service's descriptor, once; before the
// descriptor is registered.
void AddStreams(ServiceDesc* d);

// The stream of `d` named `name`, or nullptr.
const StreamDesc* Lookup(const ServiceDesc* d, std::string_view name);

// Server side of one stream call whose Call the dispatcher has filled from
// the opening request.
// Makes the call's stream; on the reader, before Deliver.
streamRef Open(Call* c, const StreamDesc* sd);
// Runs the stream's handler, given `impl`, until the stream is over; on a
// thread of its own.
void Run(Call* c, const StreamDesc* sd, const std::any& impl = std::any());
// Hands one frame of the call to its stream, which takes `m`; the frame is
// dropped when the call has no stream.
void Deliver(Call* c, const ::RPC_Request& hdr, Message* m);

// What the control session's "stats" line adds: " runs_<stream>=N" for
// each stream, then " stream_ends=N stream_last_code=C stream_last_recv=R"
// (handlers that returned, the status code the last one's stream reported
// to it, 0 for the end of data, and the data messages it took), and
// " grpcstream_port=P" once the gRPC server runs.
std::string StatsText();

// The gRPC bidirectional echo: every rpctest.StreamRequest back as an
// rpctest.StreamResponse with its data, until the client closes.
inline constexpr std::string_view kGRPCService = "rpctest.StreamEcho";
inline constexpr std::string_view kGRPCChat = "/rpctest.StreamEcho/Chat";
rpcstack::ServiceDesc GRPCDesc();
// Serves it on 127.0.0.1 (a free port) without transport security and gives
// the port. At most once.
platform::Result<int> StartGRPC();

}  // namespace zb::rpctesting::teststream
