// The generic pieces every service binding on the RPC stack is made of, so
// that a binding only lists its service's methods and message types.
//
// Server side: typed server streams over the one stack stream they hold
// (TypedServerStream, TypedBidiServerStream), the hooks that decode a request,
// run the optional interceptor and call the implementation's method
// (UnaryHook, ServerStreamHook, BidiHook), and the schema file record of a
// service registered under another name (RenamedServiceFile).
//
// Client side: typed client streams (TypedClientStream, TypedBidiClientStream)
// and ServiceClient, which addresses each call by its full method path.
//
//   class fooServer final : public rpcstack::TypedServerStream<Foo_WatchServer, WatchResponse> {
//     using TypedServerStream::TypedServerStream;
//   };
//   return rpcstack::ServerStreamHook<fooServer>(srv, stream, &FooServer::Watch);
#pragma once

#include <any>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/fmt.h"
#include "platform/grpc/client.h"
#include "platform/grpc/desc.h"
#include "platform/grpc/metadata.h"
#include "platform/grpc/server.h"
#include "platform/grpc/status.h"
#include "platform/result.h"

namespace zb::rpcstack {

// A newly created message, or the error that stopped it.
template <class T>
using Owned = platform::Result<std::unique_ptr<T>>;

// --- Server side -----------------------------------------------------------------

// Passes the stack's server-stream operations to the stream it holds.
template <class Iface>
class ServerForwarder : public Iface {
 public:
  explicit ServerForwarder(ServerStream& s) : stream_(s) {}
  platform::ContextPtr Context() override { return stream_.Context(); }
  platform::Error SetHeader(const Metadata& md) override { return stream_.SetHeader(md); }
  platform::Error SendHeader(const Metadata& md) override { return stream_.SendHeader(md); }
  void SetTrailer(const Metadata& md) override { stream_.SetTrailer(md); }
  platform::Error SendMsg(const google::protobuf::Message& m) override {
    return stream_.SendMsg(m);
  }
  platform::Error RecvMsg(google::protobuf::Message* m) override { return stream_.RecvMsg(m); }

 protected:
  template <class Req>
  Owned<Req> RecvTyped() {
    auto m = std::make_unique<Req>();
    if (platform::Error err = stream_.RecvMsg(m.get())) return err;
    return m;
  }

  ServerStream& stream_;
};

// The server stream of a method that sends `Resp` (server streaming).
template <class Iface, class Resp>
class TypedServerStream : public ServerForwarder<Iface> {
 public:
  using ServerForwarder<Iface>::ServerForwarder;
  platform::Error Send(const Resp& m) override { return this->stream_.SendMsg(m); }
};

// The server stream of a method that sends `Resp` and receives `Req`.
template <class Iface, class Resp, class Req>
class TypedBidiServerStream : public TypedServerStream<Iface, Resp> {
 public:
  using TypedServerStream<Iface, Resp>::TypedServerStream;
  Owned<Req> Recv() override { return this->template RecvTyped<Req>(); }
};

// The implementation behind a registered service; registration has checked
// its type.
template <class Impl>
Impl* ImplOf(Service* srv) {
  return dynamic_cast<Impl*>(srv);
}

// A unary call: decodes the request, then calls `fn` on the implementation,
// through `interceptor` when there is one (which sees the method's full path
// under `service_name`, the name the description was built for).
template <class Impl, class Req, class Resp>
platform::Result<MessagePtr> UnaryHook(const std::string& service_name, std::string_view method,
                                       Service* srv, platform::ContextPtr ctx,
                                       const DecodeFunc& dec,
                                       const UnaryServerInterceptor* interceptor,
                                       Owned<Resp> (Impl::*fn)(platform::ContextPtr, const Req&)) {
  Impl* impl = ImplOf<Impl>(srv);
  Req req;
  if (platform::Error err = dec(&req)) return err;
  auto call = [impl, fn](platform::ContextPtr c, const Req& r) -> platform::Result<MessagePtr> {
    Owned<Resp> out = (impl->*fn)(std::move(c), r);
    if (!out.ok()) return out.error();
    return MessagePtr(std::move(*out));
  };
  if (interceptor == nullptr) return call(std::move(ctx), req);
  UnaryServerInfo info{srv, "/" + service_name + "/" + std::string(method)};
  UnaryHandler handler = [call](
                             platform::ContextPtr c,
                             const google::protobuf::Message& m) -> platform::Result<MessagePtr> {
    const Req* r = dynamic_cast<const Req*>(&m);
    if (r == nullptr) {
      return NewStatusError(Code::kInternal,
                            platform::Sprintf("interceptor passed a %s where a %s was expected",
                                              m.GetTypeName(), Req::descriptor()->full_name()));
    }
    return call(std::move(c), *r);
  };
  return (*interceptor)(std::move(ctx), req, info, handler);
}

// A server-streaming call: receives the one request, then hands the typed
// stream `Wrapper` to the implementation.
template <class Wrapper, class Impl, class Req, class Iface>
platform::Error ServerStreamHook(Service* srv, ServerStream& stream,
                                 platform::Error (Impl::*fn)(const Req&, Iface&)) {
  Req req;
  if (platform::Error err = stream.RecvMsg(&req)) return err;
  Wrapper typed(stream);
  return (ImplOf<Impl>(srv)->*fn)(req, typed);
}

// A bidirectional call: the implementation receives and sends on `Wrapper`.
template <class Wrapper, class Impl, class Iface>
platform::Error BidiHook(Service* srv, ServerStream& stream, platform::Error (Impl::*fn)(Iface&)) {
  Wrapper typed(stream);
  return (ImplOf<Impl>(srv)->*fn)(typed);
}

// The gzip form of a schema file record that declares the service `service`
// (its short name) of `desc`'s schema file under the full name `name`: the
// record is named "rename-<name>-<the service's full name>", has the package
// of `name` and imports the original file. `desc.metadata` is the original
// file's registered path. Stops the process when the description carries no
// path, the file or service is not registered, or the record cannot be
// encoded; registration cannot continue without it.
std::string RenamedServiceFile(const ServiceDesc& desc, std::string_view service,
                               std::string_view name);

// The function type a handler-map server takes for one method, and the name
// messages give it.
struct HandlerShape {
  const std::type_info* type;
  const char* type_name;
};
using HandlerShapes = std::map<std::string, HandlerShape, std::less<>>;

// The functions of a handler-map server, by method name. Only a function of
// exactly the method's shape gets in, so a lookup can cast without checking.
// A mutex guards the table so functions may be set while calls are served.
class HandlerTable {
 public:
  // `service` is the short service name errors report; `shapes` outlives the
  // table.
  HandlerTable(const char* service, const HandlerShapes& shapes)
      : service_(service), shapes_(shapes) {}

  // Stores `fn` for `method`, replacing any earlier function. Errors, the
  // table unchanged:
  //   "Unknown method name for service \"<service>\": \"<name>\""
  //   "Invalid handler type for method \"<name>\": <given type>, want <wanted type>"
  platform::Error Set(std::string_view method, std::any fn);

  // The function stored for `method`; none when nothing, or an empty
  // function, was stored.
  template <class F>
  std::optional<F> Find(std::string_view method) const {
    std::lock_guard<std::mutex> l(mu_);
    auto it = handlers_.find(method);
    if (it == handlers_.end()) return std::nullopt;
    const F& f = std::any_cast<const F&>(it->second);
    if (!f) return std::nullopt;
    return f;
  }

  // Calls the function stored for `method`, or answers code 12 with
  // "method \"<name>\" not implemented".
  template <class F, class... Args>
  auto Call(std::string_view method, Args&&... args) const
      -> decltype(std::declval<F>()(std::forward<Args>(args)...)) {
    if (auto f = Find<F>(method)) return (*f)(std::forward<Args>(args)...);
    return NotImplemented(method);
  }

  static platform::Error NotImplemented(std::string_view method);

 private:
  std::string TypeName(const std::type_info& t) const;

  const char* const service_;
  const HandlerShapes& shapes_;
  mutable std::mutex mu_;
  std::map<std::string, std::any, std::less<>> handlers_;
};

[[noreturn]] void DieNotHandlerMap(const char* caller, const UnimplementedService* srv,
                                   const char* want);

// The handler-map server `srv` holds, as its own type `Impl`; anything else
// stops the process, naming `caller`.
template <class Impl>
std::shared_ptr<Impl> HandlerMapServerOrDie(const std::shared_ptr<UnimplementedService>& srv,
                                            const char* caller, const char* want) {
  auto impl = std::dynamic_pointer_cast<Impl>(srv);
  if (!impl) DieNotHandlerMap(caller, srv.get(), want);
  return impl;
}

// The description of a service whose methods are all unary: one hook bound to
// `name` (the hook type's only field) serves every method, in the order
// given. `Iface` is the server interface implementations must offer.
template <class Hook, class Iface>
ServiceDesc UnaryServiceDesc(
    const std::string& name, const char* iface_name,
    std::initializer_list<
        std::pair<const char*, platform::Result<MessagePtr> (Hook::*)(
                                   Service*, platform::ContextPtr, const DecodeFunc&,
                                   const UnaryServerInterceptor*) const>>
        methods,
    std::any metadata) {
  auto hook = std::make_shared<const Hook>(Hook{name});
  ServiceDesc d;
  d.service_name = name;
  d.handler_type_name = iface_name;
  d.handler_type = [](const Service* s) { return dynamic_cast<const Iface*>(s) != nullptr; };
  d.methods.reserve(methods.size());
  for (const auto& [method, fn] : methods) {
    d.methods.push_back(MethodDesc{
        method, [hook, fn = fn](Service* srv, platform::ContextPtr ctx, const DecodeFunc& dec,
                                const UnaryServerInterceptor* ic) {
          return ((*hook).*fn)(srv, std::move(ctx), dec, ic);
        }});
  }
  d.metadata = std::move(metadata);
  return d;
}

// --- Client side -----------------------------------------------------------------

// Passes the stack's stream operations to the one stream it holds.
template <class Iface>
class ClientForwarder : public Iface {
 public:
  explicit ClientForwarder(std::unique_ptr<ClientStream> s) : stream_(std::move(s)) {}
  platform::Result<Metadata> Header() override { return stream_->Header(); }
  Metadata Trailer() override { return stream_->Trailer(); }
  platform::Error CloseSend() override { return stream_->CloseSend(); }
  platform::ContextPtr Context() override { return stream_->Context(); }
  platform::Error SendMsg(const google::protobuf::Message& m) override {
    return stream_->SendMsg(m);
  }
  platform::Error RecvMsg(google::protobuf::Message* m) override { return stream_->RecvMsg(m); }
  platform::Error RecvWire(WireDecoder decode) override { return stream_->RecvWire(decode); }
  void Cancel() override { stream_->Cancel(); }

 protected:
  template <class Resp>
  Owned<Resp> RecvTyped() {
    auto m = std::make_unique<Resp>();
    if (platform::Error err = stream_->RecvMsg(m.get())) return err;
    return m;
  }

  std::unique_ptr<ClientStream> stream_;
};

// The client stream of a method that receives `Resp` (server streaming).
template <class Iface, class Resp>
class TypedClientStream : public ClientForwarder<Iface> {
 public:
  using ClientForwarder<Iface>::ClientForwarder;
  Owned<Resp> Recv() override { return this->template RecvTyped<Resp>(); }
};

// The client stream of a method that sends `Req` and receives `Resp`.
template <class Iface, class Req, class Resp>
class TypedBidiClientStream : public TypedClientStream<Iface, Resp> {
 public:
  using TypedClientStream<Iface, Resp>::TypedClientStream;
  platform::Error Send(const Req& m) override { return this->stream_->SendMsg(m); }
};

// The calls of one service on a connection (shared, never closed here),
// addressed as "/<service name>/<method>". `Desc` gives the service's default
// description, whose stream table the streaming calls open from.
template <const ServiceDesc& (*Desc)()>
class ServiceClient {
 public:
  ServiceClient(std::shared_ptr<Connection> cc, std::string service_name)
      : cc_(std::move(cc)), service_name_(std::move(service_name)) {}

 protected:
  std::string Path(std::string_view method) const {
    std::string p = "/";
    p += service_name_;
    p += '/';
    p += method;
    return p;
  }

  template <class Resp>
  Owned<Resp> Unary(const platform::ContextPtr& ctx, std::string_view method,
                    const google::protobuf::Message& in, const std::vector<CallOption>& opts) {
    auto out = std::make_unique<Resp>();
    if (platform::Error err = cc_->Invoke(ctx, Path(method), in, out.get(), opts)) return err;
    return out;
  }

  // Opens stream `index` of the description; nothing is sent.
  template <class Impl, class Iface>
  Owned<Iface> OpenStream(const platform::ContextPtr& ctx, size_t index,
                          const std::vector<CallOption>& opts) {
    const StreamDesc& desc = Desc().streams[index];
    auto s = cc_->NewStream(ctx, desc, Path(desc.stream_name), opts);
    if (!s.ok()) return s.error();
    return std::unique_ptr<Iface>(std::make_unique<Impl>(std::move(*s)));
  }

  // Opens stream `index`, sends `in` and half-closes.
  template <class Impl, class Iface>
  Owned<Iface> ServerStreaming(const platform::ContextPtr& ctx, size_t index,
                               const google::protobuf::Message& in,
                               const std::vector<CallOption>& opts) {
    auto x = OpenStream<Impl, Iface>(ctx, index, opts);
    if (!x.ok()) return x.error();
    std::unique_ptr<Iface> s = std::move(*x);
    // A stream whose request or half-close failed is not handed out; it is
    // cancelled rather than left to the server.
    if (platform::Error err = s->SendMsg(in)) {
      s->Cancel();
      return err;
    }
    if (platform::Error err = s->CloseSend()) {
      s->Cancel();
      return err;
    }
    return s;
  }

 private:
  const std::shared_ptr<Connection> cc_;
  const std::string service_name_;
};

}  // namespace zb::rpcstack
