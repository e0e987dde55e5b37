/*
 * Connects the thirteen logging methods to the RPC stack, eight as unary calls and five as
 * streams. A description pairs method names with closures over one shared hook; an incoming call
 * runs the closure, then the hook handler, which adapts it to the typed server interface. The
 * handler-map server implements that interface by looking up a function at each call, so its
 * behaviour can be set after registration. Hook handlers, description entries, shapes and
 * handler-map methods are written out separately, so a new method has to be added to each of them
 * under the same name string.
 */
#include "api/zunderby/logging/v2/loggingpb/logging_server.h"

#include <mutex>
#include <typeinfo>

#include "platform/exit.h"
#include "platform/fmt.h"
#include "platform/grpc/binding.h"
#include "platform/grpc/init.h"
#include "platform/grpc/status.h"
#include "platform/init.h"
#include "platform/prototext/codec.h"

namespace zb::loggingpb {

using platform::ContextPtr;
using platform::Error;
using platform::Result;
using rpcstack::MessagePtr;

namespace {

using loggingServiceV2ReadLogEntriesServer =
    rpcstack::TypedServerStream<LoggingServiceV2_ReadLogEntriesServer,
                                logv2::ReadLogEntriesResponse>;
using loggingServiceV2ReadLogEntriesLegacyServer =
    rpcstack::TypedServerStream<LoggingServiceV2_ReadLogEntriesLegacyServer,
                                logv2::ReadLogEntriesResponse>;
using loggingServiceV2StreamingListLogEntriesServer =
    rpcstack::TypedBidiServerStream<LoggingServiceV2_StreamingListLogEntriesServer,
                                    logv2::StreamingListLogEntriesResponse,
                                    logv2::StreamingListLogEntriesRequest>;
using loggingServiceV2AggregateLogsServer =
    rpcstack::TypedServerStream<LoggingServiceV2_AggregateLogsServer, logv2::AggregateLogsResponse>;
using loggingServiceV2TailLogEntriesServer =
    rpcstack::TypedBidiServerStream<LoggingServiceV2_TailLogEntriesServer,
                                    logv2::TailLogEntriesResponse, logv2::TailLogEntriesRequest>;

}  // namespace

// --- Hook handlers -----------------------------------------------------------

#define ZB_UNARY_HOOK(Method, Req, Resp)                                                    \
  Result<MessagePtr> LoggingServiceV2HandlerHook::LoggingServiceV2_##Method##_Handler(      \
      rpcstack::Service* srv, ContextPtr ctx, const rpcstack::DecodeFunc& dec,              \
      const rpcstack::UnaryServerInterceptor* interceptor) const {                          \
    return rpcstack::UnaryHook(serviceName, #Method, srv, std::move(ctx), dec, interceptor, \
                               &LoggingServiceV2Server::Method);                            \
  }

// The request and response arguments serve the reader only: the macro body uses just Method, and
// the types come from the server member pointer.
ZB_UNARY_HOOK(DeleteLog, logv2::DeleteLogRequest, google::protobuf::Empty)
ZB_UNARY_HOOK(WriteLogEntries, logv2::WriteLogEntriesRequest, logv2::WriteLogEntriesResponse)
ZB_UNARY_HOOK(ListLogEntries, logv2::ListLogEntriesRequest, logv2::ListLogEntriesResponse)
ZB_UNARY_HOOK(ListLogViews, logv2::ListLogViewsRequest, logv2::ListLogViewsResponse)
ZB_UNARY_HOOK(ListMonitoredResourceDescriptors, logv2::ListMonitoredResourceDescriptorsRequest,
              logv2::ListMonitoredResourceDescriptorsResponse)
ZB_UNARY_HOOK(ListLogs, logv2::ListLogsRequest, logv2::ListLogsResponse)
ZB_UNARY_HOOK(ListResourceKeys, logv2::ListResourceKeysRequest, logv2::ListResourceKeysResponse)
ZB_UNARY_HOOK(ListResourceValues, logv2::ListResourceValuesRequest,
              logv2::ListResourceValuesResponse)
#undef ZB_UNARY_HOOK

Error LoggingServiceV2HandlerHook::LoggingServiceV2_ReadLogEntries_Handler(
    rpcstack::Service* srv, rpcstack::ServerStream& stream) const {
  // The stack's untyped stream is wrapped in a class with the typed Send that the server method
  // expects. The method also takes a request, so the helper has to obtain that before the call.
  return rpcstack::ServerStreamHook<loggingServiceV2ReadLogEntriesServer>(
      srv, stream, &LoggingServiceV2Server::ReadLogEntries);
}
Error LoggingServiceV2HandlerHook::LoggingServiceV2_ReadLogEntriesLegacy_Handler(
    rpcstack::Service* srv, rpcstack::ServerStream& stream) const {
  return rpcstack::ServerStreamHook<loggingServiceV2ReadLogEntriesLegacyServer>(
      srv, stream, &LoggingServiceV2Server::ReadLogEntriesLegacy);
}
Error LoggingServiceV2HandlerHook::LoggingServiceV2_StreamingListLogEntries_Handler(
    rpcstack::Service* srv, rpcstack::ServerStream& stream) const {
  // Two-way methods take just the stream: requests arrive through the wrapper's Recv instead of
  // being passed in as an argument.
  return rpcstack::BidiHook<loggingServiceV2StreamingListLogEntriesServer>(
      srv, stream, &LoggingServiceV2Server::StreamingListLogEntries);
}
Error LoggingServiceV2HandlerHook::LoggingServiceV2_AggregateLogs_Handler(
    rpcstack::Service* srv, rpcstack::ServerStream& stream) const {
  return rpcstack::ServerStreamHook<loggingServiceV2AggregateLogsServer>(
      srv, stream, &LoggingServiceV2Server::AggregateLogs);
}
Error LoggingServiceV2HandlerHook::LoggingServiceV2_TailLogEntries_Handler(
    rpcstack::Service* srv, rpcstack::ServerStream& stream) const {
  return rpcstack::BidiHook<loggingServiceV2TailLogEntriesServer>(
      srv, stream, &LoggingServiceV2Server::TailLogEntries);
}

// --- Service descriptions ----------------------------------------------------

rpcstack::ServiceDesc generateLoggingServiceV2ServiceDesc(const std::string& serviceName,
                                                          std::any metadata) {
  // One const hook holds the service name for all handlers of this description. It is shared
  // because the closures outlive this function and may be copied with the description; the last
  // copy releases it.
  auto hook =
      std::make_shared<const LoggingServiceV2HandlerHook>(LoggingServiceV2HandlerHook{serviceName});
  using H = LoggingServiceV2HandlerHook;
  auto unary = [&hook](const char* name, auto fn) {
    // The outer lambda borrows the local hook, but this stored one copies the shared pointer.
    // Capturing hook by reference here would leave the handlers with a dangling reference once the
    // description is returned.
    return rpcstack::MethodDesc{
        name, [hook, fn](rpcstack::Service* srv, ContextPtr ctx, const rpcstack::DecodeFunc& dec,
                         const rpcstack::UnaryServerInterceptor* ic) {
          return ((*hook).*fn)(srv, std::move(ctx), dec, ic);
        }};
  };
  // The flags must agree with the helper the handler uses: true, false goes with ServerStreamHook
  // (one request, many responses), and true, true with BidiHook.
  auto stream = [&hook](const char* name, auto fn, bool server_streams, bool client_streams) {
    return rpcstack::StreamDesc{name,
                                [hook, fn](rpcstack::Service* srv, rpcstack::ServerStream& st) {
                                  return ((*hook).*fn)(srv, st);
                                },
                                server_streams, client_streams};
  };

  rpcstack::ServiceDesc d;
  // The same string as in the hook, so the registered name and the one unary calls report agree.
  d.service_name = serviceName;
  d.handler_type_name = "zb::loggingpb::LoggingServiceV2Server";
  // Tells whether an implementation can serve this description. Service is a virtual base, from
  // which static_cast cannot go down to the server type, so the test needs dynamic_cast; a null
  // pointer yields false.
  d.handler_type = [](const rpcstack::Service* s) {
    return dynamic_cast<const LoggingServiceV2Server*>(s) != nullptr;
  };
  // The compiler checks the member pointers, but nothing ties the name strings to them, so each
  // pair has to be kept matching by hand.
  d.methods = {
      unary("DeleteLog", &H::LoggingServiceV2_DeleteLog_Handler),
      unary("WriteLogEntries", &H::LoggingServiceV2_WriteLogEntries_Handler),
      unary("ListLogEntries", &H::LoggingServiceV2_ListLogEntries_Handler),
      unary("ListLogViews", &H::LoggingServiceV2_ListLogViews_Handler),
      unary("ListMonitoredResourceDescriptors",
            &H::LoggingServiceV2_ListMonitoredResourceDescriptors_Handler),
      unary("ListLogs", &H::LoggingServiceV2_ListLogs_Handler),
      unary("ListResourceKeys", &H::LoggingServiceV2_ListResourceKeys_Handler),
      unary("ListResourceValues", &H::LoggingServiceV2_ListResourceValues_Handler),
  };
  d.streams = {
      stream("ReadLogEntries", &H::LoggingServiceV2_ReadLogEntries_Handler, true, false),
      stream("ReadLogEntriesLegacy", &H::LoggingServiceV2_ReadLogEntriesLegacy_Handler, true,
             false),
      stream("StreamingListLogEntries", &H::LoggingServiceV2_StreamingListLogEntries_Handler, true,
             true),
      stream("AggregateLogs", &H::LoggingServiceV2_AggregateLogs_Handler, true, false),
      stream("TailLogEntries", &H::LoggingServiceV2_TailLogEntries_Handler, true, true),
  };
  // Holds a std::string in both uses here: the schema path in the default description, the
  // compressed schema file in a renamed one.
  d.metadata = std::move(metadata);
  return d;
}

const rpcstack::ServiceDesc& defaultLoggingServiceV2Desc() {
  // Initialised once even with concurrent first callers, and left allocated so that the returned
  // reference outlives static destructors.
  static const rpcstack::ServiceDesc* d = new rpcstack::ServiceDesc(
      generateLoggingServiceV2ServiceDesc(kLoggingServiceV2Name, std::string(kLoggingProtoPath)));
  return *d;
}

// --- The handler-map server --------------------------------------------------

namespace {

// Gives each settable method its exact std::function type and a printable name for it. A bare
// lambda in a std::any has its own closure type, so callers wrap it first, as in
// TailLogEntriesFunc(lambda). The two read methods take the same request but different stream
// classes, so their shapes are not interchangeable.
const rpcstack::HandlerShapes& Shapes() {
  static const auto* m = new rpcstack::HandlerShapes{
      {"DeleteLog", {&typeid(DeleteLogFunc), "zb::loggingpb::DeleteLogFunc"}},
      {"WriteLogEntries", {&typeid(WriteLogEntriesFunc), "zb::loggingpb::WriteLogEntriesFunc"}},
      {"ListLogEntries", {&typeid(ListLogEntriesFunc), "zb::loggingpb::ListLogEntriesFunc"}},
      {"ListLogViews", {&typeid(ListLogViewsFunc), "zb::loggingpb::ListLogViewsFunc"}},
      {"ReadLogEntries", {&typeid(ReadLogEntriesFunc), "zb::loggingpb::ReadLogEntriesFunc"}},
      {"ReadLogEntriesLegacy",
       {&typeid(ReadLogEntriesLegacyFunc), "zb::loggingpb::ReadLogEntriesLegacyFunc"}},
      {"StreamingListLogEntries",
       {&typeid(StreamingListLogEntriesFunc), "zb::loggingpb::StreamingListLogEntriesFunc"}},
      {"AggregateLogs", {&typeid(AggregateLogsFunc), "zb::loggingpb::AggregateLogsFunc"}},
      {"ListMonitoredResourceDescriptors",
       {&typeid(ListMonitoredResourceDescriptorsFunc),
        "zb::loggingpb::ListMonitoredResourceDescriptorsFunc"}},
      {"ListLogs", {&typeid(ListLogsFunc), "zb::loggingpb::ListLogsFunc"}},
      {"ListResourceKeys", {&typeid(ListResourceKeysFunc), "zb::loggingpb::ListResourceKeysFunc"}},
      {"ListResourceValues",
       {&typeid(ListResourceValuesFunc), "zb::loggingpb::ListResourceValuesFunc"}},
      {"TailLogEntries", {&typeid(TailLogEntriesFunc), "zb::loggingpb::TailLogEntriesFunc"}},
  };
  return *m;
}

// Serves both return kinds: streaming methods return the Error as it is, while unary ones convert
// it to their Typed result.
Error NotImplemented(std::string_view method) {
  return rpcstack::HandlerTable::NotImplemented(method);
}

}  // namespace

// This short name is the one quoted in the unknown-method error, so that text stays the same when
// the server is registered under another name.
UnimplementedLoggingServiceV2Server::UnimplementedLoggingServiceV2Server()
    : handlers("LoggingServiceV2", Shapes()) {}

Error UnimplementedLoggingServiceV2Server::SetMethodHandler(std::string_view method, std::any fn) {
  return handlers.Set(method, std::move(fn));
}

// The lookup key and the shape alias are both made from Method, so they cannot drift apart. The
// context is moved only on the branch that calls the function.
#define ZB_UNARY_METHOD(Method, Req, Resp)                                                 \
  Typed<Resp> UnimplementedLoggingServiceV2Server::Method(ContextPtr ctx, const Req& in) { \
    if (auto f = handlers.Find<Method##Func>(#Method)) return (*f)(std::move(ctx), in);    \
    return NotImplemented(#Method);                                                        \
  }

ZB_UNARY_METHOD(DeleteLog, logv2::DeleteLogRequest, google::protobuf::Empty)
ZB_UNARY_METHOD(WriteLogEntries, logv2::WriteLogEntriesRequest, logv2::WriteLogEntriesResponse)
ZB_UNARY_METHOD(ListLogEntries, logv2::ListLogEntriesRequest, logv2::ListLogEntriesResponse)
ZB_UNARY_METHOD(ListLogViews, logv2::ListLogViewsRequest, logv2::ListLogViewsResponse)
ZB_UNARY_METHOD(ListMonitoredResourceDescriptors, logv2::ListMonitoredResourceDescriptorsRequest,
                logv2::ListMonitoredResourceDescriptorsResponse)
ZB_UNARY_METHOD(ListLogs, logv2::ListLogsRequest, logv2::ListLogsResponse)
ZB_UNARY_METHOD(ListResourceKeys, logv2::ListResourceKeysRequest, logv2::ListResourceKeysResponse)
ZB_UNARY_METHOD(ListResourceValues, logv2::ListResourceValuesRequest,
                logv2::ListResourceValuesResponse)
#undef ZB_UNARY_METHOD

Error UnimplementedLoggingServiceV2Server::ReadLogEntries(
    const logv2::ReadLogEntriesRequest& in, LoggingServiceV2_ReadLogEntriesServer& stream) {
  // Looked up at each call, so a function set after registration is found by later calls. Its
  // error is returned unchanged.
  if (auto f = handlers.Find<ReadLogEntriesFunc>("ReadLogEntries")) return (*f)(in, stream);
  return NotImplemented("ReadLogEntries");
}
Error UnimplementedLoggingServiceV2Server::ReadLogEntriesLegacy(
    const logv2::ReadLogEntriesRequest& in, LoggingServiceV2_ReadLogEntriesLegacyServer& stream) {
  if (auto f = handlers.Find<ReadLogEntriesLegacyFunc>("ReadLogEntriesLegacy"))
    return (*f)(in, stream);
  return NotImplemented("ReadLogEntriesLegacy");
}
Error UnimplementedLoggingServiceV2Server::StreamingListLogEntries(
    LoggingServiceV2_StreamingListLogEntriesServer& stream) {
  // The function drives the whole exchange through Recv and Send, and its return value becomes the
  // method's result.
  if (auto f = handlers.Find<StreamingListLogEntriesFunc>("StreamingListLogEntries"))
    return (*f)(stream);
  return NotImplemented("StreamingListLogEntries");
}
Error UnimplementedLoggingServiceV2Server::AggregateLogs(
    const logv2::AggregateLogsRequest& in, LoggingServiceV2_AggregateLogsServer& stream) {
  if (auto f = handlers.Find<AggregateLogsFunc>("AggregateLogs")) return (*f)(in, stream);
  return NotImplemented("AggregateLogs");
}
Error UnimplementedLoggingServiceV2Server::TailLogEntries(
    LoggingServiceV2_TailLogEntriesServer& stream) {
  if (auto f = handlers.Find<TailLogEntriesFunc>("TailLogEntries")) return (*f)(stream);
  return NotImplemented("TailLogEntries");
}

std::shared_ptr<rpcstack::UnimplementedService> NewUnimplementedLoggingServiceV2Server() {
  return std::make_shared<UnimplementedLoggingServiceV2Server>();
}

// --- Registration --------------------------------------------------------------

void registerUnimplementedLoggingServiceV2Server(
    rpcstack::ServiceRegistrar& s, std::shared_ptr<rpcstack::UnimplementedService> srv,
    std::string_view name) {
  // A cross-cast between two bases of the handler-map server. The result shares ownership with
  // srv, so functions set later through the caller's pointer still reach served calls. A null srv
  // gives a null impl too.
  auto impl = std::dynamic_pointer_cast<UnimplementedLoggingServiceV2Server>(srv);
  if (!impl) {
    // Stops the process, so impl is not null below. The check on srv keeps a null pointer from
    // being dereferenced; otherwise typeid names the object's dynamic type.
    platform::Fatal(
        platform::Sprintf("registerUnimplementedLoggingServiceV2Server: %s is not an "
                          "UnimplementedLoggingServiceV2Server",
                          srv ? platform::DemangledName(typeid(*srv)) : std::string("<nil>")));
  }
  RegisterLoggingServiceV2ServerWithServiceRenamed(s, std::move(impl), name);
}

std::string RenamedLoggingServiceV2File(std::string_view name) {
  // Starts from the default description, whose metadata is the plain schema path, and not from a
  // renamed one.
  return rpcstack::RenamedServiceFile(defaultLoggingServiceV2Desc(), "LoggingServiceV2", name);
}

void RegisterLoggingServiceV2ServerWithServiceRenamed(rpcstack::ServiceRegistrar& s,
                                                      std::shared_ptr<LoggingServiceV2Server> srv,
                                                      std::string_view name) {
  // Made first because it becomes the description's metadata; a failure in renaming stops the
  // process before anything is registered. With the name ops.tail.v1.Tailer, the service_name, the
  // hook's serviceName and the schema all carry that name, while method names such as ListLogs are
  // unchanged.
  std::string gz = RenamedLoggingServiceV2File(name);
  rpcstack::ServiceDesc desc =
      generateLoggingServiceV2ServiceDesc(std::string(name), std::move(gz));
  s.RegisterService(desc, std::move(srv));
}

void Init() {
  // The libraries are initialised ahead of the work done on top of them. The default description
  // is then built at start-up rather than on first use, and the factory and registrar are handed
  // over as a pair: the factory makes the one type the registrar accepts.
  ZB_INIT_ONCE({
    platform::Init();
    prototext::Init();
    rpcstack::Init();
    defaultLoggingServiceV2Desc();
    rpcstack::RegisterUnimplementedService(kLoggingServiceV2Name,
                                           NewUnimplementedLoggingServiceV2Server,
                                           registerUnimplementedLoggingServiceV2Server);
  });
}

}  // namespace zb::loggingpb
