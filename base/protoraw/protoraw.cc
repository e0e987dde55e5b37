/*
 * Carries encoded bytes through size, encode, decode and merge as plain string operations. Only
 * the text form looks inside them, parsing them as unknown fields to choose between empty and
 * quoted output. Codecs reach the operations through the function table of ProtoMethods, and
 * reflection users through View, which keeps a pointer to the message and not a copy. Init has to
 * run before the type's descriptor is asked for, which is null until then.
 */
#include "base/protoraw/protoraw.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>

#include "platform/exit.h"
#include "platform/init.h"
#include "platform/strconv.h"

namespace zb::protoraw {
namespace {

// The raw type lives in a pool of its own: it must not clash with, or be
// found among, the schema types of the process.
const google::protobuf::Descriptor* BuildDescriptor() {
  // Never freed: the pool owns the descriptor returned here, which has to stay valid as long as
  // the process runs.
  static auto* pool = new google::protobuf::DescriptorPool;
  google::protobuf::FileDescriptorProto file;
  file.set_name("zunderby/base/protoraw/protoraw.proto");
  file.set_package("zunderby.base.protoraw");
  file.set_syntax("proto2");
  file.add_message_type()->set_name("Message");
  const google::protobuf::FileDescriptor* built = pool->BuildFile(file);
  if (built == nullptr) platform::Fatal("protoraw: cannot build the raw message type");
  return built->message_type(0);
}

const google::protobuf::Descriptor* descriptor = nullptr;

bool WellFormed(std::string_view b) {
  google::protobuf::UnknownFieldSet fields;
  return fields.ParseFromArray(b.data(), static_cast<int>(b.size()));
}

size_t SizeOf(const Message* m) { return m == nullptr ? 0 : m->raw.size(); }
void EncodeTo(const Message* m, std::string* out) {
  if (m != nullptr) out->append(m->raw);
}
// Takes the bytes without checking them; malformed input shows up only in String.
void DecodeFrom(Message* m, std::string_view in) { m->raw.append(in); }
bool MergeFrom(Message* dst, const Message* src) {
  if (src == nullptr || dst == nullptr) return false;
  // Joining two encodings is a merge by the wire format's own rules: a later singular value wins
  // and repeated ones add up.
  dst->raw.append(src->raw);
  return true;
}
bool CheckInitialized(const Message*) { return true; }

[[noreturn]] void InvalidField() { platform::Fatal("invalid field descriptor"); }

}  // namespace

std::string String(const Message* m) {
  if (m == nullptr) return "<nil>";
  // An empty message parses as zero fields, so it gives the empty text too.
  if (WellFormed(m->raw)) return "";
  return platform::Quote(m->raw);
}

std::string_view Bytes(const Message* m) {
  // The view points into the message and goes stale once raw changes or the message is destroyed.
  return m == nullptr ? std::string_view() : std::string_view(m->raw);
}

std::string Message::String() const { return protoraw::String(this); }
View Message::ProtoReflect() { return View(this); }

const Methods& ProtoMethods() {
  static const Methods methods{true, SizeOf, EncodeTo, DecodeFrom, MergeFrom, CheckInitialized};
  return methods;
}

const google::protobuf::Descriptor* MessageType::Descriptor() const { return descriptor; }
// GetUnknown still works on this view, as Bytes turns the null message into an empty view.
View MessageType::Zero() const { return View(nullptr); }

const MessageType& Type() {
  static const MessageType type;
  return type;
}

// The argument is not looked at, so a null descriptor ends the process with the same message.
void View::Has(const google::protobuf::FieldDescriptor*) const { InvalidField(); }
void View::Clear(const google::protobuf::FieldDescriptor*) { InvalidField(); }
void View::Get(const google::protobuf::FieldDescriptor*) const { InvalidField(); }
void View::Set(const google::protobuf::FieldDescriptor*) { InvalidField(); }
void View::Mutable(const google::protobuf::FieldDescriptor*) { InvalidField(); }
void View::NewField(const google::protobuf::FieldDescriptor*) const { InvalidField(); }
void View::WhichOneof(const google::protobuf::OneofDescriptor*) const {
  platform::Fatal("invalid oneof descriptor");
}

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    descriptor = BuildDescriptor();
  });
}

}  // namespace zb::protoraw
