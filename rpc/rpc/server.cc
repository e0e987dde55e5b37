#include "rpc/rpc/server.h"

#include <memory>

#include "env/zunderbyip/zunderbyip.h"
#include "platform/deployment.h"
#include "platform/exit.h"
#include "platform/strconv.h"

namespace zb::rpc {

namespace {

cidrFlag* g_trampoline = nullptr;

int prefixLength(const ipaddress::IP& mask) {
  int n = 0;
  for (unsigned char b : mask) {
    for (int bit = 7; bit >= 0 && (b >> bit) & 1; bit--) n++;
  }
  return n;
}

}  // namespace

platform::Error cidrFlag::Set(std::string_view text) {
  std::vector<network> parsed;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string piece(text.substr(start, comma == std::string_view::npos ? text.size() - start
                                                                         : comma - start));
    platform::Result<zunderbyip::Network> n = zunderbyip::NewNetwork(piece, 0);
    if (!n.ok()) return n.error();
    parsed.push_back(network{n->base, n->mask});
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  std::lock_guard<std::mutex> l(mu_);
  list_ = std::move(parsed);
  return platform::Error();
}

std::string cidrFlag::String() const {
  std::lock_guard<std::mutex> l(mu_);
  std::string out;
  for (const network& n : list_) {
    if (!out.empty()) out += ",";
    // An IPv6 network written in the mapped IPv4 form keeps that form, so
    // that its 128-bit prefix reads back.
    std::string base = ipaddress::String(n.base);
    if (n.base.size() == 16 && ipaddress::IsIPv4Mapped(n.base)) base = "::ffff:" + base;
    out += base + "/" + platform::Itoa(prefixLength(n.mask));
  }
  return out;
}

bool cidrFlag::Contains(const ipaddress::IP& ip) const {
  std::lock_guard<std::mutex> l(mu_);
  for (const network& n : list_) {
    ipaddress::IP a = ip;
    if (n.base.size() == 4) {
      auto v4 = ipaddress::To4(ip);
      if (!v4) continue;
      a = *v4;
    } else if (ip.size() != 16 || ipaddress::IsIPv4Mapped(ip)) {
      continue;
    }
    bool in = a.size() == n.base.size();
    for (size_t i = 0; in && i < a.size(); i++) {
      in = static_cast<unsigned char>(a[i] & n.mask[i]) == static_cast<unsigned char>(n.base[i]);
    }
    if (in) return true;
  }
  return false;
}

cidrFlag* TrampolineIPRange() { return g_trampoline; }

namespace internal {

void DeclareTrampolineRange() {
  auto value = std::make_unique<cidrFlag>();
  if (platform::Error err = value->Set(platform::deployment::kTrampolineIPRanges)) {
    platform::Fatal("rpc_trampoline_ip_range default: " + err.message());
  }
  g_trampoline = value.get();
  flag::Var(std::move(value), "rpc_trampoline_ip_range",
            std::string("Comma-separated IP ranges trusted to proxy incoming connections.") +
                std::string(platform::deployment::kTrampolineHelpPointer));
}

}  // namespace internal

}  // namespace zb::rpc
