/*
 * Turns credentials from a JSON file, the environment or the metadata server into token sources.
 * CredentialsFromJSON picks a source by the file's type: both kinds end in ExchangeSource, which
 * posts a form, and RefreshSource wraps it to carry the refresh token forward. JWTAccessSource
 * signs locally and MetadataSource asks the machine's metadata server. These sources fetch or sign
 * anew on each Token() call; the public functions wrap them in ReuseTokenSource, which does the
 * caching. FindDefaultCredentials tries the places in order and stops at the first one that
 * applies.
 */
#include "platform/oauth2.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/deployment.h"
#include "platform/fmt.h"
#include "platform/httpclient.h"
#include "platform/jsonmember.h"
#include "platform/jwt.h"
#include "platform/os.h"
#include "platform/url.h"

namespace zb::platform {
namespace {

using nlohmann::json;
using std::chrono::system_clock;

// Kept unescaped here; the form builder runs it through QueryEscape, so escaping it in place would
// encode it twice.
constexpr std::string_view kJWTBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
// Used for both kinds of JWT: the assertion sent to a token endpoint and the self-signed access
// token. With iat = 1000 the exp claim is 4600.
constexpr std::chrono::seconds kJWTLifetime{3600};
// Token endpoints answer with a few hundred bytes; more is not read.
constexpr size_t kMaxTokenResponse = 1 << 20;

// The separator goes between parts, so {"a", "b"} with " " gives "a b". An empty list gives an
// empty string, which the JWT builders take as "leave the scope claim out".
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The cast drops the fraction, so 1000.9 s becomes 1000. Claims need whole numbers, and for times
// after the epoch the result is never later than t.
int64_t UnixSeconds(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Parses without ever quoting the input: a credentials file holds a key,
// and a parser's "last read" excerpt could show part of it.
Result<json> ParseObject(std::string_view text, std::string_view what) {
  json j;
  try {
    j = json::parse(text.begin(), text.end());
  } catch (const json::parse_error& e) {
    return Errorf("%s is malformed at byte %d", what, int64_t(e.byte));
  } catch (const json::exception&) {
    return Errorf("%s is malformed", what);
  }
  // A bare array, string or number is valid JSON and parses without an exception, so it has to be
  // turned down here before members are looked up.
  if (!j.is_object()) return Errorf("%s is not an object", what);
  return j;
}

// expires_in as a number or a numeric string; 0 when absent or unreadable.
// Lifetimes beyond what an int64 holds are clamped to its maximum (a
// double's conversion would be undefined there), so a token announced for
// centuries stays a long-lived token instead of wrapping into the past.
int64_t ExpiresIn(const json& j) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  auto it = j.find("expires_in");
  if (it == j.end()) return 0;
  // This test must come before is_number_integer, which is also true for unsigned values. The
  // parser stores non-negative integers as unsigned, so 9223372036854775808 (2^63) arrives here
  // and is clamped; read as an int64 it would turn negative.
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    return v > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    // Comparisons with NaN are false, so the range checks below would let it through to a cast
    // that is undefined for it.
    if (std::isnan(d)) return 0;
    // 2^63 is the first double past the int64 range.
    if (d >= 9223372036854775808.0) return kMax;
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    // In range by now; the cast cuts towards zero, so 3599.9 gives 3599 and a token is not held
    // longer than announced.
    return static_cast<int64_t>(d);
  }
  if (it->is_string()) {
    const std::string s = it->get<std::string>();
    char* end = nullptr;
    // Reads the leading number and ignores what follows: "3600" and "3600s" both give 3600. With
    // no digits at all, as in "soon", end stays at the start and the lifetime counts as
    // unreadable.
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (end == s.c_str()) return 0;
    // strtoll already gives the clamped value on ERANGE.
    return static_cast<int64_t>(v);
  }
  return 0;
}

// now + secs, saturating at the clock's end: the clock counts nanoseconds,
// so lifetimes of more than about 292 years would overflow it.
system_clock::time_point ExpiryAfter(system_clock::time_point now, int64_t secs) {
  using std::chrono::duration_cast;
  // Whole seconds left before the clock's maximum, rounded down, so any secs below it can be added
  // without overflow. A lifetime of 10000000000 s (about 317 years) exceeds the room and yields
  // the maximum. Both callers pass a positive secs; the check guards the upper end alone.
  const int64_t room =
      duration_cast<std::chrono::seconds>(system_clock::time_point::max() - now).count();
  if (secs >= room) return system_clock::time_point::max();
  return now + std::chrono::seconds(secs);
}

// An absent member and one of another type both read as empty, so callers need a single emptiness
// test. Calling get on a non-string would throw.
std::string StringMember(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A token endpoint's JSON answer as a token; every member is kept in extra.
Result<Token> TokenFromResponse(const std::string& body, system_clock::time_point now) {
  // With exceptions off, bad input comes back as a discarded value, which the next line tests
  // together with the object check.
  json j = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object())
    return NewError("oauth2: cannot parse json: invalid token response");
  Token t;
  t.access_token = StringMember(j, "access_token");
  t.token_type = StringMember(j, "token_type");
  t.refresh_token = StringMember(j, "refresh_token");
  // A missing, unreadable, zero or negative lifetime is no error here: expiry keeps its default
  // value. MetadataSource is stricter and refuses such an answer.
  if (int64_t secs = ExpiresIn(j); secs > 0) t.expiry = ExpiryAfter(now, secs);
  for (auto it = j.begin(); it != j.end(); ++it) t.extra[it.key()] = it.value();
  if (t.access_token.empty()) return NewError("oauth2: server response missing access_token");
  return t;
}

// One token request: POSTs a form to a token endpoint under the source's
// context. `form` builds the body afresh for every request.
class ExchangeSource : public TokenSource {
 public:
  // The form callback may run many times over the life of the source, so whatever it captures must
  // live at least as long.
  ExchangeSource(ContextPtr ctx, std::string token_url, std::function<Result<std::string>()> form)
      : ctx_(std::move(ctx)), token_url_(std::move(token_url)), form_(std::move(form)) {
    HttpClientOptions o;
    o.max_body_bytes = kMaxTokenResponse;
    hc_ = HttpClient(o);
  }

  // A failed form ends the call before anything is sent, and a failed request returns the client's
  // error unchanged. An answer outside 200 to 299 becomes a RetrieveError, so callers can read the
  // status and body.
  Result<zb::platform::Token> Token() override {
    // Built per request because its content goes stale: an assertion carries its issue time, and
    // the refresh token may have been replaced since the last call.
    Result<std::string> form = form_();
    if (!form.ok()) return form.error();
    Result<HttpClientResponse> resp = hc_.PostForm(ctx_, token_url_, std::move(*form));
    if (!resp.ok()) return resp.error();
    if (resp->status < 200 || resp->status > 299) {
      return MakeError<RetrieveError>(resp->status, resp->status_text, resp->body);
    }
    // The clock is read after the answer has arrived, so expires_in counts from receipt rather
    // than from sending.
    return TokenFromResponse(resp->body, SystemNow());
  }

 private:
  const ContextPtr ctx_;
  const std::string token_url_;
  const std::function<Result<std::string>()> form_;
  HttpClient hc_;
};

// Refresh-token exchange; keeps the refresh token the endpoint hands back.
class RefreshSource : public TokenSource {
 public:
  // refresh_token_ is copied from file_, not from f, which has already been moved from. That
  // relies on file_ being declared first, since members are initialised in declaration order.
  RefreshSource(ContextPtr ctx, std::string token_url, CredentialsFile f)
      : file_(std::move(f)), refresh_token_(file_.refresh_token) {
    // The callback captures this, so exchange_ must not outlive the RefreshSource; it stays
    // private and is not handed out. Calling CurrentRefreshToken inside the callback makes each
    // request send the latest token.
    exchange_ = std::make_shared<ExchangeSource>(std::move(ctx), std::move(token_url), [this] {
      return Result<std::string>(
          "grant_type=refresh_token&refresh_token=" + QueryEscape(CurrentRefreshToken()) +
          "&client_id=" + QueryEscape(file_.client_id) +
          "&client_secret=" + QueryEscape(file_.client_secret));
    });
  }

  Result<zb::platform::Token> Token() override {
    // Without a refresh token the request could not succeed, so it fails here with no network
    // traffic.
    if (CurrentRefreshToken().empty())
      return NewError("oauth2: token expired and refresh token is not set");
    // mu_ must not be held here: the form callback locks it through CurrentRefreshToken, and
    // locking a std::mutex twice on one thread is undefined and commonly hangs. It also keeps the
    // lock free during a slow request.
    Result<zb::platform::Token> t = exchange_->Token();
    if (!t.ok()) return t;
    std::lock_guard<std::mutex> lock(mu_);
    // An endpoint may replace the refresh token or leave it out. Starting with R1, an answer
    // holding R2 makes the next request send R2; a later answer with none returns a token filled
    // in with R2. The replacement lives in memory, and the credentials file is not rewritten.
    if (t->refresh_token.empty()) {
      t->refresh_token = refresh_token_;
    } else {
      refresh_token_ = t->refresh_token;
    }
    return t;
  }

 private:
  std::string CurrentRefreshToken() {
    std::lock_guard<std::mutex> lock(mu_);
    return refresh_token_;
  }

  const CredentialsFile file_;
  // Guards refresh_token_ alone; file_ is const and needs no lock.
  std::mutex mu_;
  std::string refresh_token_;
  std::shared_ptr<ExchangeSource> exchange_;
};

// The self-signed JWT, locally made.
class JWTAccessSource : public TokenSource {
 public:
  // An empty clock falls back to SystemNow, so Token() can call clock_ without a check. The key
  // must not be null, as Token() dereferences it.
  JWTAccessSource(std::string email, std::string key_id, std::shared_ptr<const RSAPrivateKey> key,
                  std::string scope, std::string audience, Clock clock)
      : email_(std::move(email)),
        key_id_(std::move(key_id)),
        key_(std::move(key)),
        scope_(std::move(scope)),
        audience_(std::move(audience)),
        clock_(clock ? std::move(clock) : Clock(&SystemNow)) {}

  Result<zb::platform::Token> Token() override {
    // One clock reading feeds both claims and the expiry, so they are exactly kJWTLifetime apart.
    system_clock::time_point iat = clock_();
    system_clock::time_point exp = iat + kJWTLifetime;
    // ordered_json keeps insertion order, where plain json would sort the keys. The order of the
    // assignments below is therefore the order in the signed bytes.
    nlohmann::ordered_json header = {{"alg", "RS256"}, {"typ", "JWT"}};
    if (!key_id_.empty()) header["kid"] = key_id_;
    nlohmann::ordered_json claims;
    claims["iss"] = email_;
    if (!scope_.empty()) claims["scope"] = scope_;
    if (!audience_.empty()) claims["aud"] = audience_;
    claims["exp"] = UnixSeconds(exp);
    claims["iat"] = UnixSeconds(iat);
    claims["sub"] = email_;
    Result<std::string> jwt = EncodeJWT(header, claims, *key_);
    if (!jwt.ok()) return jwt.error();
    zb::platform::Token t;
    t.access_token = std::move(*jwt);
    t.token_type = "Bearer";
    // Whole seconds, as in the claim, so the token is never trusted past it.
    t.expiry = system_clock::time_point(std::chrono::seconds(UnixSeconds(exp)));
    return t;
  }

 private:
  const std::string email_, key_id_;
  const std::shared_ptr<const RSAPrivateKey> key_;
  const std::string scope_, audience_;
  const Clock clock_;
};

// Fetches a token for one of the machine's service accounts. The path is fixed at construction;
// the access functions come from the caller, and an empty one is reported as an error rather than
// called.
class MetadataSource : public TokenSource {
 public:
  MetadataSource(MetadataAccess md, std::vector<std::string> scopes, std::string account)
      : md_(std::move(md)), account_(std::move(account)) {
    // Reads account_ because the parameter has been moved from. Scopes are joined before escaping,
    // so the separating commas are escaped as well.
    path_ = "instance/service-accounts/" + account_ + "/token";
    if (!scopes.empty()) path_ += "?scopes=" + QueryEscape(Join(scopes, ","));
  }

  Result<zb::platform::Token> Token() override {
    // The empty test comes first because calling an empty std::function throws.
    if (!md_.on_provider || !md_.on_provider()) {
      return NewError(
          "oauth2: cannot get a token from the metadata server; not running on the provider's "
          "machines");
    }
    if (!md_.get) return NewError("oauth2: no metadata server client");
    Result<std::string> body = md_.get(path_);
    if (!body.ok()) return body.error();
    json j = json::parse(*body, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) {
      return NewError("oauth2: invalid token JSON from metadata");
    }
    zb::platform::Token t;
    t.access_token = StringMember(j, "access_token");
    t.token_type = StringMember(j, "token_type");
    int64_t secs = ExpiresIn(j);
    // Both an access token and a positive lifetime are required, so this source never returns a
    // token without an expiry.
    if (t.access_token.empty() || secs <= 0) {
      return NewError("oauth2: incomplete token received from metadata");
    }
    t.expiry = ExpiryAfter(SystemNow(), secs);
    for (auto it = j.begin(); it != j.end(); ++it) t.extra[it.key()] = it.value();
    // Written after the answer's members are copied, so these two marks win if the answer has
    // members of the same names.
    t.extra["oauth2.zunderby.tokenSource"] = "compute-metadata";
    t.extra["oauth2.zunderby.serviceAccount"] = account_;
    return t;
  }

 private:
  const MetadataAccess md_;
  const std::string account_;
  std::string path_;
};

// Shared by the two public JWT functions: one passes an empty audience, the other an empty scope,
// and an empty value leaves its claim out. File and key are parsed here, so a bad one fails at
// construction and not at the first Token() call.
Result<std::shared_ptr<TokenSource>> JWTAccessSourceFrom(std::string_view json_key,
                                                         std::string scope, std::string audience,
                                                         Clock clock) {
  Result<CredentialsFile> f = ParseCredentialsFile(json_key);
  if (!f.ok()) return Errorf("zunderby: could not parse JSON key: %w", f.error());
  // Checked before the key, so a file of another type is reported as such and not as an unparsable
  // key.
  if (f->type != "service_account") {
    return Errorf("zunderby: could not parse JSON key: 'type' field is %q (expected %q)", f->type,
                  "service_account");
  }
  Result<std::shared_ptr<const RSAPrivateKey>> key = ParseRSAPrivateKey(f->private_key);
  if (!key.ok()) return Errorf("zunderby: could not parse key: %w", key.error());
  auto src = std::make_shared<JWTAccessSource>(f->client_email, f->private_key_id, *key,
                                               std::move(scope), std::move(audience), clock);
  // The same clock goes to the source and the wrapper, so the time that sets a token's expiry is
  // also the time it is judged against. There is no first token to hand over, hence nullopt.
  return ReuseTokenSource(std::nullopt, src, clock);
}

}  // namespace

std::string RetrieveError::Message() const {
  return "oauth2: cannot fetch token: " + status_text_ + "\nResponse: " + body_;
}

// Works from a table of member names and destinations; a new string member needs a field and a
// row. Absent members stay empty and are not reported, even "type": the callers decide which
// values they need.
Result<CredentialsFile> ParseCredentialsFile(std::string_view text) {
  Result<json> j = ParseObject(text, "zunderby: credentials JSON");
  if (!j.ok()) return j.error();
  CredentialsFile f;
  struct Member {
    const char* key;
    std::string* dst;
  } members[] = {
      {"type", &f.type},
      {"project_id", &f.project_id},
      {"quota_project_id", &f.quota_project_id},
      {"client_email", &f.client_email},
      {"private_key_id", &f.private_key_id},
      {"private_key", &f.private_key},
      {"token_uri", &f.token_uri},
      {"client_id", &f.client_id},
      {"client_secret", &f.client_secret},
      {"refresh_token", &f.refresh_token},
  };
  for (const Member& m : members) {
    auto it = FindMember(*j, m.key);
    // An explicit null counts as absent, so {"token_uri": null} still gets the default endpoint.
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_string())
      return Errorf("zunderby: credentials JSON member %q is not a string", m.key);
    *m.dst = it->get<std::string>();
  }
  return f;
}

Result<Credentials> CredentialsFromJSON(ContextPtr ctx, std::string_view text,
                                        const std::vector<std::string>& scopes) {
  // A null context is replaced up front because the token source keeps it for its later requests.
  if (!ctx) ctx = Background();
  Result<CredentialsFile> parsed = ParseCredentialsFile(text);
  if (!parsed.ok()) return parsed.error();
  const CredentialsFile& f = *parsed;
  // For a service account this serves twice, as the address posted to and as the aud claim, so the
  // two cannot differ.
  std::string token_url =
      f.token_uri.empty() ? std::string(deployment::kTokenEndpoint) : f.token_uri;

  std::shared_ptr<TokenSource> exchange;
  if (f.type == "service_account") {
    // Parsed now, so a bad key fails this call; the callback then shares the parsed key instead of
    // parsing it for each assertion.
    Result<std::shared_ptr<const RSAPrivateKey>> key = ParseRSAPrivateKey(f.private_key);
    if (!key.ok()) return Errorf("zunderby: could not parse key: %w", key.error());
    std::shared_ptr<const RSAPrivateKey> k = *key;
    std::string email = f.client_email, key_id = f.private_key_id, scope = Join(scopes, " ");
    // Captures by value because the callback outlives this function and its parsed file; the
    // shared pointer keeps the key alive.
    exchange = std::make_shared<ExchangeSource>(ctx, token_url, [=]() -> Result<std::string> {
      system_clock::time_point now = SystemNow();
      nlohmann::ordered_json header = {{"alg", "RS256"}, {"typ", "JWT"}};
      if (!key_id.empty()) header["kid"] = key_id;
      nlohmann::ordered_json claims;
      claims["iss"] = email;
      if (!scope.empty()) claims["scope"] = scope;
      claims["aud"] = token_url;
      claims["exp"] = UnixSeconds(now + kJWTLifetime);
      claims["iat"] = UnixSeconds(now);
      Result<std::string> jwt = EncodeJWT(header, claims, *k);
      if (!jwt.ok()) return jwt.error();
      return "grant_type=" + QueryEscape(kJWTBearerGrant) + "&assertion=" + QueryEscape(*jwt);
    });
  } else if (f.type == "authorized_user") {
    exchange = std::make_shared<RefreshSource>(ctx, token_url, f);
  } else {
    // A file without a type lands here too, with an empty name in the message.
    return Errorf("unknown credential type: %q", f.type);
  }
  Credentials c;
  c.project_id = f.project_id;
  c.token_source = ReuseTokenSource(std::nullopt, exchange);
  // Copied, so the record does not depend on the caller's buffer. It holds the key or refresh
  // token in clear and should stay out of logs.
  c.json = std::string(text);
  return c;
}

Result<std::shared_ptr<TokenSource>> JWTAccessTokenSourceWithScope(
    std::string_view json_key, const std::vector<std::string>& scopes, Clock clock) {
  return JWTAccessSourceFrom(json_key, Join(scopes, " "), "", std::move(clock));
}

Result<std::shared_ptr<TokenSource>> JWTAccessTokenSourceFromJSON(std::string_view json_key,
                                                                  std::string_view audience,
                                                                  Clock clock) {
  return JWTAccessSourceFrom(json_key, "", std::string(audience), std::move(clock));
}

std::shared_ptr<TokenSource> MetadataTokenSource(MetadataAccess metadata,
                                                 std::vector<std::string> scopes,
                                                 std::string account) {
  // Covers callers that pass an empty name explicitly, which would otherwise leave an empty
  // segment in the path.
  if (account.empty()) account = "default";
  auto src =
      std::make_shared<MetadataSource>(std::move(metadata), std::move(scopes), std::move(account));
  return ReuseTokenSource(std::nullopt, src);
}

std::string WellKnownCredentialsFile(std::string_view home) {
  return JoinPath(home, deployment::kConfigDir, deployment::kWellKnownCredentialsFile);
}

Result<Credentials> FindDefaultCredentials(ContextPtr ctx, const std::vector<std::string>& scopes,
                                           const DefaultCredentialsOptions& opts) {
  const std::string env_var(deployment::kCredentialsEnvVar);
  // 1. A file named by the environment.
  if (std::string path = Getenv(env_var); !path.empty()) {
    Result<std::string> data = ReadFile(path);
    // Folds a failed read and a failed parse into one result. Either way the lookup ends: a path
    // set in the environment is never passed over for a later source.
    Result<Credentials> c =
        data.ok() ? CredentialsFromJSON(ctx, *data, scopes) : Result<Credentials>(data.error());
    if (!c.ok()) {
      return Errorf("zunderby: error getting credentials using %s environment variable: %w",
                    env_var, c.error());
    }
    return c;
  }
  // 2. The well-known file.
  std::string home = opts.home;
  // Failing to find a home directory is not an error. The well-known path stays empty, step 2 is
  // skipped and the metadata server is still tried.
  if (home.empty()) {
    Result<std::string> h = HomeDir();
    if (h.ok()) home = *h;
  }
  std::string well_known = home.empty() ? "" : WellKnownCredentialsFile(home);
  if (!well_known.empty()) {
    Result<std::string> data = ReadFile(well_known);
    if (data.ok()) {
      Result<Credentials> c = CredentialsFromJSON(ctx, *data, scopes);
      if (!c.ok()) {
        return Errorf("zunderby: error getting credentials using well-known file (%s): %w",
                      well_known, c.error());
      }
      return c;
    }
    // Only a missing file moves the lookup on. A file that exists but cannot be read, say with
    // EACCES, ends it, so a permission problem does not quietly select another identity.
    if (data.error().errno_value() != ENOENT) {
      return Errorf("zunderby: error getting credentials using well-known file (%s): %w",
                    well_known, data.error());
    }
  }
  // 3. The metadata server.
  if (opts.metadata.on_provider && opts.metadata.on_provider()) {
    Credentials c;
    if (opts.metadata.project_id) {
      // A failed query leaves project_id empty, since tokens can be had without it.
      Result<std::string> id = opts.metadata.project_id();
      if (id.ok()) c.project_id = *id;
    }
    c.token_source = MetadataTokenSource(opts.metadata, scopes);
    return c;
  }
  // With no home directory known, the message shows a literal $HOME so that it still says where
  // the file belongs.
  std::string where = well_known.empty() ? "$HOME/" + std::string(deployment::kConfigDir) + "/" +
                                               std::string(deployment::kWellKnownCredentialsFile)
                                         : well_known;
  return Errorf(
      "zunderby: could not find default credentials: set the %s environment variable to the path "
      "of a credentials file, or place a credentials file at %s",
      env_var, where);
}

}  // namespace zb::platform
