// The dialing steps and pool kinds behind DialPool, for this package and its
// tests only: the settings check, one channel's dial, the two pool kinds, the
// per-call token credentials and the Tarnway decision.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/transport/dial.h"

namespace zb::transport {

// Applies the options in order to an empty record and validates it.
platform::Result<internal::DialSettings> processAndValidateOpts(
    const std::vector<option::ClientOptionPtr>& opts);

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

bool isTarnwayEnabled(const std::string& endpoint, const internal::DialSettings& ds,
                      const std::shared_ptr<const platform::Credentials>& creds);
bool checkTarnwayEndPoint(const std::string& endpoint);
bool isTokenSourceTarnwayCompatible(const std::shared_ptr<platform::TokenSource>& ts,
                                    const internal::DialSettings& ds);

// Connects to `address` ("host:port") over TCP with TCP_USER_TIMEOUT set to
// 20000 ms on the socket before it connects; gives the connected socket.
platform::Result<int> dialTCPUserTimeout(platform::ContextPtr ctx, const std::string& address);

}  // namespace zb::transport
