// A message that holds an already encoded message as opaque bytes and takes
// part in encoding, decoding and merging without ever decoding them. The
// internal RPC codec sends headers built once this way.
//
//   protoraw::Message m;
//   m.raw = header_bytes;           // encoded once
//   ProtoMethods().encode(&m, &out);  // appended as they are
//
// Its type is a message "Message" with no fields, so every byte counts as an
// unknown field; the type is built at start-up and registered nowhere.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>

namespace zb::protoraw {

class View;

class Message {
 public:
  Message() = default;
  explicit Message(std::string raw) : raw(std::move(raw)) {}

  // The encoded bytes.
  std::string raw;

  std::string_view Bytes() const { return raw; }
  void Reset() { raw.clear(); }
  // See String(const Message*).
  std::string String() const;
  // The reflective view over this message.
  View ProtoReflect();
};

// Null-safe forms: "<nil>" for a null message; the empty text when the bytes
// are a sequence of well-formed wire fields (the text form writes no unknown
// fields, and there are no others); otherwise the bytes as one quoted text.
std::string String(const Message* m);
std::string_view Bytes(const Message* m);

// The fast paths the codec drives instead of reflection.
struct Methods {
  bool deterministic = true;  // encoding is deterministic
  // The length of the bytes (0 for null).
  size_t (*size)(const Message* m);
  // Appends the bytes to `out`.
  void (*encode)(const Message* m, std::string* out);
  // Appends `in` to the bytes; a decoder that does not merge resets first.
  void (*decode)(Message* m, std::string_view in);
  // Appends the source's bytes and reports the merge done; false (leave it
  // to the general path) when the source is null.
  bool (*merge)(Message* dst, const Message* src);
  // Always true: there are no required fields.
  bool (*check_initialized)(const Message* m);
};
const Methods& ProtoMethods();

// The raw type: its descriptor, new messages and the null message's view.
class MessageType {
 public:
  const google::protobuf::Descriptor* Descriptor() const;
  std::unique_ptr<Message> New() const { return std::make_unique<Message>(); }
  View Zero() const;
};
const MessageType& Type();

// The reflective view. The type has no fields, so every field or oneof
// operation is a programming error and ends the process ("invalid field
// descriptor", "invalid oneof descriptor").
class View {
 public:
  explicit View(Message* m) : m_(m) {}

  const google::protobuf::Descriptor* Descriptor() const { return Type().Descriptor(); }
  const MessageType& Type() const { return protoraw::Type(); }
  std::unique_ptr<Message> New() const { return Type().New(); }
  Message* Interface() const { return m_; }
  // Visits nothing.
  void Range(const std::function<bool(const google::protobuf::FieldDescriptor*)>&) const {}
  std::string_view GetUnknown() const { return Bytes(m_); }
  void SetUnknown(std::string_view b) { m_->raw.assign(b); }
  bool IsValid() const { return true; }
  const Methods& ProtoMethods() const { return protoraw::ProtoMethods(); }

  [[noreturn]] void Has(const google::protobuf::FieldDescriptor* f) const;
  [[noreturn]] void Clear(const google::protobuf::FieldDescriptor* f);
  [[noreturn]] void Get(const google::protobuf::FieldDescriptor* f) const;
  [[noreturn]] void Set(const google::protobuf::FieldDescriptor* f);
  [[noreturn]] void Mutable(const google::protobuf::FieldDescriptor* f);
  [[noreturn]] void NewField(const google::protobuf::FieldDescriptor* f) const;
  [[noreturn]] void WhichOneof(const google::protobuf::OneofDescriptor* o) const;

 private:
  Message* m_;
};

void Init();

}  // namespace zb::protoraw
