/*
 * Holds the non-template half of the service bindings: rebuilding a schema record under a new
 * service name, checking handlers as they enter a HandlerTable, and stopping when a server has the
 * wrong type. Mistakes in a description or server end the process through Fatal, while a refused
 * handler or an unset method comes back as an Error.
 */
#include "platform/grpc/binding.h"

#include <any>
#include <mutex>
#include <typeinfo>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "platform/exit.h"
#include "platform/gzip.h"
#include "platform/prototext/codec.h"

namespace zb::rpcstack {

std::string RenamedServiceFile(const ServiceDesc& desc, std::string_view service,
                               std::string_view name) {
  // The pointer form of any_cast returns null on a type mismatch instead of throwing, so the
  // failure can name the service.
  const std::string* path = std::any_cast<std::string>(&desc.metadata);
  if (path == nullptr) {
    platform::Fatal(
        platform::Sprintf("metadata of the %s service description is not a file path", service));
  }
  const google::protobuf::FileDescriptor* fd =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName(*path);
  const google::protobuf::ServiceDescriptor* sd =
      fd ? fd->FindServiceByName(std::string(service)) : nullptr;
  if (sd == nullptr) {
    platform::Fatal(platform::Sprintf(
        "registry lookup of schema file %q failed: %s", *path,
        fd ? "it declares no service " + std::string(service) : std::string("not found")));
  }
  // The last dot splits the full name: "a.b.Greeter" gives package "a.b" and service "Greeter". A
  // name without a dot becomes the service name, with an empty package.
  const std::string n(name);
  const size_t dot = n.rfind('.');
  google::protobuf::FileDescriptorProto rec;
  rec.set_name("rename-" + n + "-" + sd->full_name());
  rec.set_package(dot == std::string::npos ? std::string() : n.substr(0, dot));
  rec.add_dependency(*path);
  google::protobuf::ServiceDescriptorProto* svc = rec.add_service();
  // The copy refers to message types by full name, so they resolve through the dependency above
  // despite the new package. It also brings the old service name, so set_name must come after it.
  sd->CopyTo(svc);
  svc->set_name(dot == std::string::npos ? n : n.substr(dot + 1));
  rec.set_syntax(google::protobuf::FileDescriptor::SyntaxName(fd->syntax()));
  auto bytes = prototext::Marshal(rec);
  if (!bytes.ok()) platform::Fatal(platform::Sprintf("failed to marshal fd: %v", bytes.error()));
  // One call both writes and closes the compressor; its error says which.
  auto gz = platform::GzipCompress(*bytes);
  if (!gz.ok()) platform::Fatal(platform::Sprintf("gzip Write: %v", gz.error()));
  return std::move(*gz);
}

platform::Error HandlerTable::Set(std::string_view method, std::any fn) {
  auto it = shapes_.find(method);
  if (it == shapes_.end()) {
    return platform::Errorf("Unknown method name for service %q: %q", service_, method);
  }
  // The types must be equal, not merely convertible: a bare lambda with a fitting signature is
  // refused until it is wrapped in the wanted type.
  if (fn.type() != *it->second.type) {
    return platform::Errorf("Invalid handler type for method %q: %s, want %s", method,
                            TypeName(fn.type()), it->second.type_name);
  }
  std::lock_guard<std::mutex> l(mu_);
  handlers_.insert_or_assign(std::string(method), std::move(fn));
  return {};
}

std::string HandlerTable::TypeName(const std::type_info& t) const {
  // An empty std::any reports void as its type.
  if (t == typeid(void)) return "<empty>";
  for (const auto& [_, shape] : shapes_) {
    if (*shape.type == t) return shape.type_name;
  }
  return platform::DemangledName(t);
}

platform::Error HandlerTable::NotImplemented(std::string_view method) {
  return NewStatusError(Code::kUnimplemented,
                        platform::Sprintf("method %q not implemented", method));
}

// The null test comes first because typeid on a dereferenced null pointer throws; otherwise it
// yields the server's dynamic type.
void DieNotHandlerMap(const char* caller, const UnimplementedService* srv, const char* want) {
  platform::Fatal(
      platform::Sprintf("%s: %s is not an %s", caller,
                        srv ? platform::DemangledName(typeid(*srv)) : std::string("<nil>"), want));
}

}  // namespace zb::rpcstack
