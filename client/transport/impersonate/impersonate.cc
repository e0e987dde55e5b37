/*
 * Exchanges base credentials for an access token of another service account. TokenSource checks
 * the scopes, builds the resource names and wraps an ImpersonatedTokenSource in a reusing source,
 * so an exchange runs only when no usable token is held. An exchange posts a JSON request
 * authenticated by the base source, checks the status, picks two members from the answer and hands
 * the expiry text to ParseRFC3339. A failure on the way comes back as an error that starts with
 * "impersonate: ".
 */
#include "client/transport/impersonate/impersonate.h"

#include <cctype>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/deployment.h"
#include "platform/fmt.h"
#include "platform/httpclient.h"
#include "platform/init.h"
#include "platform/jsonmember.h"

namespace zb::impersonate {

using platform::Error;
using platform::Errorf;
using platform::NewError;
using platform::Result;

void Init() {
  ZB_INIT_ONCE({ platform::Init(); });
}

namespace {

// 1,048,576 bytes, given to the HTTP client as the limit for the answer's body.
constexpr size_t kMaxBody = 1 << 20;

// Does a full exchange on every Token call and keeps no result; caching is left to the wrapper
// added in TokenSource. Its members are const, so a call changes nothing in the object.
class ImpersonatedTokenSource final : public platform::TokenSource {
 public:
  ImpersonatedTokenSource(platform::ContextPtr ctx, std::shared_ptr<platform::TokenSource> ts,
                          std::string name, std::vector<std::string> scopes,
                          std::vector<std::string> delegates, std::string endpoint)
      : ctx_(std::move(ctx)),
        ts_(std::move(ts)),
        name_(std::move(name)),
        lifetime_("3600s"),
        scopes_(std::move(scopes)),
        delegates_(std::move(delegates)),
        endpoint_(std::move(endpoint)) {}

  Result<platform::Token> Token() override;

 private:
  const platform::ContextPtr ctx_;
  const std::shared_ptr<platform::TokenSource> ts_;
  const std::string name_;
  const std::string lifetime_;
  const std::vector<std::string> scopes_;
  const std::vector<std::string> delegates_;
  const std::string endpoint_;
};

Result<platform::Token> ImpersonatedTokenSource::Token() {
  platform::HttpClientOptions opts;
  opts.max_body_bytes = kMaxBody;
  // Built anew for each exchange. The base source authenticates the request, and the context is
  // the one from creation, so cancelling that context also fails later calls.
  platform::HttpClient hc(ctx_, ts_, opts);

  // Members keep the order in which they are added, and an empty list is left out rather than sent
  // as [].
  nlohmann::ordered_json req = nlohmann::ordered_json::object();
  if (!delegates_.empty()) req["delegates"] = delegates_;
  if (!lifetime_.empty()) req["lifetime"] = lifetime_;
  if (!scopes_.empty()) req["scope"] = scopes_;
  // Invalid UTF-8 becomes U+FFFD rather than failing the request.
  std::string body = req.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

  std::string url = platform::Sprintf("%s/v1/%s:generateAccessToken", endpoint_, name_);
  // The target name is part of the URL, so one containing a newline (0x0a) stops here before
  // anything is sent. Reading bytes as unsigned keeps UTF-8 bytes of 0x80 and above from looking
  // negative and being refused.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) {
      return Errorf("impersonate: unable to create request: %v",
                    Errorf("parse %q: net/url: invalid control character in URL", url));
    }
  }
  platform::HttpClientRequest hreq{.method = "POST", .url = url, .headers = {}, .body = body};
  hreq.headers.Set("Content-Type", "application/json");
  Result<platform::HttpClientResponse> resp = hc.Do(hreq);
  if (!resp.ok()) {
    // A body that breaks off means the service did answer, so it gets a different text from a
    // request that failed earlier.
    if (resp.error().Is(platform::ErrBodyRead())) {
      return Errorf("impersonate: unable to read body: %v", resp.error());
    }
    return Errorf("impersonate: unable to generate access token: %v", resp.error());
  }
  if (resp->status < 200 || resp->status >= 300) {
    return Errorf("impersonate: status code %d: %s", resp->status, resp->body);
  }

  // With exceptions off, bad input gives a discarded value instead of a throw. An empty body gets
  // its own message.
  nlohmann::json j = nlohmann::json::parse(resp->body, nullptr, /*allow_exceptions=*/false);
  Error perr;
  std::string access_token, expire_time;
  if (j.is_discarded()) {
    perr = NewError(resp->body.empty() ? "unexpected end of JSON input" : "invalid JSON");
  } else if (!j.is_object()) {
    perr = NewError("json: the response is not an object");
  } else {
    for (auto [key, out] : {std::pair<const char*, std::string*>{"accessToken", &access_token},
                            {"expireTime", &expire_time}}) {
      auto it = platform::FindMember(j, key);
      // A missing or null member leaves its string empty. For expireTime the parser then refuses
      // the empty text, so an answer without an expiry gives no token.
      if (it == j.end() || it->is_null()) continue;
      if (!it->is_string()) {
        perr = Errorf("json: member %q is not a string", key);
        break;
      }
      *out = it->get<std::string>();
    }
  }
  if (perr) return Errorf("impersonate: unable to parse response: %v", perr);
  Result<std::chrono::system_clock::time_point> expiry = ParseRFC3339(expire_time);
  if (!expiry.ok()) return Errorf("impersonate: unable to parse expiry: %v", expiry.error());
  platform::Token tok;
  tok.access_token = std::move(access_token);
  tok.expiry = *expiry;
  return tok;
}

}  // namespace

// Walks the text once with the cursor `i`, which the two helper lambdas share and move only on a
// match. Fixed-width fields come first, then an optional fraction, a required zone and the end of
// the text.
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return Errorf("parsing time %q as RFC 3339: %s", s, why);
  };
  size_t i = 0;
  // Reads exactly `n` digits, so signs, spaces and short fields fail. On failure neither the
  // cursor nor `*out` changes.
  auto digits = [&](size_t n, int* out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      v = v * 10 + (c - '0');
    }
    *out = v;
    i += n;
    return true;
  };
  // `b` is an optional second spelling, used for lower-case letters. The test against 0 keeps a
  // NUL byte in the input from matching when no second spelling is given.
  auto expect = [&](char a, char b = 0) {
    if (i < s.size() && (s[i] == a || (b != 0 && s[i] == b))) {
      ++i;
      return true;
    }
    return false;
  };
  int y, mo, d, h, mi, sec;
  if (!digits(4, &y) || !expect('-') || !digits(2, &mo) || !expect('-') || !digits(2, &d) ||
      !expect('T', 't') || !digits(2, &h) || !expect(':') || !digits(2, &mi) || !expect(':') ||
      !digits(2, &sec)) {
    return bad("want YYYY-MM-DDThh:mm:ss");
  }
  std::chrono::nanoseconds frac{0};
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // The first digit is worth 100,000,000 ns and each later one a tenth of that, so ".25" gives
    // 200,000,000 + 50,000,000. After nine digits the scale is 0, and further digits are read but
    // dropped without rounding.
    int64_t ns = 0, scale = 100000000;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      if (scale > 0) ns += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad("empty fraction of a second");
    frac = std::chrono::nanoseconds(ns);
  }
  int offset_min = 0;
  if (expect('Z', 'z')) {
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!digits(2, &oh) || !expect(':') || !digits(2, &om) || oh > 23 || om > 59) {
      return bad("bad zone offset");
    }
    // Minutes east of UTC, subtracted below. For "14:30:15+02:00" this is 120, so 7200 seconds
    // come off and the result is 12:30:15 UTC.
    offset_min = sign * (oh * 60 + om);
  } else {
    return bad("missing zone");
  }
  if (i != s.size()) return bad("extra text after the time");
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() refuses dates that do not exist, such as 2023-02-29. A seconds field of 60 is refused
  // too, so leap seconds are errors.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad("a field is out of range");
  // Counted in whole seconds first: the clock counts nanoseconds and holds
  // only the years 1677 to 2262, so times outside saturate at its ends
  // rather than wrapping (a token that expired in year 1000 stays expired,
  // one valid until 9999 stays valid).
  const int64_t secs = int64_t{sys_days(ymd).time_since_epoch().count()} * 86400 + h * 3600 +
                       mi * 60 + sec - int64_t{offset_min} * 60;
  // Conversion to seconds cuts toward zero, so with a nanosecond clock the limits are 9223372036
  // and its negative.
  const int64_t max_secs = duration_cast<seconds>(system_clock::duration::max()).count();
  const int64_t min_secs = duration_cast<seconds>(system_clock::duration::min()).count();
  // The limit itself saturates as well, because adding a fraction to that last second could
  // overflow.
  if (secs >= max_secs) return system_clock::time_point::max();
  if (secs <= min_secs) return system_clock::time_point::min();
  // The fraction moves the time forward even before 1970: 23:59:59.5 on 1969-12-31 is -1 s plus
  // 0.5 s.
  return system_clock::time_point(seconds(secs)) + duration_cast<system_clock::duration>(frac);
}

Result<std::shared_ptr<platform::TokenSource>> TokenSource(
    platform::ContextPtr ctx, std::shared_ptr<platform::TokenSource> ts,
    const transport::internal::ImpersonateConfig& config, std::string_view endpoint) {
  // Looks only at the list in `config`. DialSettings::Validate also accepts scopes set outside it,
  // so a caller relying on those has to copy them in first.
  if (config.Scopes.empty()) return NewError("impersonate: scopes must be provided");
  std::vector<std::string> delegates;
  for (const std::string& d : config.Delegates) {
    delegates.push_back(platform::Sprintf("projects/-/serviceAccounts/%s", d));
  }
  std::string ep = endpoint.empty()
                       ? "https://" + std::string(platform::deployment::kIAMCredentialsHost)
                       : std::string(endpoint);
  auto its = std::make_shared<ImpersonatedTokenSource>(
      std::move(ctx), std::move(ts),
      platform::Sprintf("projects/-/serviceAccounts/%s", config.Target), config.Scopes,
      std::move(delegates), std::move(ep));
  // There is no token to start with, so creation sends nothing and the first Token call goes to
  // the service.
  return platform::ReuseTokenSource(std::nullopt, its);
}

}  // namespace zb::impersonate
