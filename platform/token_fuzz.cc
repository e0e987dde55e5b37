// Fuzzes the answers that become tokens: a token endpoint's answer to a
// refresh-token exchange (through the HTTP client, its libcurl round trip
// replaced) and the metadata server's token answer. The first byte picks the
// route, the second the HTTP status, the rest is the body. A token that
// comes out must be usable: not empty, and never born expired when the
// answer gave it a positive lifetime.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "platform/context.h"
#include "platform/httpclient.h"
#include "platform/oauth2.h"

namespace {

constexpr int kStatuses[] = {200, 201, 204, 299, 300, 400, 401, 404, 500, 503};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zb::platform;
  if (size < 2) return 0;
  const bool metadata = data[0] & 1;
  const int status = kStatuses[data[1] % std::size(kStatuses)];
  const std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
  const auto before = SystemNow();

  Result<Token> t = NewError("unset");
  if (metadata) {
    MetadataAccess md{.on_provider = [] { return true; },
                      .get = [&](const std::string&) -> Result<std::string> {
                        if (status != 200) return NewError("metadata: status");
                        return body;
                      },
                      .project_id = {}};
    t = MetadataTokenSource(md, {"a", "b"})->Token();
  } else {
    SetHttpRoundTripForTesting([&](const HttpClientRequest&) -> Result<HttpClientResponse> {
      HttpClientResponse r;
      r.status = status;
      r.body = body;
      return r;
    });
    Result<Credentials> c = CredentialsFromJSON(
        Background(),
        R"({"type":"authorized_user","client_id":"c","client_secret":"s","refresh_token":"r",)"
        R"("token_uri":"https://127.0.0.1:1/token"})",
        {});
    if (!c.ok()) __builtin_trap();
    t = c->token_source->Token();
    SetHttpRoundTripForTesting(nullptr);
  }
  if (!t.ok()) {
    (void)t.error().message();
    return 0;
  }
  if (t->access_token.empty()) __builtin_trap();
  (void)t->Type();
  // A token from a positive lifetime is valid now, and one with no expiry
  // never expires; either way it must not be expired on arrival.
  if (t->expiry != std::chrono::system_clock::time_point{} && t->expiry < before) __builtin_trap();
  return 0;
}
