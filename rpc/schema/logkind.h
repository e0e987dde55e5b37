// The set of binary-log record types whose payloads are logged whole: the
// value of the flag rpc_log_full_messages.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/flag/flag.h"

namespace zb::rpcschema {

class binaryLogType : public flag::Value {
 public:
  // Items of a comma-separated list: the eight record-type names, "all",
  // "client" and "server". An unknown item leaves the value unchanged.
  platform::Error Set(std::string_view text) override;
  // The names of the set bits in bit order, joined by ",".
  std::string String() const override;
  std::any Get() const override { return bits(); }
  uint32_t bits() const { return bits_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> bits_{0};
};

}  // namespace zb::rpcschema
