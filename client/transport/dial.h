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

#include "platform/grpc/client.h"
#include "client/transport/internal/settings.h"
#include "client/transport/option/option.h"
#include "platform/context.h"
#include "platform/error.h"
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
platform::Result<std::shared_ptr<ConnPool>> DialPool(platform::ContextPtr ctx,
                                                     const std::vector<option::ClientOptionPtr>& opts);

// Applies the options in order to an empty record and validates it.
platform::Result<internal::DialSettings> processAndValidateOpts(
    const std::vector<option::ClientOptionPtr>& opts);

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
  std::vector<rpcstack::CallOption> WithDefaults(const std::vector<rpcstack::CallOption>& opts) const;

  std::shared_ptr<rpcstack::Channel> channel_;
  std::vector<rpcstack::CallOption> defaults_;
  std::shared_ptr<rpcstack::Connection> through_;  // channel_, or the statistics in front of it
};

// One channel. `insecure` dials in plain text with no credentials at all.
platform::Result<std::shared_ptr<DialedConn>> dial(platform::ContextPtr ctx, bool insecure,
                                                   internal::DialSettings& ds);

// A pool of one channel: its operations are the channel's own.
class singleConnPool final : public ConnPool {
 public:
  explicit singleConnPool(std::shared_ptr<DialedConn> conn) : conn_(std::move(conn)) {}
  platform::Error Close() override { return conn_->Close(); }
  std::shared_ptr<rpcstack::Connection> Conn() override { return conn_; }
  int Num() const override { return 1; }
  platform::Error Invoke(platform::ContextPtr ctx, std::string_view method,
                         const google::protobuf::Message& req, google::protobuf::Message* resp,
                         const std::vector<rpcstack::CallOption>& opts) override {
    return conn_->Invoke(std::move(ctx), method, req, resp, opts);
  }
  platform::Result<std::unique_ptr<rpcstack::ClientStream>> NewStream(
      platform::ContextPtr ctx, const rpcstack::StreamDesc& desc, std::string_view method,
      const std::vector<rpcstack::CallOption>& opts) override {
    return conn_->NewStream(std::move(ctx), desc, method, opts);
  }

 private:
  std::shared_ptr<DialedConn> conn_;
};

// A pool of several channels picked in turn: the pick adds 1 to the counter
// and takes the channel at (new value) mod n, so the first pick takes the
// channel at index 1. The counter wraps at 2^32.
class roundRobinConnPool final : public ConnPool {
 public:
  roundRobinConnPool() = default;
  // Filled while the pool is made, never afterwards.
  void Append(std::shared_ptr<DialedConn> conn) { conns_.push_back(std::move(conn)); }
  // For tests of the wrap-around.
  void SetCounterForTesting(uint32_t v) { idx_.store(v); }

  // Closes every channel, even when some fail; the failures come back
  // together as one multiError.
  platform::Error Close() override;
  std::shared_ptr<rpcstack::Connection> Conn() override { return Pick(); }
  int Num() const override { return static_cast<int>(conns_.size()); }
  platform::Error Invoke(platform::ContextPtr ctx, std::string_view method,
                         const google::protobuf::Message& req, google::protobuf::Message* resp,
                         const std::vector<rpcstack::CallOption>& opts) override {
    return Pick()->Invoke(std::move(ctx), method, req, resp, opts);
  }
  platform::Result<std::unique_ptr<rpcstack::ClientStream>> NewStream(
      platform::ContextPtr ctx, const rpcstack::StreamDesc& desc, std::string_view method,
      const std::vector<rpcstack::CallOption>& opts) override {
    return Pick()->NewStream(std::move(ctx), desc, method, opts);
  }

 private:
  const std::shared_ptr<DialedConn>& Pick();

  std::vector<std::shared_ptr<DialedConn>> conns_;
  std::atomic<uint32_t> idx_{0};
};

// The failures of closing several channels, as one error.
class multiError final : public platform::ErrorValue {
 public:
  explicit multiError(std::vector<platform::Error> errs) : errs_(std::move(errs)) {}
  // "(0 errors)", the first text alone, "<first> (and 1 other error)" or
  // "<first> (and N other errors)", counting only present entries.
  std::string Message() const override;
  const std::vector<platform::Error>& Errors() const { return errs_; }

 private:
  std::vector<platform::Error> errs_;
};

// Metadata keys of the per-call credentials, as they go on the wire (gRPC
// keys are lower case).
inline constexpr const char* kQuotaProjectKey = "x-zund-user-project";
inline constexpr const char* kRequestReasonKey = "x-zund-request-reason";

// The per-call credentials of a channel: the bearer token of the token
// source, then the quota project and request reason when not empty. Asked
// by gRPC before every call; a fresh map each time. Never logs a token.
class grpcTokenSource {
 public:
  grpcTokenSource(std::shared_ptr<platform::TokenSource> ts, std::string quota_project,
                  std::string request_reason)
      : ts_(std::move(ts)),
        quotaProject(std::move(quota_project)),
        requestReason(std::move(request_reason)) {}

  // The metadata of one call; an error of the token source is returned
  // unchanged.
  platform::Result<std::map<std::string, std::string>> GetRequestMetadata() const;
  // Tokens go only over connections with privacy and integrity.
  bool RequireTransportSecurity() const { return true; }

 private:
  std::shared_ptr<platform::TokenSource> ts_;

 public:
  const std::string quotaProject;
  const std::string requestReason;
};

// The gRPC per-call credentials over a grpcTokenSource. gRPC turns a
// failure of the plug-in into a failed call with code 14 (UNAVAILABLE).
std::shared_ptr<grpc::CallCredentials> PerRPCCredentials(std::shared_ptr<grpcTokenSource> ts);
// The same over a bare token source, with no quota or reason headers.
std::shared_ptr<grpc::CallCredentials> OAuthCredentials(std::shared_ptr<platform::TokenSource> ts);

// The Tarnway decision: a direct route to the service's backends on the
// provider's own machines.
inline constexpr const char* kTarnwayDNSPrefix = "dns:///";
inline constexpr const char* kTarnwayXDSPrefix = "zunderby-c2p-experimental:///";
inline constexpr const char* kTarnwayServiceConfig =
    R"({"loadBalancingConfig":[{"grpclb":{"childPolicy":[{"pick_first":{}}]}}]})";
bool isTarnwayEnabled(const std::string& endpoint, const internal::DialSettings& ds,
                      const std::shared_ptr<const platform::Credentials>& creds);
bool checkTarnwayEndPoint(const std::string& endpoint);
bool isTokenSourceTarnwayCompatible(const std::shared_ptr<platform::TokenSource>& ts,
                                    const internal::DialSettings& ds);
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
