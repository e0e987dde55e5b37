// Channel dialing: turns an API client's options into a pool of gRPC
// channels to its service.
//
//   auto pool = transport::DialPool(ctx, {internaloption::WithDefaultEndpoint("h:443"), ...});
//   if (!pool.ok()) return pool.error();
//   auto client = loggingpb::NewLoggingServiceV2Client(*pool);   // the pool is the connection
//   ...
//   (*pool)->Close();
//
// Each channel carries per-call bearer metadata (with the quota-project and
// request-reason headers when the settings hold them), TLS with the optional
// client certificate, call statistics, the caller's dial options and an
// optional user agent. Creating a channel does not wait for a connection:
// a missing network shows at the first call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/security/credentials.h>

#include "client/transport/internal/settings.h"
#include "client/transport/option/option.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/grpc/client.h"
#include "platform/oauth2.h"
#include "platform/result.h"

namespace zb::transport {

// A pool of channels that itself serves as a connection: its Invoke and
// NewStream run on one channel of the pool, so a binding can be given the
// pool wherever a connection is expected.
class ConnPool : public rpcstack::Connection {
 public:
  // Closes every channel of the pool; their calls in flight are cancelled.
  virtual platform::Error Close() = 0;
  // A channel of the pool; channels are never handed back.
  virtual std::shared_ptr<rpcstack::Connection> Conn() = 0;
  // The number of channels; constant for the life of the pool.
  virtual int Num() const = 0;
};

// The entry point: resolves and validates the settings, then dials.
platform::Result<std::shared_ptr<ConnPool>> DialPool(
    platform::ContextPtr ctx, const std::vector<option::ClientOptionPtr>& opts);

// One dialled channel as a pool holds it: calls go to the channel with the
// call options the dial options gave every call first, through the
// statistics interceptor unless telemetry is off.
class DialedConn final : public rpcstack::Connection {
 public:
  DialedConn(std::shared_ptr<rpcstack::Channel> channel,
             std::vector<rpcstack::CallOption> default_call_options, bool stats);

  // Closes the channel; its calls in flight are cancelled.
  platform::Error Close() { return channel_->Close(); }
  const std::shared_ptr<rpcstack::Channel>& Channel() const { return channel_; }

  platform::Error Invoke(platform::ContextPtr ctx, std::string_view method,
                         const google::protobuf::Message& req, google::protobuf::Message* resp,
                         const std::vector<rpcstack::CallOption>& opts) override;
  platform::Result<std::unique_ptr<rpcstack::ClientStream>> NewStream(
      platform::ContextPtr ctx, const rpcstack::StreamDesc& desc, std::string_view method,
      const std::vector<rpcstack::CallOption>& opts) override;

 private:
  std::vector<rpcstack::CallOption> WithDefaults(
      const std::vector<rpcstack::CallOption>& opts) const;

  std::shared_ptr<rpcstack::Channel> channel_;
  std::vector<rpcstack::CallOption> defaults_;
  std::shared_ptr<rpcstack::Connection> through_;  // channel_, or the statistics in front of it
};

// Metadata keys of the per-call credentials, as they go on the wire (gRPC
// keys are lower case).
inline constexpr const char* kQuotaProjectKey = "x-zund-user-project";
inline constexpr const char* kRequestReasonKey = "x-zund-request-reason";

// The gRPC per-call credentials over a bare token source, with no quota or
// reason headers.
std::shared_ptr<grpc::CallCredentials> OAuthCredentials(std::shared_ptr<platform::TokenSource> ts);

// The Tarnway decision: a direct route to the service's backends on the
// provider's own machines.
inline constexpr const char* kTarnwayDNSPrefix = "dns:///";
inline constexpr const char* kTarnwayXDSPrefix = "zunderby-c2p-experimental:///";
inline constexpr const char* kTarnwayServiceConfig =
    R"({"loadBalancingConfig":[{"grpclb":{"childPolicy":[{"pick_first":{}}]}}]})";
// The target a Tarnway channel dials for `endpoint`.
std::string TarnwayTarget(const std::string& endpoint, bool xds);

// The Tarnway channel's sockets give up on unacknowledged data after 20 s
// (TCP_USER_TIMEOUT). The option sets it through the channel's keepalive
// arguments, the only public control gRPC C++ has over its sockets.
inline constexpr std::chrono::milliseconds kTCPUserTimeout{20000};
inline constexpr int kTCPUserTimeoutKeepaliveTimeMs = std::numeric_limits<int>::max() - 1;
internal::GRPCDialOption timeoutDialerOption();

// A process-wide hook whose option `dial` appends to every channel; empty
// by default and never installed in this system.
using DialOptionHook = std::function<internal::GRPCDialOption(platform::ContextPtr)>;
void SetDialOptionHookForTesting(DialOptionHook hook);

void Init();

}  // namespace zb::transport
