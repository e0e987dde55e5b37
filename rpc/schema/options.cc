#include "rpc/schema/options.h"

#include <memory>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "platform/prototext/text.h"
#include "security/quarn/l2/internal/lib/psp/psp.pb.h"

namespace zb::rpcschema {
namespace internal {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

bool IsPspKey(const FieldDescriptor* f) {
  return f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE &&
         f->message_type() == security_quarn_l2::PspTrafficKeyProto::descriptor();
}

// Both options messages share the shape: a repeated int64 list of field
// numbers to hide.
template <class Options>
std::string Redact(const Options& m) {
  const Descriptor* d = m.GetDescriptor();
  bool has_key = false;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (IsPspKey(f) && m.GetReflection()->HasField(m, f)) has_key = true;
  }
  if (m.sensitive_options_size() == 0 && !has_key) return prototext::TextString(m);

  Options copy(m);
  const auto* r = copy.GetReflection();
  for (int64_t number : m.sensitive_options()) {
    const int32_t n = static_cast<int32_t>(number);
    const FieldDescriptor* f = d->FindFieldByNumber(n);
    if (f != nullptr) r->ClearField(&copy, f);
    // A field a newer peer knows and our schema does not is kept among the
    // unknown fields, which the text form prints by number.
    if (f == nullptr && n > 0) r->MutableUnknownFields(&copy)->DeleteByNumber(n);
  }
  for (int i = 0; i < d->field_count(); ++i) {
    if (IsPspKey(d->field(i))) r->ClearField(&copy, d->field(i));
  }
  return prototext::TextString(copy);
}

}  // namespace internal

std::string RedactedText(const RPC_ClientChannelOptions& m) { return internal::Redact(m); }
std::string RedactedText(const RPC_ServerChannelOptions& m) { return internal::Redact(m); }

platform::Duration FailureBackoff(const RPC_ConnectionFailureStatus& s) {
  if (!s.has_backoff()) return platform::Duration::zero();
  const int64_t seconds = s.backoff().seconds();
  if (seconds <= 0) return platform::Duration::zero();
  // The server's wait is honoured whole; only a value the duration type
  // cannot hold is cut, at the longest whole-second wait it can.
  constexpr int64_t kMax =
      std::chrono::duration_cast<std::chrono::seconds>(platform::Duration::max()).count();
  return std::chrono::seconds(seconds > kMax ? kMax : seconds);
}

}  // namespace zb::rpcschema
