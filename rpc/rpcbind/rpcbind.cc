/*
 * Finds and calls the code that serves a stream, whatever type the implementation has, and builds
 * the descriptors that bindings register. CallOperation picks a callable, either the served
 * function itself or an entry of the server's operation table, lets each parameter convert its
 * argument, and invokes it only when all of them fit. TypeNameOf supplies the printed type for the
 * fatal messages, both here and in BadRequest's sibling BadServer, which the unary handler in the
 * header reaches when its cast to the interface fails. Nothing here keeps state between calls.
 */
#include "rpc/rpcbind/rpcbind.h"

#include <algorithm>

namespace zb::rpcbind {

// The pointer form of any_cast gives null on a type mismatch instead of throwing, so the cases can
// be tried in turn. An empty any and a ServerRef holding null both print as "<nil>".
std::string TypeNameOf(const std::any& impl) {
  if (const ServerRef* s = std::any_cast<ServerRef>(&impl)) {
    return *s ? (*s)->TypeName() : "<nil>";
  }
  if (const Function* f = std::any_cast<Function>(&impl)) return f->TypeName();
  if (!impl.has_value()) return "<nil>";
  return platform::DemangledName(impl.type());
}

namespace {

// Whether `c` takes exactly `args` and gives one error.
bool Fits(const Callable& c, std::span<const Arg> args, std::vector<void*>* accepted) {
  // The count is compared first, which keeps c.params[i] in range below. A callable returning a
  // pair has two results and is refused here.
  if (c.params.size() != args.size() || c.results != 1 || !c.resultIsError) return false;
  for (size_t i = 0; i < args.size(); i++) {
    // The result is the argument cast to the parameter's own type, whose address can differ from
    // that of the base pointer in Arg. Invoke must therefore get these pointers and not the ones
    // in args.
    void* p = c.params[i].accept(args[i]);
    if (p == nullptr) return false;
    accepted->push_back(p);
  }
  return true;
}

}  // namespace

platform::Error CallOperation(const std::any& impl, std::string_view name,
                              std::span<const Arg> args) {
  // For a served function the name is ignored and the receiver stays null, since its invoke
  // doesn't use one.
  const Callable* c = nullptr;
  void* receiver = nullptr;
  if (const Function* f = std::any_cast<Function>(&impl)) {
    c = &f->callable();
  } else {
    const ServerRef* s = std::any_cast<ServerRef>(&impl);
    // A server without a table and a table without the name both leave c null and end in the same
    // fatal message.
    const OperationTable* ops = (s && *s) ? (*s)->Operations() : nullptr;
    if (ops) c = ops->Find(name);
    if (c == nullptr) {
      log::Fatalf("invalid server type %s: neither a function, nor a type with a %q method",
                  TypeNameOf(impl), name);
    }
    receiver = s->get();
  }
  std::vector<void*> accepted;
  // Fits may leave a partly filled vector when it fails, which doesn't matter because Fatalf ends
  // the process before invoke.
  if (!Fits(*c, args, &accepted)) log::Fatalf("invalid server type %s", TypeNameOf(impl));
  return c->invoke(receiver, accepted);
}

namespace internal {

void BadRequest(const google::protobuf::Message* req, const google::protobuf::Descriptor* want) {
  log::Fatalf("interface conversion: request is %s, not *%s",
              req ? "*" + req->GetDescriptor()->full_name() : "nil", want->full_name());
}

void BadServer(const std::any& impl, const std::string& iface,
               std::span<const std::string_view> ops) {
  const ServerRef* s = std::any_cast<ServerRef>(&impl);
  const Function* f = std::any_cast<Function>(&impl);
  // Without a server there is nothing to name as missing.
  if (ops.empty() || !((s && *s) || f)) {
    log::Fatalf("interface conversion: %s is not %s", TypeNameOf(impl), iface);
  }
  // A server of another type offers what its operation table names, and a
  // function offers no operation at all.
  const OperationTable* offered = (s && *s) ? (*s)->Operations() : nullptr;
  // Sorting a copy makes the reported name independent of declaration order. With operations Write
  // and Read and a server offering only Write, the message names Read; for a function, which
  // offers none, it also names Read.
  std::vector<std::string_view> sorted(ops.begin(), ops.end());
  std::sort(sorted.begin(), sorted.end());
  // This name stands when the table offers every operation and yet the server isn't of the
  // interface's type.
  std::string_view missing = sorted.front();
  for (std::string_view op : sorted) {
    if (offered == nullptr || offered->Find(op) == nullptr) {
      missing = op;
      break;
    }
  }
  log::Fatalf("interface conversion: %s is not %s: missing method %s", TypeNameOf(impl), iface,
              missing);
}

}  // namespace internal

rpc::MethodDesc MethodOf(std::string name, std::string package,
                         const google::protobuf::Message* argument,
                         const google::protobuf::Message* result, rpc::MethodHandler handler,
                         std::string securityLevel, std::string requestFormat,
                         std::string responseFormat) {
  rpc::MethodDesc m;
  m.MethodName = std::move(name);
  m.PackageName = std::move(package);
  m.ArgumentType = argument;
  m.ResultType = result;
  m.Handler = std::move(handler);
  // The bits are worked out before the strings are moved into the descriptor, because a moved-from
  // string no longer tells whether a setting was given.
  if (!securityLevel.empty()) m.OptionalFields |= rpc::kMethodSecurityLevel;
  if (!responseFormat.empty()) m.OptionalFields |= rpc::kMethodResponseFormat;
  if (!requestFormat.empty()) m.OptionalFields |= rpc::kMethodRequestFormat;
  m.SecurityLevel = std::move(securityLevel);
  m.RequestFormat = std::move(requestFormat);
  m.ResponseFormat = std::move(responseFormat);
  return m;
}

rpc::StreamDesc StreamOf(std::string name, std::string package,
                         const google::protobuf::Message* client,
                         const google::protobuf::Message* server, rpc::StreamHandler handler,
                         std::string securityLevel, const google::protobuf::Message* legacyResult) {
  rpc::StreamDesc s;
  s.StreamName = std::move(name);
  s.PackageName = std::move(package);
  s.ClientMessageType = client;
  s.ServerMessageType = server;
  s.Handler = std::move(handler);
  // Unlike the security level and the legacy type, the token unit is set on every stream, so its
  // bit is too.
  s.TokenUnit = "BYTE";
  s.OptionalFields |= rpc::kStreamTokenUnit;
  if (!securityLevel.empty()) s.OptionalFields |= rpc::kStreamSecurityLevel;
  s.SecurityLevel = std::move(securityLevel);
  if (legacyResult) {
    s.LegacyResultType = legacyResult;
    s.OptionalFields |= rpc::kStreamLegacyResultType;
  }
  return s;
}

}  // namespace zb::rpcbind
