// The node agent's side channel for usage reports: a 4-byte limit word that
// the agent maps from a file and may change at any time (non-zero: reporting
// on), and a Unix datagram socket that receives one UserspaceData per
// datagram.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "hivane/hivaneletlib/userspace_monitor.pb.h"
#include "platform/error.h"
#include "platform/result.h"

namespace zb::userspacemonitor {

inline constexpr std::string_view kSocketPath =
    "/var/zunderby/services/hivanelet/userspace_monitoring/prod_hostname.socket";
inline constexpr std::string_view kLimitDir =
    "/var/zunderby/session/hivanelet/userspace_monitoring";
inline constexpr std::string_view kLimitFileName = "prod_hostname_info";
// kLimitDir joined with kLimitFileName.
std::string LimitPath();

// A read-only shared mapping of the first 4 bytes of the limit file.
class Limit {
 public:
  explicit Limit(const void* memory) : memory_(static_cast<const uint32_t*>(memory)) {}
  ~Limit();
  Limit(const Limit&) = delete;
  Limit& operator=(const Limit&) = delete;

  // The word in the machine's byte order, read afresh on every call.
  uint32_t GetLimit() const;

 private:
  const uint32_t* memory_;
};

// Maps the first 4 bytes of `path`; the file itself is closed again. A file
// shorter than 4 bytes has no word to map and fails like a missing one.
platform::Result<std::shared_ptr<const Limit>> CreateLimit(std::string_view path);

// A new unbound non-blocking Unix datagram socket. The path is not used.
platform::Result<int> OpenSocket(std::string_view path);

// Encodes `data` and sends it as one datagram to the socket at `path`.
platform::Error SendMessages(int fd, const hivane::UserspaceData& data, std::string_view path);

}  // namespace zb::userspacemonitor
