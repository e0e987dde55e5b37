/*
 * Declares the policy's flags and settles, once at start-up, whether the process is a cluster task
 * and which address range is the private-access one. Until Init has run, OnCluster is false and
 * PrivCERange is an empty network. IPNet::Contains then tests addresses against such a range byte
 * by byte.
 */
#include "env/unauthenticatedhttp/unauthenticatedhttp.h"

#include "base/log/log.h"
#include "env/zunderbyip/zunderbyip.h"
#include "platform/init.h"
#include "platform/os.h"

namespace zb::unauthenticatedhttp {
namespace {

Flags g_flags;
std::atomic<bool> g_on_cluster{false};
// Never freed once set, so references returned by PrivCERange stay valid.
const IPNet* g_priv_ce_range = nullptr;

}  // namespace

const Flags& GetFlags() { return g_flags; }

bool IPNet::Contains(const ipaddress::IP& addr) const {
  ipaddress::IP a = addr;
  // With a four-byte base the address is first reduced to its IPv4 form; one that has none is
  // outside.
  if (ip.size() == 4) {
    auto v4 = ipaddress::To4(addr);
    if (!v4) return false;
    a = *v4;
  }
  if (a.size() != ip.size() || mask.size() != ip.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if ((a[i] & mask[i]) != ip[i]) return false;
  }
  return true;
}

bool OnCluster() { return g_on_cluster.load(std::memory_order_relaxed); }

const IPNet& PrivCERange() {
  static const IPNet empty;
  return g_priv_ce_range ? *g_priv_ce_range : empty;
}

namespace internal {

platform::Result<IPNet> ParseCIDR(std::string_view text) {
  auto n = zunderbyip::NewNetwork(std::string(text), 0);
  if (!n.ok()) return n.error();
  return IPNet{n->base, n->mask};
}

IPNet MustParseRange(std::string_view text) {
  auto n = ParseCIDR(text);
  if (!n.ok()) log::Fatalf("gPRIVCERange could not be initialized: %v", n.error());
  return *n;
}

}  // namespace internal

void Init() {
  // Dependencies start first: flags must be ready before they are declared, and logging and the
  // address parser before MustParseRange, which may call Fatalf.
  ZB_INIT_ONCE({
    platform::Init();
    flag::Init();
    log::Init();
    zunderbyip::Init();
    g_flags.allowlist =
        flag::StringList(kAllowlistFlag, {}, "Path prefixes to allowlist for unauthenticated HTTP");
    g_flags.healthcheck_prefixes = flag::StringList(
        kHealthcheckPrefixesFlag, {},
        "List of custom http health check request path prefixes (does not include /healthz)");
    g_flags.enforce_allowlist = flag::Bool(
        kEnforceAllowlistFlag, false,
        "Controls whether unauthenticated_http_allowlist is enforced [Only works on Hivane]");
    g_flags.always_block_local_connections =
        flag::Bool(kAlwaysBlockLocalFlag, false,
                   "Always blocks local unauthenticated HTTP connections for testing purposes; "
                   "otherwise they are normally allowed");
    g_flags.always_verify = flag::Bool(
        kAlwaysVerifyFlag, false,
        "Always enforce the unauthenticated HTTP check; otherwise it is only active on Hivane");
    g_on_cluster.store(!platform::Getenv("HIVANE_TASK_HANDLE").empty(), std::memory_order_relaxed);
    g_priv_ce_range = new IPNet(internal::MustParseRange(kPrivCERange));
  });
}

}  // namespace zb::unauthenticatedhttp
