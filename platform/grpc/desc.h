// Service descriptions of the RPC stack and the handler shapes that generated
// bindings fill them with.
//
// A binding describes its service once:
//
//   ServiceDesc d;
//   d.service_name = "pkg.Echo";
//   d.handler_type_name = "pkg.EchoServer";
//   d.handler_type = [](const Service* s) { return dynamic_cast<const EchoServer*>(s); };
//   d.methods = {{"Say", &SayHandler}};
//   d.streams = {{"Chat", &ChatHandler, /*server_streams=*/true, /*client_streams=*/true}};
//
// A client opens a stream with the stream entry (only its name and flags are
// read); a server (server.h) dispatches "/pkg.Echo/Say" to SayHandler with
// the registered implementation.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/grpc/metadata.h"
#include "platform/result.h"

namespace zb::rpcstack {

// The common base of every server interface, so that one registration call
// takes any implementation and the description's handler type can check it.
class Service {
 public:
  virtual ~Service() = default;
};

using MessagePtr = std::unique_ptr<google::protobuf::Message>;

// The server side of one streaming call. One task may send while another
// receives; two tasks may not send (or receive) at the same time.
class ServerStream {
 public:
  virtual ~ServerStream() = default;
  // The call's context: carries the client's metadata and deadline and ends
  // when the client cancels or the call is over.
  virtual platform::ContextPtr Context() = 0;
  // Adds header metadata, sent with the first message (or by SendHeader).
  // An error once the header has gone out.
  virtual platform::Error SetHeader(const Metadata& md) = 0;
  // Adds `md` and sends the header now. An error when it was already sent.
  virtual platform::Error SendHeader(const Metadata& md) = 0;
  // Adds trailer metadata, sent with the status when the handler returns.
  virtual void SetTrailer(const Metadata& md) = 0;
  virtual platform::Error SendMsg(const google::protobuf::Message& m) = 0;
  // Fills `m` with the next message; platform::ErrEOF() once the client has
  // closed its sending side.
  virtual platform::Error RecvMsg(google::protobuf::Message* m) = 0;
};

// Fills the given request message from the call.
using DecodeFunc = std::function<platform::Error(google::protobuf::Message* req)>;

// What an interceptor is told about a unary call.
struct UnaryServerInfo {
  Service* server = nullptr;  // the registered implementation
  std::string full_method;    // "/pkg.Svc/Method"
};

// The rest of a unary call, as an interceptor continues it.
using UnaryHandler = std::function<platform::Result<MessagePtr>(
    platform::ContextPtr ctx, const google::protobuf::Message& req)>;

// Wraps every unary call of a server: it may inspect or replace the request
// (with another of the same type) and must call `handler` to go on.
using UnaryServerInterceptor = std::function<platform::Result<MessagePtr>(
    platform::ContextPtr ctx, const google::protobuf::Message& req, const UnaryServerInfo& info,
    const UnaryHandler& handler)>;

// The handler of a unary method: given the implementation, the context, a
// decode function and the server's interceptor (nullptr when none), gives
// the response or an error.
using MethodHandler = std::function<platform::Result<MessagePtr>(
    Service* srv, platform::ContextPtr ctx, const DecodeFunc& dec,
    const UnaryServerInterceptor* interceptor)>;

// The handler of a streaming method.
using StreamHandler = std::function<platform::Error(Service* srv, ServerStream& stream)>;

struct StreamServerInfo {
  std::string full_method;
  bool is_client_stream = false;
  bool is_server_stream = false;
};

// Wraps every streaming call of a server; must call `handler` to go on.
using StreamServerInterceptor =
    std::function<platform::Error(Service* srv, ServerStream& stream, const StreamServerInfo& info,
                                  const StreamHandler& handler)>;

struct MethodDesc {
  std::string method_name;
  MethodHandler handler;
};

struct StreamDesc {
  std::string stream_name;
  StreamHandler handler;
  bool server_streams = false;
  bool client_streams = false;
};

struct ServiceDesc {
  std::string service_name;       // full name, "pkg.Svc"
  std::string handler_type_name;  // the server interface, for messages
  // Whether an implementation offers the server interface.
  std::function<bool(const Service*)> handler_type;
  std::vector<MethodDesc> methods;
  std::vector<StreamDesc> streams;
  std::any metadata;  // by convention the schema file's registered path
};

}  // namespace zb::rpcstack
