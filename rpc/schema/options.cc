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
    const FieldDescriptor* f = d->FindFieldByNumber(static_cast<int32_t>(number));
    if (f != nullptr) r->ClearField(&copy, f);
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
  const int64_t max = std::chrono::duration_cast<std::chrono::seconds>(kMaxFailureBackoff).count();
  return std::chrono::seconds(seconds > max ? max : seconds);
}

}  // namespace zb::rpcschema
