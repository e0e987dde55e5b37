// What every schema file offers beyond protoc's generated API: its raw and
// gzip descriptors, its start-up, the index paths and flattened order of its
// declarations, and the framework method options that the runtime's
// descriptor schema lacks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

namespace zb::prototext {

// The file's serialized FileDescriptorProto as registered, every field with
// its JSON name (lower camel case of the field name). Deterministic.
std::string RawDescriptor(const google::protobuf::FileDescriptor* file);

// The gzip form of RawDescriptor(file): a gzip container of stored blocks
// that any gzip reader expands to exactly the raw descriptor. Computed on the
// first call for that file (concurrent first callers compute it once); later
// calls return the same bytes. The reference stays valid for the process's life.
const std::string& RawDescGZIP(const google::protobuf::FileDescriptor* file);

// The file start-up: builds the registered file `path` ("zunderby/api/http.proto")
// and, before it, every file it imports. A later call returns the same file at
// once. Null when no file of that path is registered.
const google::protobuf::FileDescriptor* FileInit(std::string_view path);

// The index path of a message: its position among the file's top-level
// messages, then among its parent's nested messages, down to the message.
std::vector<int> IndexPath(const google::protobuf::Descriptor* message);
// The index path of an enum: for a top-level enum its position among the
// file's enums; for a nested enum the containing message's path followed by
// the enum's position among that message's enums.
std::vector<int> IndexPath(const google::protobuf::EnumDescriptor* e);

// The file's declarations in flattened order: top-level declarations in
// declaration order, then the top-level messages walked depth-first, each
// visited message adding its nested messages (map entries included), enums
// and extensions. The sizes are the type-builder counts.
struct FlatFile {
  std::vector<const google::protobuf::EnumDescriptor*> enums;
  std::vector<const google::protobuf::Descriptor*> messages;
  std::vector<const google::protobuf::FieldDescriptor*> extensions;
  int services = 0;
};
FlatFile Flatten(const google::protobuf::FileDescriptor* file);

// The framework's method options. Their values are unknown fields of the
// runtime's MethodOptions; absent options give the defaults.
inline constexpr int kSecurityLevelField = 13;
inline constexpr int kResponseFormatField = 15;
inline constexpr int kRequestFormatField = 17;
inline constexpr int kLegacyResultTypeField = 23;

// security_level: NONE 0, INTEGRITY 1, PRIVACY_AND_INTEGRITY 2,
// STRONG_PRIVACY_AND_INTEGRITY 3.
enum SecurityLevelValue : int {
  NONE = 0,
  INTEGRITY = 1,
  PRIVACY_AND_INTEGRITY = 2,
  STRONG_PRIVACY_AND_INTEGRITY = 3,
};
// request_format and response_format: UNCOMPRESSED 0, FENNICK_COMPRESSED 1.
enum FormatValue : int {
  UNCOMPRESSED = 0,
  FENNICK_COMPRESSED = 1,
};

int SecurityLevel(const google::protobuf::MethodDescriptor* method);
int RequestFormat(const google::protobuf::MethodDescriptor* method);
int ResponseFormat(const google::protobuf::MethodDescriptor* method);
// The legacy result type's full name as the schema writes it; empty when unset.
std::string LegacyResultType(const google::protobuf::MethodDescriptor* method);

}  // namespace zb::prototext
