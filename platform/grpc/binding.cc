#include "platform/grpc/binding.h"

#include <any>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "platform/exit.h"
#include "platform/gzip.h"
#include "platform/prototext/codec.h"

namespace zb::rpcstack {

std::string RenamedServiceFile(const ServiceDesc& desc, std::string_view service,
                               std::string_view name) {
  const std::string* path = std::any_cast<std::string>(&desc.metadata);
  if (path == nullptr) {
    platform::Fatal(platform::Sprintf("metadata of the %s service description is not a file path",
                                      service));
  }
  const google::protobuf::FileDescriptor* fd =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName(*path);
  const google::protobuf::ServiceDescriptor* sd =
      fd ? fd->FindServiceByName(std::string(service)) : nullptr;
  if (sd == nullptr) {
    platform::Fatal(platform::Sprintf("registry lookup of schema file %q failed: %s", *path,
                                      fd ? "it declares no service " + std::string(service)
                                         : std::string("not found")));
  }
  const std::string n(name);
  const size_t dot = n.rfind('.');
  google::protobuf::FileDescriptorProto rec;
  rec.set_name("rename-" + n + "-" + sd->full_name());
  rec.set_package(dot == std::string::npos ? std::string() : n.substr(0, dot));
  rec.add_dependency(*path);
  google::protobuf::ServiceDescriptorProto* svc = rec.add_service();
  sd->CopyTo(svc);
  svc->set_name(dot == std::string::npos ? n : n.substr(dot + 1));
  rec.set_syntax(google::protobuf::FileDescriptor::SyntaxName(fd->syntax()));
  auto bytes = prototext::Marshal(rec);
  if (!bytes.ok()) platform::Fatal(platform::Sprintf("failed to marshal fd: %v", bytes.error()));
  auto gz = platform::GzipCompress(*bytes);
  if (!gz.ok()) platform::Fatal(gz.error().message());
  return std::move(*gz);
}

}  // namespace zb::rpcstack
