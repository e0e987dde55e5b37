/*
 * Chooses one base credential from the dial settings or, when they hold none, from the
 * application-default lookup, then wraps it if impersonation is configured. Credentials that
 * arrive as JSON text share one path: the platform parses them, and a self-signed JWT source may
 * replace the token source it built. Credentials and token sources handed over as objects skip
 * that path. With impersonation on, the base token source is passed on to the impersonation step,
 * and the caller gets new credentials built around the result.
 */
#include "client/transport/creds/creds.h"

#include <nlohmann/json.hpp>

#include "client/metadata/metadata.h"
#include "client/transport/impersonate/impersonate.h"
#include "platform/fmt.h"
#include "platform/init.h"
#include "platform/jsonmember.h"
#include "platform/os.h"

namespace zb::creds {

using platform::Credentials;
using platform::Errorf;
using platform::NewError;
using platform::Result;

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    transport::internal::Init();
    metadata::Init();
    impersonate::Init();
  });
}

Lookup DefaultLookup() {
  Lookup l;
  l.defaults.metadata = metadata::Access();
  return l;
}

namespace {

// Whether a key gets self-signed JWTs: only when the settings allow it and
// nothing is impersonated, and only for a service-account key.
Result<bool> IsSelfSignedJWTFlow(const transport::internal::DialSettings& ds,
                                 const std::string& json) {
  // The settings are checked before the JSON is parsed, so with the flow off this step cannot fail
  // on the text.
  if (!(ds.EnableJwtWithScope || ds.HasCustomAudience()) || ds.ImpersonationConfig) return false;
  nlohmann::json j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a parse failure gives a discarded value, which becomes an ordinary error
  // here.
  if (j.is_discarded() || !j.is_object()) return NewError("credentials JSON is not a JSON object");
  auto it = platform::FindMember(j, "type");
  return it != j.end() && it->is_string() && it->get<std::string>() == "service_account";
}

Result<std::shared_ptr<platform::TokenSource>> SelfSignedJWTTokenSource(
    const transport::internal::DialSettings& ds, const std::string& json) {
  const std::vector<std::string>& scopes = ds.GetScopes();
  if (!scopes.empty() && !ds.HasCustomAudience()) {
    return platform::JWTAccessTokenSourceWithScope(json, scopes);
  }
  std::string audience = ds.GetAudience();
  if (!audience.empty()) return platform::JWTAccessTokenSourceFromJSON(json, audience);
  return NewError("neither scopes or audience are available for the self-signed JWT");
}

Result<Credentials> CredentialsFromJSON(const platform::ContextPtr& ctx,
                                        const transport::internal::DialSettings& ds,
                                        const std::string& json) {
  // The platform parses first, so its error is the one reported for a malformed key.
  Result<Credentials> c = platform::CredentialsFromJSON(ctx, json, ds.GetScopes());
  if (!c.ok()) return c.error();
  Result<bool> jwt = IsSelfSignedJWTFlow(ds, json);
  if (!jwt.ok()) return jwt.error();
  if (*jwt) {
    Result<std::shared_ptr<platform::TokenSource>> ts = SelfSignedJWTTokenSource(ds, json);
    if (!ts.ok()) return ts.error();
    // Only the token source is replaced. The project and the JSON stay, so the quota project can
    // still be read from the result.
    c->token_source = std::move(*ts);
  }
  return c;
}

Result<Credentials> BaseCreds(const platform::ContextPtr& ctx,
                              const transport::internal::DialSettings& ds, const Lookup& lookup) {
  // Whole credentials return before any JSON handling, so a service-account key inside them does
  // not switch on the JWT flow.
  if (ds.InternalCredentials) return *ds.InternalCredentials;
  if (ds.Credentials) return *ds.Credentials;
  if (ds.CredentialsJSON) return CredentialsFromJSON(ctx, ds, *ds.CredentialsJSON);
  if (!ds.CredentialsFile.empty()) {
    Result<std::string> data = platform::ReadFile(ds.CredentialsFile);
    if (!data.ok()) return Errorf("cannot read credentials file: %v", data.error());
    return CredentialsFromJSON(ctx, ds, *data);
  }
  if (ds.TokenSource) {
    Credentials c;
    c.token_source = ds.TokenSource;
    return c;
  }
  Result<Credentials> c = platform::FindDefaultCredentials(ctx, ds.GetScopes(), lookup.defaults);
  if (!c.ok()) return c.error();
  // A key found by the default lookup takes the same path as an explicit one, while a
  // metadata-server record has no JSON and keeps its own token source.
  if (!c->json.empty()) return CredentialsFromJSON(ctx, ds, c->json);
  return c;
}

}  // namespace

Result<Credentials> Creds(platform::ContextPtr ctx, transport::internal::DialSettings* settings) {
  return Creds(std::move(ctx), settings, DefaultLookup());
}

Result<Credentials> Creds(platform::ContextPtr ctx, transport::internal::DialSettings* settings,
                          const Lookup& lookup) {
  Result<Credentials> base = BaseCreds(ctx, *settings, lookup);
  if (!base.ok() || !settings->ImpersonationConfig) return base;

  transport::internal::ImpersonateConfig& config = *settings->ImpersonationConfig;
  // This writes through to the caller's settings, so a second call with them finds the scopes
  // already filled in.
  if (config.Scopes.empty()) config.Scopes = settings->GetScopes();
  Result<std::shared_ptr<platform::TokenSource>> ts =
      impersonate::TokenSource(ctx, base->token_source, config, lookup.impersonation_endpoint);
  if (!ts.ok()) return ts.error();
  Credentials out;
  // The JSON is not carried over, so QuotaProjectFromCreds gives "" for impersonated credentials.
  out.project_id = base->project_id;
  out.token_source = std::move(*ts);
  return out;
}

std::string QuotaProjectFromCreds(const platform::Credentials& creds) {
  if (creds.json.empty()) return "";
  nlohmann::json j = nlohmann::json::parse(creds.json, nullptr, /*allow_exceptions=*/false);
  // Valid JSON can still be something other than an object, such as [1], and has no members to
  // search.
  if (j.is_discarded() || !j.is_object()) return "";
  auto it = platform::FindMember(j, "quota_project_id");
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace zb::creds
