// The test services and the call dispatcher of the test server, so that
// two processes exchange calls; never linked into the tool (the system has
// no dispatcher of its own).
//
// A served connection reads frames until its socket fails or a frame does
// not decode: a request (type 0) is decoded and runs its method on a thread
// of its own, taken from the threads earlier handlers ran on when one is
// idle, and gets its final response through Call::sendResponse; a cancel (type 2)
// ends the running call of that id; a probe (type 5) is answered with a
// type 6. A request for a stream method opens the call's stream
// (teststream.h), which then takes the call's stream messages (type 4).
// A request whose id is that of a call still running is refused with
// RPC 11 (duplicate request) "call id N is already in use" and the running call
// goes on. When the connection ends, every call still running is cancelled
// and waited for.
//
// Every unary method of the test service takes an rpctest.EchoRequest,
// whose reply_clear and reply_unsigned fields make the server answer with
// less security than the call came with, so that clients can be shown such
// answers. The dispatcher serves any registered service: a method or stream
// is found in the descriptor registered under the request's service name,
// and its handler is given the implementation set for that descriptor. A
// service registered without an implementation answers every method as
// unknown, RPC 13 "no such method: <method>".
#pragma once

#include <any>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/rpc/rpc.pb.h"
#include "platform/error.h"
#include "rpc/rpc/conn.h"
#include "rpc/rpc/types.h"

namespace zb::rpctesting::testservice {

// The core's names these declarations use.
using ::zb::rpc::conn;
using ::zb::rpc::Message;
using ::zb::rpc::ServiceDesc;

inline constexpr std::string_view kService = "rpctest.TestService";
// The methods, full names "/rpctest.TestService/<name>".
inline constexpr std::string_view kEcho = "Echo";      // the text back
inline constexpr std::string_view kFail = "Fail";      // APP 7 "boom"
inline constexpr std::string_view kWait = "Wait";      // until its context ends (30 s at most)
inline constexpr std::string_view kStream = "Stream";  // legacy streaming: `count` responses
// RPC 15 (insufficient security) carrying the level it asks for.
inline constexpr std::string_view kNeedSecurity = "NeedSecurity";
// Closes the connection without a byte of answer.
inline constexpr std::string_view kDrop = "Drop";
// Writes the first bytes of its answer's frame, then closes the connection.
inline constexpr std::string_view kPartial = "Partial";

// "/rpctest.TestService/Echo", ... in the order above.
std::vector<std::string> MethodNames();

// Registers the service under its short and its full name. Start-up only.
void Register();

// The implementation the handlers of `d`'s methods and streams are given;
// none (an empty std::any) unless one is set. The test service has one of
// its own. Start-up only, before Serve.
void SetImplementation(const ServiceDesc* d, std::any impl);
std::any Implementation(const ServiceDesc* d);

// A service a test server program may link in beside the test service,
// switched on by a boolean option of its own (-<flag>). The program offers
// the option when the extra was added before its options are parsed, and
// calls `start` at start-up when the option is given.
struct extra {
  std::string flag;
  std::string usage;
  std::function<platform::Error()> start;
};
void AddExtra(extra e);
std::vector<extra> Extras();

// How often each method's handler ran in this process, by method name.
int Runs(std::string_view method);

struct serveOptions {
  bool answerProbes = true;
  // Called for every frame read, before it is acted on.
  std::function<void(const RPC_Request&)> onFrame;
  // Called for every request before its method runs, with the frame as
  // read (its security flags and payload); false ends the connection at
  // once. It may write frames of its own on the connection first.
  std::function<bool(conn*, const RPC_Request&, const Message&)> onRequest;
};

// Serves the connection's frames until it fails; closes it and returns once
// no call of it runs.
void Serve(const std::shared_ptr<conn>& c, const serveOptions& o);

}  // namespace zb::rpctesting::testservice
