// Arbitrary channel, sortby and desc values through the channel pages.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "observe/rpcstats/rpcstats.h"
#include "platform/http.h"
#include "platform/url.h"

namespace {

zb::rpcstats::Manager& Fixture() {
  static zb::rpcstats::Manager* m = [] {
    auto* m = new zb::rpcstats::Manager();
    auto c = m->NewClientConnStatus("backend");
    c->SetAddrs("127.0.0.1:1", "10.0.0.1:80");
    c->SetReachable(true);
    m->NewClientConnStatus("<b>x</b>")->SetAddrs("", "[::1]:9");
    m->NewServerConnStatus(nullptr, "127.0.0.1:2", "10.0.0.2:5")->RecordRequest(3, 7);
    return m;
  }();
  return *m;
}

}  // namespace

// The input is the three values separated by NUL bytes; a leading byte picks
// the kind.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.empty()) return 0;
  const std::string_view kind = (in[0] & 1) ? "server" : "client";
  in.remove_prefix(1);
  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    const size_t nul = in.find('\0');
    parts[i] = in.substr(0, nul);
    in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  }
  const std::string target = "/rpcz/" + std::string(kind) +
                             "?channel=" + zb::platform::QueryEscape(parts[0]) +
                             "&sortby=" + zb::platform::QueryEscape(parts[1]) +
                             "&desc=" + zb::platform::QueryEscape(parts[2]);
  zb::platform::RecordingResponseWriter w;
  Fixture().RenderStatusTable(w, zb::platform::NewHttpRequest("GET", target), kind, true);
  // Also with the raw text as the whole query.
  zb::platform::HttpRequest raw = zb::platform::NewHttpRequest("GET", "/rpcz/client");
  raw.raw_query = std::string(parts[0]);
  zb::platform::RecordingResponseWriter w2;
  Fixture().RenderStatusTable(w2, raw, kind, true);
  return 0;
}
