/*
 * Derives descriptor data from the library's registered files: serialized and gzip forms, index
 * paths, flattened declaration lists and method options. RawDescGZIP builds on RawDescriptor and
 * keeps its result for each file in a process-wide table of cells. The option readers go through
 * LastOption, which searches the unknown fields of a method's options by number and wire type.
 */
#include "platform/prototext/descriptors.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/unknown_field_set.h>

#include "platform/gzip.h"

namespace zb::prototext {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::UnknownField;

// Stored deflate blocks in a gzip container: the descriptor is kept readable
// to any gzip reader without paying for compression. zlib fails here only
// when it cannot allocate; the descriptor then has no gzip form (empty).
std::string GzipStored(const std::string& raw) {
  platform::Result<std::string> gz = platform::GzipCompress(raw, platform::kGzipNoCompression);
  return gz.ok() ? std::move(*gz) : std::string();
}

// bytes is written only inside the call_once on once and read only after it, so readers need no
// lock.
struct GzipCell {
  std::once_flag once;
  std::string bytes;
};

// Process-wide, never destroyed: the kept bytes outlive every caller.
GzipCell* CellFor(const FileDescriptor* file) {
  static auto* mu = new std::mutex;
  static auto* cells = new std::unordered_map<const FileDescriptor*, std::unique_ptr<GzipCell>>;
  // The lock covers the lookup alone; compression happens later under the cell's own flag, so a
  // slow first call for one file does not hold up others. The cell's address stays fixed as the
  // map grows.
  std::lock_guard<std::mutex> lock(*mu);
  auto& cell = (*cells)[file];
  if (!cell) cell = std::make_unique<GzipCell>();
  return cell.get();
}

// The last occurrence of an option field wins, as when the options are decoded.
const UnknownField* LastOption(const MethodDescriptor* method, int number,
                               UnknownField::Type type) {
  if (method == nullptr) return nullptr;
  const auto& unknown = method->options().unknown_fields();
  const UnknownField* found = nullptr;
  for (int i = 0; i < unknown.field_count(); ++i) {
    const UnknownField& f = unknown.field(i);
    // An occurrence with another wire type is passed over, so it cannot hide an earlier one that
    // fits.
    if (f.number() == number && f.type() == type) found = &f;
  }
  return found;
}

int EnumOption(const MethodDescriptor* method, int number) {
  const UnknownField* f = LastOption(method, number, UnknownField::TYPE_VARINT);
  // Negative enum values are sign-extended to 64 bits on the wire, so cutting to 32 bits gives
  // them back: all ones becomes -1. An absent option gives 0.
  return f ? static_cast<int>(static_cast<int32_t>(f->varint())) : 0;
}

// All nested messages of m are listed before any of them is entered. Joining the first and last
// loops would change the order, and with it the positions callers see.
void Visit(const Descriptor* m, FlatFile* flat) {
  for (int i = 0; i < m->nested_type_count(); ++i) flat->messages.push_back(m->nested_type(i));
  for (int i = 0; i < m->enum_type_count(); ++i) flat->enums.push_back(m->enum_type(i));
  for (int i = 0; i < m->extension_count(); ++i) flat->extensions.push_back(m->extension(i));
  for (int i = 0; i < m->nested_type_count(); ++i) Visit(m->nested_type(i), flat);
}

}  // namespace

std::string RawDescriptor(const FileDescriptor* file) {
  google::protobuf::FileDescriptorProto proto;
  file->CopyTo(&proto);
  // CopyTo leaves the JSON names out. This call fills them into the proto that CopyTo has built,
  // so it must come second.
  file->CopyJsonNameTo(&proto);
  std::string out;
  {
    // The streams may hold out larger than the text while they live; leaving this block trims it,
    // so out is complete only afterwards.
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    proto.SerializePartialToCodedStream(&coded);
  }
  return out;
}

const std::string& RawDescGZIP(const FileDescriptor* file) {
  GzipCell* cell = CellFor(file);
  // Concurrent first callers wait here until the one running the lambda is done. An empty result
  // is kept like any other and not tried again.
  std::call_once(cell->once, [&] { cell->bytes = GzipStored(RawDescriptor(file)); });
  return cell->bytes;
}

const FileDescriptor* FileInit(std::string_view path) {
  return google::protobuf::DescriptorPool::generated_pool()->FindFileByName(std::string(path));
}

std::vector<int> IndexPath(const Descriptor* message) {
  std::vector<int> path;
  // The walk goes from the message outwards, so the path is collected backwards: for {8, 1, 0} it
  // pushes 0, 1, 8. A null message gives an empty path.
  for (const Descriptor* m = message; m != nullptr; m = m->containing_type())
    path.push_back(m->index());
  std::reverse(path.begin(), path.end());
  return path;
}

std::vector<int> IndexPath(const EnumDescriptor* e) {
  std::vector<int> path;
  if (e->containing_type() != nullptr) path = IndexPath(e->containing_type());
  path.push_back(e->index());
  return path;
}

FlatFile Flatten(const FileDescriptor* file) {
  FlatFile flat;
  for (int i = 0; i < file->message_type_count(); ++i)
    flat.messages.push_back(file->message_type(i));
  for (int i = 0; i < file->enum_type_count(); ++i) flat.enums.push_back(file->enum_type(i));
  for (int i = 0; i < file->extension_count(); ++i) flat.extensions.push_back(file->extension(i));
  // Runs after all top-level declarations are in, so nested ones follow every top-level one in
  // each list.
  for (int i = 0; i < file->message_type_count(); ++i) Visit(file->message_type(i), &flat);
  flat.services = file->service_count();
  return flat;
}

int SecurityLevel(const MethodDescriptor* method) {
  return EnumOption(method, kSecurityLevelField);
}
int RequestFormat(const MethodDescriptor* method) {
  return EnumOption(method, kRequestFormatField);
}
int ResponseFormat(const MethodDescriptor* method) {
  return EnumOption(method, kResponseFormatField);
}

std::string LegacyResultType(const MethodDescriptor* method) {
  const UnknownField* f =
      LastOption(method, kLegacyResultTypeField, UnknownField::TYPE_LENGTH_DELIMITED);
  return f ? f->length_delimited() : std::string();
}

}  // namespace zb::prototext
