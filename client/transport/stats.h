// Call statistics of the client channels: a small interceptor of our own at
// the connection boundary, recording per method the calls started, the
// calls ended with their codes, the latency of ended calls and the bytes of
// the messages sent and received.
//
//   auto conn = transport::WithClientStats(channel);
//   ...
//   for (const auto& [method, s] : transport::ClientStatsSnapshot()) ...
//
// Recording costs a few relaxed atomic additions per call and per message;
// the per-method record is found once per call.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/duration.h"
#include "platform/grpc/client.h"

namespace zb::transport {

struct MethodStats {
  uint64_t started = 0;
  uint64_t ended = 0;
  // Ended calls by RPC status code (0 OK .. 16 UNAUTHENTICATED).
  std::array<uint64_t, 17> codes{};
  platform::Duration latency{0};  // summed over ended calls
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
};

// A connection that records the statistics of every call it carries.
std::shared_ptr<rpcstack::Connection> WithClientStats(std::shared_ptr<rpcstack::Connection> conn);

// The statistics so far, by full method name ("/pkg.Svc/Method").
std::map<std::string, MethodStats> ClientStatsSnapshot();

}  // namespace zb::transport
