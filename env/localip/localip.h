// The local machine's own IP addresses: the addresses that /etc/hosts gives
// for the host name, else the IPv4 global unicast addresses of the network
// interfaces. The list is cached for five minutes; an empty list is never
// served from the cache.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "env/ipaddress/ipaddress.h"
#include "platform/result.h"

namespace zb::localip {

using IPList = std::shared_ptr<const std::vector<ipaddress::IP>>;

// The process-wide list (possibly empty; never null). The list is shared by
// every caller until the next refresh and never changes.
IPList LocalIPs();
// The first address of LocalIPs(), or no address (empty) when there is none.
ipaddress::IP LocalIP();

inline constexpr std::chrono::minutes kCacheLifetime{5};

// Where the addresses come from; the defaults are the operating system's.
struct Sources {
  std::function<platform::Result<std::string>()> hostname;
  std::string hosts_file = "/etc/hosts";
  // Every interface address (4 or 16 bytes).
  std::function<platform::Result<std::vector<ipaddress::IP>>()> interface_addrs;
  std::function<std::chrono::steady_clock::time_point()> now;
  // Receives the whole error line (with its line end).
  std::function<void(std::string_view)> report;

  static Sources System();
};

// The resolution alone: the hosts file's addresses for the host name, else
// the interfaces' IPv4 global unicast addresses.
platform::Result<std::vector<ipaddress::IP>> Resolve(const Sources& src);

// A cache over one set of sources. LocalIPs() uses one over Sources::System().
class Cache {
 public:
  explicit Cache(Sources src) : src_(std::move(src)) {}
  IPList LocalIPs();

 private:
  std::mutex mu_;  // held for a whole call, resolution included
  Sources src_;
  IPList list_;
  std::chrono::steady_clock::time_point expiry_;
};

void Init();

}  // namespace zb::localip
