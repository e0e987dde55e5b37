// Impersonation: tokens of another service account, issued by the IAM
// credentials service to the holder of the base credentials.
//
//   Result<std::shared_ptr<platform::TokenSource>> ts =
//       impersonate::TokenSource(ctx, base->token_source, config);
//
// Each token request is
//   POST https://<credentials host>/v1/projects/-/serviceAccounts/<target>:generateAccessToken
//   Content-Type: application/json
//   {"delegates":["projects/-/serviceAccounts/<d>",...],"lifetime":"3600s","scope":[...]}
// authenticated with the base token source, and the answer's "accessToken"
// and "expireTime" (RFC 3339) make the token. Tokens are reused until
// shortly before they expire. The answer's body may appear in an error
// text; tokens and headers never do.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "client/transport/internal/settings.h"
#include "platform/context.h"
#include "platform/oauth2_token.h"
#include "platform/result.h"

namespace zb::impersonate {

void Init();

// A token source for `config`'s target, its requests authenticated by `ts`
// and run under `ctx` for the source's whole life. `endpoint` is the
// credentials service's scheme and host; empty means
// "https://" + the deployment's credentials host. Fails with
// "impersonate: scopes must be provided" when config has no scopes.
platform::Result<std::shared_ptr<platform::TokenSource>> TokenSource(
    platform::ContextPtr ctx, std::shared_ptr<platform::TokenSource> ts,
    const transport::internal::ImpersonateConfig& config, std::string_view endpoint = {});

// An RFC 3339 time ("2024-05-01T10:00:00Z", "...T10:00:00.5+02:00").
platform::Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s);

}  // namespace zb::impersonate
