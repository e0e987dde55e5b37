/*
 * Turns a failed call's platform error into an APIError with its detail messages decoded and
 * sorted by type. FromError is the entry: for an RPC status it decodes the serialized details
 * through StatusDetails, for an HTTP error it maps the JSON body through ParseHTTPDetails, and
 * both routes end in ParseDetails. The resulting APIError is immutable and serves its text, reason
 * and metadata from the sorted details. AsError makes it a platform error again without copying
 * it. Message types are looked up in the registry of types linked into the program.
 */
#include "client/invoke/apierror/apierror.h"

#include <absl/strings/ascii.h>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver.h>
#include <google/protobuf/util/type_resolver_util.h>

#include <algorithm>
#include <exception>
#include <limits>

#include "jsonerror/error.pb.h"
#include "platform/duration.h"
#include "platform/fmt.h"
#include "platform/grpc/init.h"
#include "platform/init.h"
#include "platform/prototext/codec.h"
#include "platform/prototext/text.h"
#include "util/task/status.pb.h"
#include "zunderby/rpc/status.pb.h"

namespace zb::apierror {
namespace {

namespace pb = google::protobuf;

// Entries are separated by one blank and not quoted, so an entry that itself contains blanks
// cannot be told from two entries.
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += v[i];
  }
  return out;
}

// A message of the process-wide registry decoded from an Any.
Detail DecodeAny(const pb::Any& any) {
  const std::string& url = any.type_url();
  const size_t slash = url.rfind('/');
  // The type name is whatever follows the last slash: "host/a.B" gives "a.B", and a URL without a
  // slash is taken whole.
  const std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
  const pb::Message* proto = d ? pb::MessageFactory::generated_factory()->GetPrototype(d) : nullptr;
  if (proto == nullptr) {
    return Detail{nullptr, platform::Errorf("proto: message type %q is not registered", url)};
  }
  // New returns a message the caller owns; the shared pointer frees it if decoding fails below, so
  // a half-filled message never leaves this function.
  std::shared_ptr<pb::Message> m(proto->New());
  if (platform::Error err = prototext::Unmarshal(any.value(), m.get())) {
    return Detail{nullptr, err};
  }
  return Detail{std::move(m), platform::Error()};
}

// A protobuf Duration in nanoseconds, saturating at the 64-bit limits.
platform::Duration DurationOf(const pb::Duration* d) {
  // A missing duration counts as zero.
  if (d == nullptr) return platform::Duration(0);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t s = d->seconds();
  const int64_t n = d->nanos();
  int64_t total = 0;
  // Both steps can overflow. Ten billion seconds would be 10^19 nanoseconds, above the 64-bit
  // limit of about 9.22 * 10^18, so the result is kMax; minus ten billion seconds gives kMin.
  if (__builtin_mul_overflow(s, int64_t{1000000000}, &total) ||
      __builtin_add_overflow(total, n, &total)) {
    total = (s < 0 || (s == 0 && n < 0)) ? kMin : kMax;
  }
  return platform::Duration(total);
}

// Resolves JSON type URLs of any host against the process-wide registry; the
// library's own resolver accepts only its default host.
class AnyHostResolver final : public pb::util::TypeResolver {
 public:
  AnyHostResolver()
      : inner_(pb::util::NewTypeResolverForDescriptorPool(kHost,
                                                          pb::DescriptorPool::generated_pool())) {}
  pb::util::Status ResolveMessageType(const std::string& url, pb::Type* type) override {
    return inner_->ResolveMessageType(Rehost(url), type);
  }
  pb::util::Status ResolveEnumType(const std::string& url, pb::Enum* e) override {
    return inner_->ResolveEnumType(Rehost(url), e);
  }
  // Replaces everything before the last slash with the host the inner resolver was built for:
  // "example.com/a.B" and plain "a.B" both become "type.googleapis.com/a.B".
  static std::string Rehost(const std::string& url) {
    const size_t slash = url.rfind('/');
    return std::string(kHost) + "/" + (slash == std::string::npos ? url : url.substr(slash + 1));
  }

 private:
  static constexpr const char* kHost = "type.googleapis.com";
  std::unique_ptr<pb::util::TypeResolver> inner_;
};

// The strict JSON mapping of `json` into `m`.
bool FromJSON(const std::string& json, pb::Message* m) {
  // Built on the first call, shared by later ones and never destroyed, so it stays usable while
  // the process shuts down.
  static AnyHostResolver* resolver = new AnyHostResolver();
  pb::util::JsonParseOptions opts;
  // One member the schema does not know rejects the whole body, so JSON of some other shape is not
  // taken for an error record.
  opts.ignore_unknown_fields = false;
  std::string wire;
  const std::string url = AnyHostResolver::Rehost(m->GetDescriptor()->full_name());
  // The converter reports some malformed bodies through an internal check,
  // which throws: that is one more body that does not map, not a crash.
  try {
    // The JSON is first converted to the binary encoding, using the type's URL to find its schema,
    // and the result is then parsed into m.
    if (!pb::util::JsonToBinaryString(resolver, url, json, &wire, opts).ok()) return false;
  } catch (const std::exception&) {
    return false;
  }
  return !prototext::Unmarshal(wire, m);
}

template <class T>
std::shared_ptr<const T> As(const std::shared_ptr<const pb::Message>& m) {
  // A null message gives a null result, as does a message of another type.
  return std::dynamic_pointer_cast<const T>(m);
}

}  // namespace

std::string Detail::String() const {
  if (message) return prototext::TextString(*message);
  return error.message();
}

ErrDetails ParseDetails(const std::vector<Detail>& details) {
  namespace r = zunderby::rpc;
  ErrDetails ed;
  for (const Detail& d : details) {
    const auto& m = d.message;
    // A detail that failed to decode has a null message, so each cast fails and it lands in
    // Unknown together with its error.
    if (auto v = As<r::ErrorInfo>(m))
      ed.ErrorInfo = v;
    else if (auto v = As<r::BadRequest>(m))
      ed.BadRequest = v;
    else if (auto v = As<r::PreconditionFailure>(m))
      ed.PreconditionFailure = v;
    else if (auto v = As<r::QuotaFailure>(m))
      ed.QuotaFailure = v;
    else if (auto v = As<r::RetryInfo>(m))
      ed.RetryInfo = v;
    else if (auto v = As<r::ResourceInfo>(m))
      ed.ResourceInfo = v;
    else if (auto v = As<r::RequestInfo>(m))
      ed.RequestInfo = v;
    else if (auto v = As<r::DebugInfo>(m))
      ed.DebugInfo = v;
    else if (auto v = As<r::Help>(m))
      ed.Help = v;
    else if (auto v = As<r::LocalizedMessage>(m))
      ed.LocalizedMessage = v;
    else
      ed.Unknown.push_back(d);
  }
  return ed;
}

ErrDetails ParseHTTPDetails(const httperror::Error& e) {
  ::error::Error body;
  if (!FromJSON(e.Body, &body)) return ErrDetails();
  std::vector<Detail> details;
  for (const pb::Any& any : body.error().details()) {
    Detail d = DecodeAny(any);
    // Details that cannot be decoded are dropped here, whereas StatusDetails keeps them as error
    // entries. The text of an HTTP error therefore shows no decoding errors.
    if (d.message) details.push_back(std::move(d));
  }
  return ParseDetails(details);
}

std::vector<Detail> StatusDetails(const rpcstack::Status& s) {
  std::vector<Detail> out;
  if (s.details().empty()) return out;
  zunderby::rpc::Status proto;
  // When the status bytes themselves do not parse, the single entry returned holds that error. It
  // ends up in Unknown and so shows in the APIError's text instead of vanishing.
  if (platform::Error err = prototext::Unmarshal(s.details(), &proto)) {
    out.push_back(Detail{nullptr, err});
    return out;
  }
  for (const pb::Any& any : proto.details()) out.push_back(DecodeAny(any));
  return out;
}

// The lines follow the fixed order of the blocks below, not the order in which the details
// arrived.
std::string ErrDetails::String() const {
  std::string b;
  if (ErrorInfo) {
    b +=
        platform::Sprintf("error details: name = ErrorInfo reason = %s domain = %s metadata = %s\n",
                          ErrorInfo->reason(), ErrorInfo->domain(), ErrorInfo->metadata());
  }
  if (BadRequest) {
    // Violations are printed as columns, not as pairs: (a, x) and (b, y) read "field = a b desc =
    // x y". The PreconditionFailure, QuotaFailure and Help blocks work the same way.
    std::vector<std::string> f, d;
    for (const auto& v : BadRequest->field_violations()) {
      f.push_back(v.field());
      d.push_back(v.description());
    }
    b += platform::Sprintf("error details: name = BadRequest field = %s desc = %s\n", Join(f),
                           Join(d));
  }
  if (PreconditionFailure) {
    std::vector<std::string> t, s, d;
    for (const auto& v : PreconditionFailure->violations()) {
      t.push_back(v.type());
      s.push_back(v.subject());
      d.push_back(v.description());
    }
    b += platform::Sprintf(
        "error details: name = PreconditionFailure type = %s subj = %s desc = %s\n", Join(t),
        Join(s), Join(d));
  }
  if (QuotaFailure) {
    std::vector<std::string> s, d;
    for (const auto& v : QuotaFailure->violations()) {
      s.push_back(v.subject());
      d.push_back(v.description());
    }
    b += platform::Sprintf("error details: name = QuotaFailure subj = %s desc = %s\n", Join(s),
                           Join(d));
  }
  if (RequestInfo) {
    b += platform::Sprintf("error details: name = RequestInfo id = %s data = %s\n",
                           RequestInfo->request_id(), RequestInfo->serving_data());
  }
  if (ResourceInfo) {
    b += platform::Sprintf(
        "error details: name = ResourceInfo type = %s resourcename = %s owner = %s desc = %s\n",
        ResourceInfo->resource_type(), ResourceInfo->resource_name(), ResourceInfo->owner(),
        ResourceInfo->description());
  }
  if (RetryInfo) {
    // An unset delay is passed as null, which DurationOf reads as zero, so the line is still
    // printed.
    const pb::Duration* d = RetryInfo->has_retry_delay() ? &RetryInfo->retry_delay() : nullptr;
    b += platform::Sprintf("error details: retry in %s\n", platform::DurationString(DurationOf(d)));
  }
  if (!Unknown.empty()) {
    std::vector<std::string> u;
    for (const Detail& d : Unknown) u.push_back(d.String());
    b += platform::Sprintf("error details: name = Unknown  desc = %s\n", Join(u));
  }
  if (DebugInfo) {
    std::vector<std::string> st(DebugInfo->stack_entries().begin(),
                                DebugInfo->stack_entries().end());
    b += platform::Sprintf("error details: name = DebugInfo detail = %s stack = %s\n",
                           DebugInfo->detail(), Join(st));
  }
  if (Help) {
    std::vector<std::string> d, u;
    for (const auto& l : Help->links()) {
      d.push_back(l.description());
      u.push_back(l.url());
    }
    b += platform::Sprintf("error details: name = Help desc = %s url = %s\n", Join(d), Join(u));
  }
  if (LocalizedMessage) {
    b += platform::Sprintf("error details: name = LocalizedMessage locale = %s msg = %s\n",
                           LocalizedMessage->locale(), LocalizedMessage->message());
  }
  return b;
}

// Each constructor sets either status_ or http_err_, so one of the two heads applies. The trim
// removes the joining line end when there are no details, and also the one that ends the last
// detail line.
std::string APIError::Message() const {
  std::string head;
  if (status_) {
    head = err_.message();
  } else if (http_err_) {
    head = platform::Sprintf("zunderbyapi: Error %d: %s", http_err_->Code, http_err_->Message);
  }
  return std::string(absl::StripAsciiWhitespace(head + "\n" + details_.String()));
}

status::StatusPtr APIError::GetStatus() const {
  if (status_) {
    // The RPC stack's conversion: a framework status carried among the
    // details wins, else the code and message of the RPC status.
    for (const Detail& d : details_.Unknown) {
      if (auto sp = std::dynamic_pointer_cast<const util::StatusProto>(d.message)) {
        return status::Canonical(status::FromProto(sp.get()));
      }
    }
    return status::Canonical(std::make_shared<status::Status>(
        nullptr, static_cast<status::Code>(status_->code()), status_->message()));
  }
  // An HTTP error carries no RPC status, so the wrapped error itself is converted.
  return status::Canonical(err_);
}

std::string APIError::Reason() const {
  return details_.ErrorInfo ? details_.ErrorInfo->reason() : std::string();
}

std::string APIError::Domain() const {
  return details_.ErrorInfo ? details_.ErrorInfo->domain() : std::string();
}

// The empty optional separates "no ErrorInfo" from an ErrorInfo with an empty map. The result is a
// copy in key order and stays valid after the APIError is gone.
std::optional<std::map<std::string, std::string>> APIError::Metadata() const {
  if (!details_.ErrorInfo) return std::nullopt;
  return std::map<std::string, std::string>(details_.ErrorInfo->metadata().begin(),
                                            details_.ErrorInfo->metadata().end());
}

std::optional<APIErrorPtr> FromError(const platform::Error& err) {
  if (!err) return std::nullopt;
  if (const auto* c = dynamic_cast<const rpcstack::StatusCarrier*>(err.value())) {
    // A carrier without a status (an APIError made from an HTTP error) is
    // not converted again: it would lose its text.
    if (std::optional<rpcstack::Status> s = c->GRPCStatus()) {
      // The details must be read before the next line moves the status into the new object.
      ErrDetails d = ParseDetails(StatusDetails(*s));
      return std::make_shared<const APIError>(err, std::move(*s), std::move(d));
    }
  }
  // Of matches a plain HTTPError value, not an APIError made from one, so passing such an APIError
  // in again gives an empty result and the caller keeps what it has.
  if (const httperror::Error* h = httperror::Of(err)) {
    return std::make_shared<const APIError>(err, *h, ParseHTTPDetails(*h));
  }
  return std::nullopt;
}

platform::Error AsError(const APIErrorPtr& e) {
  if (!e) return platform::Error();
  // The aliasing constructor shares ownership with e and points at its platform error base. The
  // error's value is the same object, so a cast back to APIError finds it.
  return platform::Error(std::shared_ptr<const platform::ErrorValue>(e, e.get()));
}

void Init() {
  ZB_INIT_ONCE({
    zb::status::Init();
    zb::httperror::Init();
    zb::rpcstack::Init();
    zb::prototext::Init();
  });
}

}  // namespace zb::apierror
