// Credential lookup: which OAuth2 credentials a client's calls carry.
//
//   Result<platform::Credentials> c = creds::Creds(ctx, &settings);
//   std::string quota = creds::QuotaProjectFromCreds(*c);
//
// Explicit credentials in the settings win (InternalCredentials, then
// Credentials, CredentialsJSON, CredentialsFile, TokenSource); otherwise the
// platform's application-default lookup runs with the settings' scopes,
// reaching the metadata server through the metadata client. A
// service-account key then gets self-signed JWTs instead of the token
// exchange when the settings allow it (EnableJwtWithScope, or audiences of
// their own), and an ImpersonationConfig wraps the result so that calls
// carry the impersonated account's tokens.
#pragma once

#include <string>

#include "client/transport/internal/settings.h"
#include "platform/context.h"
#include "platform/oauth2.h"
#include "platform/result.h"

namespace zb::creds {

void Init();

// Where the lookup reaches outside the process; tests point these at
// loopback and a temporary home.
struct Lookup {
  // The application-default lookup's home and metadata access.
  platform::DefaultCredentialsOptions defaults;
  // The credentials service for impersonation; empty: the deployment's.
  std::string impersonation_endpoint;
};

// The lookup of the running process: the home from $HOME (else the user
// database) and the metadata client's detection and requests.
Lookup DefaultLookup();

// The credentials for a dial. Changes `settings` in one way: an
// ImpersonationConfig without scopes gets the settings' scopes. Errors of
// the platform come back unchanged; this step adds
// "cannot read credentials file: %v" and
// "neither scopes or audience are available for the self-signed JWT".
platform::Result<platform::Credentials> Creds(platform::ContextPtr ctx,
                                              transport::internal::DialSettings* settings);
platform::Result<platform::Credentials> Creds(platform::ContextPtr ctx,
                                              transport::internal::DialSettings* settings,
                                              const Lookup& lookup);

// The "quota_project_id" text of the credentials' JSON; "" when there is no
// JSON, it does not parse, or the member is missing or not a text.
std::string QuotaProjectFromCreds(const platform::Credentials& creds);

}  // namespace zb::creds
