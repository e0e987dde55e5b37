// Fuzzes the metadata server's answers as the client reads them, with the
// HTTP client's libcurl round trip replaced: the first byte picks the
// status, then header lines ("Name: value") up to an empty line, then the
// body. Every reader of an answer runs on it: the plain and trimmed values
// with their error kinds, the probe's flavour check and the token the OAuth2
// layer makes from it.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "client/metadata/metadata.h"
#include "platform/httpclient.h"
#include "platform/oauth2.h"

namespace {

constexpr int kStatuses[] = {200, 404, 500, 302, 403, 0, 999};

zb::platform::HttpClientResponse Decode(const uint8_t* data, size_t size) {
  zb::platform::HttpClientResponse r;
  r.status = kStatuses[data[0] % std::size(kStatuses)];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.Add(line.substr(0, colon), value);
  }
  r.body = std::string(rest);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zb;
  if (size == 0) return 0;
  // The server's address only ever appears in the request; nothing is sent.
  setenv(metadata::kMetadataHostEnv, "127.0.0.1:1", 1);
  const platform::HttpClientResponse answer = Decode(data, size);
  platform::SetHttpRoundTripForTesting(
      [&](const platform::HttpClientRequest&) -> platform::Result<platform::HttpClientResponse> {
        return answer;
      });

  metadata::Client c{platform::HttpClient()};
  auto etag = c.GetETag("/instance/zone");
  if (etag.ok() != (answer.status == 200)) __builtin_trap();
  if (!etag.ok()) {
    const bool not_defined = etag.error().As<metadata::NotDefinedError>() != nullptr;
    if (not_defined != (answer.status == 404)) __builtin_trap();
    (void)etag.error().message();
  }
  auto trimmed = c.GetTrimmed("project/project-id");
  if (trimmed.ok() && (!trimmed->empty() && (trimmed->front() == ' ' || trimmed->back() == '\n')))
    __builtin_trap();
  (void)metadata::HTTPProbe(platform::Background(), "127.0.0.1:1");
  (void)platform::MetadataTokenSource(metadata::Access(), {"s"})->Token();

  platform::SetHttpRoundTripForTesting(nullptr);
  return 0;
}
