// Per-call credentials and the Tarnway decision.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <grpcpp/security/credentials.h>

#include "client/transport/dial.h"
#include "client/transport/dial_internal.h"
#include "platform/checkpoint.h"
#include "platform/error.h"
#include "platform/os.h"

namespace zb::transport {
namespace {

using platform::Error;
using platform::Result;

// Adds whatever metadata `get` gives to each call; gRPC asks it on a thread
// of its own before the call goes out.
class TokenPlugin final : public grpc::MetadataCredentialsPlugin {
 public:
  explicit TokenPlugin(std::function<Result<std::map<std::string, std::string>>()> get)
      : get_(std::move(get)) {
    uses_.store(0, std::memory_order_release);
  }
  // gRPC asks the plug-in on a thread of its own and destroys it on
  // whichever thread drops the last reference, ordered after its making and
  // after the last GetMetadata only by its own reference counting. Each
  // acquire pairs with the releases before it, so every use and the
  // destruction are ordered in our own terms too.
  ~TokenPlugin() override { (void)uses_.load(std::memory_order_acquire); }
  const char* GetType() const override { return "zunderby.oauth2"; }
  grpc::Status GetMetadata(grpc::string_ref, grpc::string_ref, const grpc::AuthContext&,
                           std::multimap<grpc::string, grpc::string>* metadata) override {
    (void)uses_.load(std::memory_order_acquire);
    grpc::Status st = Fill(metadata);
    uses_.fetch_add(1, std::memory_order_release);
    return st;
  }

 private:
  grpc::Status Fill(std::multimap<grpc::string, grpc::string>* metadata) {
    auto md = get_();
    // The token layer's errors never hold a token or a key.
    if (!md.ok()) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, md.error().message());
    for (auto& [k, v] : *md) metadata->emplace(k, std::move(v));
    return grpc::Status::OK;
  }

  std::function<Result<std::map<std::string, std::string>>()> get_;
  std::atomic<uint64_t> uses_{0};
};

Result<std::map<std::string, std::string>> BearerMetadata(platform::TokenSource& ts) {
  auto tok = ts.Token();
  if (!tok.ok()) return tok.error();
  std::map<std::string, std::string> md;
  md["authorization"] = tok->Type() + " " + tok->access_token;
  return md;
}

bool EqualFoldTrue(const std::optional<std::string>& v) {
  if (!v) return false;
  std::string s = *v;
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s == "true";
}

}  // namespace

Result<std::map<std::string, std::string>> grpcTokenSource::GetRequestMetadata() const {
  auto md = BearerMetadata(*ts_);
  if (!md.ok()) return md.error();
  if (!quotaProject.empty()) (*md)[kQuotaProjectKey] = quotaProject;
  if (!requestReason.empty()) (*md)[kRequestReasonKey] = requestReason;
  return md;
}

std::shared_ptr<grpc::CallCredentials> PerRPCCredentials(std::shared_ptr<grpcTokenSource> ts) {
  return grpc::experimental::MetadataCredentialsFromPlugin(
      std::make_unique<TokenPlugin>([ts] { return ts->GetRequestMetadata(); }),
      GRPC_PRIVACY_AND_INTEGRITY);
}

std::shared_ptr<grpc::CallCredentials> OAuthCredentials(std::shared_ptr<platform::TokenSource> ts) {
  return grpc::experimental::MetadataCredentialsFromPlugin(
      std::make_unique<TokenPlugin>([ts] { return BearerMetadata(*ts); }),
      GRPC_PRIVACY_AND_INTEGRITY);
}

bool checkTarnwayEndPoint(const std::string& endpoint) {
  if (endpoint.empty()) return false;
  return endpoint.find("://") == std::string::npos || endpoint.starts_with(kTarnwayDNSPrefix);
}

bool isTokenSourceTarnwayCompatible(const std::shared_ptr<platform::TokenSource>& ts,
                                    const internal::DialSettings& ds) {
  if (!ts) return false;
  auto tok = ts->Token();
  if (!tok.ok()) return false;
  if (ds.AllowNonDefaultServiceAccount) return true;
  const nlohmann::json* source = tok->Extra("oauth2.zunderby.tokenSource");
  const nlohmann::json* account = tok->Extra("oauth2.zunderby.serviceAccount");
  return source && source->is_string() && *source == "compute-metadata" && account &&
         account->is_string() && *account == "default";
}

std::string TarnwayTarget(const std::string& endpoint, bool xds) {
  if (xds) {
    // The host of host:port; the whole endpoint when it does not split.
    std::string host = endpoint;
    size_t colon = endpoint.rfind(':');
    if (colon != std::string::npos && colon > 0) {
      std::string h = endpoint.substr(0, colon);
      bool bracketed = h.size() >= 2 && h.front() == '[' && h.back() == ']';
      if (bracketed) h = h.substr(1, h.size() - 2);
      if (bracketed || h.find(':') == std::string::npos) host = h;
    }
    return kTarnwayXDSPrefix + host;
  }
  if (endpoint.starts_with(kTarnwayDNSPrefix)) return endpoint;
  return kTarnwayDNSPrefix + endpoint;
}

bool isTarnwayEnabled(const std::string& endpoint, const internal::DialSettings& ds,
                      const std::shared_ptr<const platform::Credentials>& creds);

namespace tarnway_internal {
bool DisabledByEnv() {
  return EqualFoldTrue(platform::LookupEnv("ZUNDERBY_CLOUD_DISABLE_TARNWAY"));
}
bool XDSByEnv() { return EqualFoldTrue(platform::LookupEnv("ZUNDERBY_CLOUD_ENABLE_TARNWAY_XDS")); }
}  // namespace tarnway_internal

}  // namespace zb::transport
