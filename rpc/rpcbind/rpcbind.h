// The kit the internal-RPC service bindings are made of: the base every
// served implementation derives from, the one unary handler every method
// shares, the two stream handlers (one request then a stream of responses;
// both sides streaming), descriptor builders, and the table of named
// operations through which stream handlers find what to call on a server of
// any type.
//
// A handler receives the implementation as a std::any holding a ServerRef
// (an object) or a Function (a plain function):
//
//   class Impl : public loggingrpc::LoggingServiceV2Server { ... };
//   desc.Methods[0].Handler(rpcbind::Serve(std::make_shared<Impl>()), call, &req);
//
// Misuse (a request of another type, an implementation without the
// interface, an operation of the wrong shape) is a programming error and
// ends the process.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "base/log/log.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/fmt.h"
#include "rpc/rpc/call.h"
#include "rpc/rpc/stream.h"
#include "rpc/rpc/types.h"

namespace zb::rpcbind {

class OperationTable;

// The name %T prints for a value of T. Specialise it for a type whose
// printed name must differ from its C++ name.
template <class T>
struct TypeNameTrait {
  static std::string Name() { return platform::TypeName<T>(); }
};

// The base of every service implementation a binding serves.
class Server {
 public:
  virtual ~Server() = default;
  // The operations a stream handler may call by name; none by default.
  virtual const OperationTable* Operations() const { return nullptr; }
  // The implementation's type as %T prints it.
  virtual std::string TypeName() const { return "*" + platform::DemangledName(typeid(*this)); }
};
using ServerRef = std::shared_ptr<Server>;

// The form in which handlers receive an implementation object.
inline std::any Serve(ServerRef s) { return std::any(std::move(s)); }

// The base of every stream wrapper, so an operation's stream parameter can
// be tested against the wrapper at run time.
class StreamArg {
 public:
  virtual ~StreamArg() = default;
};

// One argument offered to an operation: a request message or a stream
// wrapper.
struct Arg {
  const google::protobuf::Message* message = nullptr;
  StreamArg* stream = nullptr;
};

// What one parameter of an operation takes.
struct Param {
  std::string typeName;
  // The argument in the parameter's own type, or nullptr when the
  // parameter cannot take it.
  void* (*accept)(const Arg& a) = nullptr;
};

// A callable with its parameter and result kinds. Receivers of operations
// are not among `params`.
struct Callable {
  std::vector<Param> params;
  int results = 0;  // how many results the callable gives
  bool resultIsError = false;
  std::string resultName;
  // Calls with the arguments already accepted by `params`, in order.
  std::function<platform::Error(void* receiver, std::span<void* const> args)> invoke;
};

namespace internal {

template <class P>
Param ParamOf() {
  using D = std::remove_cvref_t<P>;
  using B = std::remove_cv_t<std::remove_pointer_t<D>>;
  Param p;
  p.typeName = TypeNameTrait<B>::Name();
  p.accept = [](const Arg& a) -> void* {
    // Messages and streams are taken by reference or pointer; a parameter
    // taken by value can take neither.
    if constexpr (std::is_polymorphic_v<B> && (std::is_reference_v<P> || std::is_pointer_v<D>)) {
      if (a.message) {
        if constexpr (std::is_base_of_v<B, google::protobuf::Message> ||
                      std::is_base_of_v<google::protobuf::Message, B>) {
          return const_cast<B*>(dynamic_cast<const B*>(a.message));
        }
        return nullptr;
      }
      if (a.stream) return dynamic_cast<B*>(a.stream);
    }
    return nullptr;
  };
  return p;
}

template <class P>
decltype(auto) ArgAs(void* p) {
  using D = std::remove_cvref_t<P>;
  if constexpr (std::is_pointer_v<D>) {
    return static_cast<D>(p);
  } else {
    return *static_cast<std::remove_reference_t<P>*>(p);
  }
}

template <class T>
struct IsTuple : std::false_type {};
template <class... T>
struct IsTuple<std::tuple<T...>> : std::true_type {};
template <class A, class B>
struct IsTuple<std::pair<A, B>> : std::true_type {};

template <class R>
constexpr int ResultCount() {
  if constexpr (std::is_void_v<R>) {
    return 0;
  } else if constexpr (IsTuple<R>::value) {
    return static_cast<int>(std::tuple_size_v<R>);
  } else {
    return 1;
  }
}

template <class R>
std::string ResultName() {
  if constexpr (std::is_void_v<R>) {
    return "";
  } else {
    return TypeNameTrait<R>::Name();
  }
}

template <class R, class... P>
Callable Describe() {
  Callable c;
  (c.params.push_back(ParamOf<P>()), ...);
  c.results = ResultCount<R>();
  c.resultIsError = c.results == 1 && std::is_convertible_v<R, platform::Error>;
  c.resultName = ResultName<R>();
  return c;
}

template <class R>
platform::Error ToError(R&& r) {
  if constexpr (std::is_convertible_v<R, platform::Error>) {
    return platform::Error(std::forward<R>(r));
  } else {
    return {};  // shapes other than one error result are refused before any call
  }
}

template <class F, class R, class... P, size_t... I>
platform::Error InvokeWith(F& f, std::span<void* const> args, std::index_sequence<I...>) {
  if constexpr (std::is_void_v<R>) {
    f(ArgAs<P>(args[I])...);
    return {};
  } else {
    return ToError(f(ArgAs<P>(args[I])...));
  }
}

}  // namespace internal

// An operation of a server type, named and bound to a member function.
template <class T, class R, class... P>
Callable Method(R (T::*m)(P...)) {
  Callable c = internal::Describe<R, P...>();
  c.invoke = [m](void* receiver, std::span<void* const> args) {
    auto f = [&](auto&&... a) -> decltype(auto) {
      return (static_cast<T*>(receiver)->*m)(std::forward<decltype(a)>(a)...);
    };
    return internal::InvokeWith<decltype(f), R, P...>(f, args, std::index_sequence_for<P...>{});
  };
  return c;
}

// A plain function served in place of an object.
class Function {
 public:
  template <class R, class... P>
  Function(std::function<R(P...)> f) {  // NOLINT: converts like a function value
    c_ = internal::Describe<R, P...>();
    auto held = std::make_shared<std::function<R(P...)>>(std::move(f));
    c_.invoke = [held](void*, std::span<void* const> args) {
      return internal::InvokeWith<std::function<R(P...)>, R, P...>(*held, args,
                                                                   std::index_sequence_for<P...>{});
    };
    name_ = "func(";
    for (size_t i = 0; i < c_.params.size(); i++) {
      name_ += (i ? ", " : "") + c_.params[i].typeName;
    }
    name_ += ")";
    if (c_.results == 1) name_ += " " + c_.resultName;
    if (c_.results > 1) name_ += " (" + c_.resultName + ")";
  }
  template <class R, class... P>
  Function(R (*f)(P...)) : Function(std::function<R(P...)>(f)) {}  // NOLINT

  const Callable& callable() const { return c_; }
  const std::string& TypeName() const { return name_; }

 private:
  Callable c_;
  std::string name_;
};

// Operation name -> callable, for one server type.
class OperationTable {
 public:
  template <class T, class R, class... P>
  OperationTable& Add(std::string name, R (T::*m)(P...)) {
    ops_.emplace_back(std::move(name), Method(m));
    return *this;
  }
  const Callable* Find(std::string_view name) const {
    for (const auto& [n, c] : ops_) {
      if (n == name) return &c;
    }
    return nullptr;
  }

 private:
  std::vector<std::pair<std::string, Callable>> ops_;
};

// %T of whatever a handler was given.
std::string TypeNameOf(const std::any& impl);

// Finds the operation `name` on `impl` (or `impl` itself when it is a
// function), checks that it takes exactly `args` and gives one error, and
// calls it. Ends the process with "invalid server type %T: neither a
// function, nor a type with a %q method" when there is none, and with
// "invalid server type %T" when its shape does not fit.
platform::Error CallOperation(const std::any& impl, std::string_view name,
                              std::span<const Arg> args);

namespace internal {
[[noreturn]] void BadRequest(const google::protobuf::Message* req,
                             const google::protobuf::Descriptor* want);
// `ops`: the names of the interface's operations, of which the text names
// the first (by name) that the server does not offer.
[[noreturn]] void BadServer(const std::any& impl, const std::string& iface,
                            std::span<const std::string_view> ops);

// The names of the operations a server interface I declares, which I offers
// as a static OperationNames(); none when it does not.
template <class I>
std::vector<std::string_view> OperationNamesOf() {
  if constexpr (requires { I::OperationNames(); }) {
    return I::OperationNames();
  } else {
    return {};
  }
}
}  // namespace internal

// The one unary handler: checks that the request is exactly a Q, sees the
// implementation as I, calls M with the call's context and a new R, and
// makes that R the call's payload only when M succeeds.
template <class I, class Q, class R,
          platform::Error (I::*M)(const platform::ContextPtr&, const Q&, R*)>
platform::Error Unary(const std::any& impl, rpc::Call* call, const google::protobuf::Message* req) {
  static_assert(std::is_final_v<Q>, "generated messages are final: an exact type check suffices");
  if (req == nullptr || typeid(*req) != typeid(Q)) internal::BadRequest(req, Q::descriptor());
  auto resp = std::make_shared<R>();
  I* srv = nullptr;
  if (const ServerRef* s = std::any_cast<ServerRef>(&impl); s && *s) {
    srv = dynamic_cast<I*>(s->get());
  }
  if (srv == nullptr) {
    internal::BadServer(impl, TypeNameTrait<I>::Name(), internal::OperationNamesOf<I>());
  }
  platform::ContextPtr ctx = rpc::Call::Context(call);
  if (platform::Error err = (srv->*M)(ctx, static_cast<const Q&>(*req), resp.get())) return err;
  call->PayValue = std::move(resp);
  return {};
}

// The stream handler of a stream on which the client sends one Q and the
// server streams responses: the request is received before the server is
// looked at, so a receive error is the handler's result whatever the server
// is. Then the operation `name` (or the function served) is called with the
// request and a new wrapper W of the handler's context and stream.
template <class W, class Q>
platform::Error ServerStreaming(std::string_view name, const platform::ContextPtr& ctx,
                                const std::any& impl, rpc::Stream* stream) {
  Q req;
  if (platform::Error err = stream->RecvProto(&req)) return err;
  W w(ctx, stream);
  const Arg args[] = {{.message = &req}, {.stream = &w}};
  return CallOperation(impl, name, args);
}

// The stream handler of a stream on which both sides stream: the operation
// `name` (or the function served) is called with a new wrapper W, which
// does all receiving and sending.
template <class W>
platform::Error BidiStreaming(std::string_view name, const platform::ContextPtr& ctx,
                              const std::any& impl, rpc::Stream* stream) {
  W w(ctx, stream);
  const Arg args[] = {{.stream = &w}};
  return CallOperation(impl, name, args);
}

// A unary method's descriptor; the optional settings given (non-empty)
// set their bits.
rpc::MethodDesc MethodOf(std::string name, std::string package,
                         const google::protobuf::Message* argument,
                         const google::protobuf::Message* result, rpc::MethodHandler handler,
                         std::string securityLevel = "", std::string requestFormat = "",
                         std::string responseFormat = "");

// A stream's descriptor with the settings every stream of the bindings
// shares: tokens counted in bytes, the given security level, and the legacy
// result type when the stream is served as a legacy streaming method.
rpc::StreamDesc StreamOf(std::string name, std::string package,
                         const google::protobuf::Message* client,
                         const google::protobuf::Message* server, rpc::StreamHandler handler,
                         std::string securityLevel,
                         const google::protobuf::Message* legacyResult = nullptr);

}  // namespace zb::rpcbind
