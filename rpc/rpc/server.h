// The pieces of the server side of a call that generated handlers and a
// server's dispatcher use: response frames, cancelling a server call, the
// read-only view of the incoming call, and the ranges trusted to proxy
// incoming connections.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/flag/flag.h"
#include "env/ipaddress/ipaddress.h"
#include "platform/error.h"

namespace zb::rpc {

// A list of IP networks as a flag value: "a/n,b/m".
class cidrFlag : public flag::Value {
 public:
  struct network {
    ipaddress::IP base;  // 4 or 16 bytes, masked
    ipaddress::IP mask;  // the same length
  };

  std::any Get() const override { return {}; }
  // Parses the whole list and replaces the current one only when every piece
  // parses; otherwise the parser's error, and the list stays as it was, so a
  // typo never leaves a half-trusted list behind.
  platform::Error Set(std::string_view text) override;
  // The networks in address/prefix form joined by ",".
  std::string String() const override;
  // Whether any network holds `ip` (4 or 16 bytes).
  bool Contains(const ipaddress::IP& ip) const;

 private:
  mutable std::mutex mu_;
  std::vector<network> list_;
};

// The rpc_trampoline_ip_range flag's value; null before start-up.
cidrFlag* TrampolineIPRange();

namespace internal {
// Start-up: sets the default and declares rpc_trampoline_ip_range.
void DeclareTrampolineRange();
}  // namespace internal

}  // namespace zb::rpc
