// Proxy-list texts come from the command line and configuration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rpc/allowlist/allowlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  zb::allowlist::proxyInfo p;
  if (p.set("keep:me")) std::abort();
  if (zb::platform::Error err = p.set(text)) {
    // A failed parse changes nothing.
    if (p.value != "keep:me" || !p.proxies || p.proxies->size() != 1 || p.anyProxy) std::abort();
    return 0;
  }
  // What a successful parse keeps parses again to the same list.
  zb::allowlist::proxyInfo again;
  if (again.set(p.value) || again.value != p.value) std::abort();
  if (bool(again.proxies) != bool(p.proxies) || bool(again.anyProxy) != bool(p.anyProxy))
    std::abort();
  if (p.proxies && again.proxies->size() != p.proxies->size()) std::abort();
  return 0;
}
