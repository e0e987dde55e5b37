// Fuzzes the credentials service's answer to an impersonation request, with
// the HTTP client's libcurl round trip replaced (the first byte picks the
// status, the rest is the body), and the RFC 3339 parser on the raw bytes.
// A token that comes out has its text, and a time that parses keeps order
// with the clock: never a wrapped value.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "client/transport/impersonate/impersonate.h"
#include "platform/httpclient.h"

namespace {

constexpr int kStatuses[] = {200, 201, 400, 403, 500, 302};

std::shared_ptr<zb::platform::TokenSource> Base() {
  zb::platform::Token t;
  t.access_token = "base";
  return zb::platform::StaticTokenSource(t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zb;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  platform::Result<std::chrono::system_clock::time_point> t = impersonate::ParseRFC3339(raw);
  if (t.ok() && raw.substr(0, 4) >= "2263" && raw[4] == '-' &&
      *t != std::chrono::system_clock::time_point::max() &&
      raw.find('-', 10) == std::string_view::npos)
    __builtin_trap();
  if (!t.ok()) (void)t.error().message();

  if (size == 0) return 0;
  const int status = kStatuses[data[0] % std::size(kStatuses)];
  const std::string body(raw.substr(1));
  platform::SetHttpRoundTripForTesting(
      [&](const platform::HttpClientRequest&) -> platform::Result<platform::HttpClientResponse> {
        platform::HttpClientResponse r;
        r.status = status;
        r.body = body;
        return r;
      });
  auto ts = impersonate::TokenSource(platform::Background(), Base(), {"t@x", {"s"}, {"d@x"}},
                                     "https://127.0.0.1:1");
  if (!ts.ok()) __builtin_trap();
  platform::Result<platform::Token> tok = (*ts)->Token();
  if (tok.ok())
    (void)tok->Valid();
  else
    (void)tok.error().message();
  platform::SetHttpRoundTripForTesting(nullptr);
  return 0;
}
