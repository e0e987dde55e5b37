/*
 * Splits a host name into spans over the object's own copy of the name. NewProdHostname runs
 * gen::Parse, turns the recorded pairs into spans and, if a reporter is set, passes it names whose
 * suffix IsUTSSuffix accepts. Text cuts a span out of the copy, and Basename and Suffix lower-case
 * the result; a rejected name leaves its error in err, which Basename returns.
 */
#include "env/prodhostname/prodhostname.h"

#include "absl/strings/ascii.h"

#include <atomic>

#include "env/prodhostname/gen/prodhostname.h"
#include "platform/fmt.h"
#include "platform/init.h"

namespace zb::prodhostname {

using platform::Error;
using platform::Result;

namespace {

constexpr status::Code kInvalidArgument = 3;
constexpr status::Code kNotFound = 5;

std::atomic<ParseReporter*> g_reporter{nullptr};

bool IsHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// A span from a recorded pair; an end that was never set is the start.
Span SpanOf(const gen::Positions& p, size_t a) {
  const int16_t start = p[a];
  const int16_t end = p[a + 1] == -1 ? start : p[a + 1];
  return Span{start, end};
}

}  // namespace

std::string InvalidArgumentError::Message() const { return status::String(GetStatus().get()); }

status::StatusPtr InvalidArgumentError::GetStatus() const {
  return status::Newf(kInvalidArgument, "not a valid prod hostname: %q: %v", name, err);
}

std::string NotFoundError::Message() const { return status::String(GetStatus().get()); }

status::StatusPtr NotFoundError::GetStatus() const {
  return status::Newf(kNotFound, "requested component %q not found in hostname: %q", component,
                      name);
}

// The view points into name, so it is valid only while this object lives and its name is
// unchanged. A span outside name gives an empty view.
std::string_view ProdHostname::Text(Span s) const {
  if (s.start < 0 || s.end < s.start || static_cast<size_t>(s.end) > name.size()) return {};
  return std::string_view(name).substr(static_cast<size_t>(s.start),
                                       static_cast<size_t>(s.end - s.start));
}

Result<std::string> ProdHostname::Basename() const {
  if (err) return err;
  if (basename.empty()) {
    return platform::MakeError<InvalidArgumentError>(name,
                                                     platform::NewError("unable to get basename"));
  }
  return absl::AsciiStrToLower(std::string(Text(basename)));
}

Result<std::string> ProdHostname::Suffix() const {
  if (suffix.empty()) return platform::MakeError<NotFoundError>("suffix", name);
  return absl::AsciiStrToLower(std::string(Text(suffix)));
}

ProdHostname NewProdHostname(std::string_view name) {
  ProdHostname h;
  h.name = std::string(name);
  auto pos = gen::Parse(name);
  if (!pos.ok()) {
    h.err = platform::MakeError<InvalidArgumentError>(h.name, pos.error());
    return h;
  }
  const gen::Positions& p = *pos;
  h.basename = SpanOf(p, 2);
  h.prefix = SpanOf(p, 4);
  // Only the dashed form sets position 3, so for "abc1" the pair (2, 3) is 0 and -1, an empty
  // span. The prefix is replaced too, since position 5 can be set in a plain name of six or more
  // letters.
  if (h.basename.empty()) {  // the plain form
    h.basename = SpanOf(p, 10);
    h.prefix = SpanOf(p, 12);
  }
  h.baseSuffix = SpanOf(p, 14);
  h.number = SpanOf(p, 6);
  h.suffix = SpanOf(p, 16);
  h.domain = SpanOf(p, 0);
  h.port = SpanOf(p, 8);
  // Suffix reads h.suffix, so this follows the assignments above; a missing suffix counts as empty
  // and is not reported.
  if (ParseReporter* r = g_reporter.load(std::memory_order_acquire)) {
    auto suffix = h.Suffix();
    if (IsUTSSuffix(suffix.ok() ? *suffix : std::string())) r->ReportParsed(h.name);
  }
  return h;
}

// The pointer is stored without taking ownership, so the reporter must outlive the calls that may
// use it; null turns reporting off.
void SetParseReporter(ParseReporter* reporter) {
  g_reporter.store(reporter, std::memory_order_release);
}

// Accepts "-u" plus 4 hex digits, such as "-u1a2F", or "-" plus 32. The u must be lower case,
// which Suffix ensures for its result.
bool IsUTSSuffix(std::string_view s) {
  if (s.size() == 6 && s.substr(0, 2) == "-u") return IsHex(s.substr(2));
  if (s.size() == 33 && s[0] == '-') return IsHex(s.substr(1));
  return false;
}

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    status::Init();
  });
}

}  // namespace zb::prodhostname
