// OAuth2 credentials: credential files, token exchanges, self-signed JWTs,
// the metadata server's tokens and the application-default lookup.
//
//   DefaultCredentialsOptions opts;
//   opts.metadata = {on_provider, metadata_get, metadata_project_id};
//   Result<Credentials> c = FindDefaultCredentials(ctx, scopes, opts);
//   Result<Token> t = c->token_source->Token();
//
// The platform never depends on the client runtime: the metadata server is
// reached through the functions in MetadataAccess. Token sources keep the
// context they were made with and run every token request under it.
// Nothing here logs; error texts may show a token endpoint's response body,
// never a request header, a key or a token.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/oauth2_token.h"
#include "platform/result.h"

namespace zb::platform {

// The members of a credentials file that this layer reads.
struct CredentialsFile {
  std::string type;  // "service_account" or "authorized_user"
  std::string project_id;
  std::string quota_project_id;
  // service_account
  std::string client_email;
  std::string private_key_id;
  std::string private_key;  // PEM
  std::string token_uri;    // empty: the deployment's token endpoint
  // authorized_user
  std::string client_id;
  std::string client_secret;
  std::string refresh_token;
};

// Parses a credentials JSON object. Errors never quote the input (it may
// hold a key): "zunderby: credentials JSON is malformed at byte N" (N counts
// from 1 and names the offending byte, one past the end for a cut-off text),
// "zunderby: credentials JSON is not an object",
// "zunderby: credentials JSON member \"x\" is not a string".
Result<CredentialsFile> ParseCredentialsFile(std::string_view json);

struct Credentials {
  std::string project_id;
  std::shared_ptr<TokenSource> token_source;
  // The JSON the record was made from; empty when it came from none (the
  // metadata server).
  std::string json;
};

// A token endpoint's refusal: "oauth2: cannot fetch token: 400 Bad
// Request\nResponse: <body>".
class RetrieveError : public ErrorValue {
 public:
  RetrieveError(int status, std::string status_text, std::string body)
      : status_(status), status_text_(std::move(status_text)), body_(std::move(body)) {}
  std::string Message() const override;
  int status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  int status_;
  std::string status_text_;
  std::string body_;
};

// Credentials from a credentials file's contents:
//   "service_account": a JWT assertion signed with the file's key (RS256,
//     iss = client_email, scope = the scopes joined by blanks, aud = the
//     token endpoint, one hour) exchanged at the file's token_uri, else the
//     deployment's token endpoint, with the form
//     "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=<jwt>";
//   "authorized_user": the refresh-token form
//     "grant_type=refresh_token&refresh_token=..&client_id=..&client_secret=.."
//     at the same endpoint.
// Tokens are reused until shortly before they expire. The record's
// project_id is the file's, json the given bytes. Another type fails with
// "unknown credential type: \"x\"".
Result<Credentials> CredentialsFromJSON(ContextPtr ctx, std::string_view json,
                                        const std::vector<std::string>& scopes);

// Self-signed JWT access tokens from a service-account key, made locally
// with no network: header {"alg":"RS256","typ":"JWT","kid":private_key_id}
// (kid left out when the file has none), claims in this order
// {"iss":email,"scope":"a b"|"aud":audience,"exp":iat+3600,"iat":now,"sub":email}.
// Each token lives one hour and is reused until shortly before then.
// Errors: "zunderby: could not parse JSON key: ..." (including a file of
// another type) and "zunderby: could not parse key: ...".
Result<std::shared_ptr<TokenSource>> JWTAccessTokenSourceWithScope(
    std::string_view json, const std::vector<std::string>& scopes, Clock clock = {});
Result<std::shared_ptr<TokenSource>> JWTAccessTokenSourceFromJSON(std::string_view json,
                                                                  std::string_view audience,
                                                                  Clock clock = {});

// How this layer reaches the metadata server. Empty functions mean "not on
// the provider's machines" and "no project id".
struct MetadataAccess {
  // Whether the process runs on the provider's machines.
  std::function<bool()> on_provider;
  // GETs a metadata path ("instance/...") and gives the body.
  std::function<Result<std::string>(const std::string& path)> get;
  // The project id of the machine.
  std::function<Result<std::string>()> project_id;
};

// Tokens of a service account of the machine, read from
// "instance/service-accounts/<account>/token", followed by "?scopes=" and
// the scopes joined by "," (query-escaped) when there are scopes. Before
// each fetch it asks on_provider again. The answer's access_token,
// expires_in and token_type make the token; every member of the answer is
// kept in extra, beside "oauth2.zunderby.tokenSource" = "compute-metadata"
// and "oauth2.zunderby.serviceAccount" = the account. Reused until shortly
// before expiry.
std::shared_ptr<TokenSource> MetadataTokenSource(MetadataAccess metadata,
                                                 std::vector<std::string> scopes,
                                                 std::string account = "default");

struct DefaultCredentialsOptions {
  // The home directory the well-known file is found under; empty: HomeDir().
  std::string home;
  MetadataAccess metadata;
};

// The well-known credentials file under `home`:
// <home>/.config/plovet/application_default_credentials.json.
std::string WellKnownCredentialsFile(std::string_view home);

// The application-default lookup, first match wins:
//  1. ZUNDERBY_APPLICATION_CREDENTIALS names a file (not empty): credentials
//     from it; any failure is final ("zunderby: error getting credentials
//     using ZUNDERBY_APPLICATION_CREDENTIALS environment variable: ...");
//  2. the well-known file exists: credentials from it (a failure other than
//     its absence is final: "zunderby: error getting credentials using
//     well-known file (<path>): ...");
//  3. metadata.on_provider() answers true: the metadata token source for
//     the default account, the project id from metadata.project_id (its
//     error ignored) and no JSON;
//  4. otherwise an error naming both ways to provide credentials.
Result<Credentials> FindDefaultCredentials(ContextPtr ctx, const std::vector<std::string>& scopes,
                                           const DefaultCredentialsOptions& opts = {});

}  // namespace zb::platform
