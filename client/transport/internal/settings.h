// DialSettings: the settings record of an API client, filled by client
// options (option.h, internaloption.h) and read by credential lookup,
// endpoint and certificate choice and channel dialing.
//
//   transport::internal::DialSettings ds;
//   for (const auto& o : opts) o->Apply(&ds);
//   if (platform::Error err = ds.Validate()) return err;
#pragma once

#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/grpc/client.h"
#include "platform/httpclient.h"
#include "platform/oauth2.h"
#include "platform/oauth2_token.h"
#include "platform/result.h"

namespace zb::transport {
// A pool of channels that serves as one channel (channel dialing).
class ConnPool;
}  // namespace zb::transport

namespace zb::transport::internal {

// What one gRPC dial option may set on a channel being dialled.
struct GRPCDialConfig {
  grpc::ChannelArguments args;
  std::shared_ptr<grpc::ChannelCredentials> transport_credentials;
  std::shared_ptr<grpc::CallCredentials> per_rpc_credentials;
  // Call options every call on the channel starts with.
  std::vector<rpcstack::CallOption> default_call_options;
};
using GRPCDialOption = std::function<void(GRPCDialConfig*)>;

// Impersonation of a service account.
struct ImpersonateConfig {
  std::string Target{};                  // the account to impersonate
  std::vector<std::string> Scopes{};     // scopes of the impersonated token
  std::vector<std::string> Delegates{};  // the delegation chain, in order
};

// A client certificate: the PEM chain and its PEM private key.
struct ClientCertificate {
  std::string cert_chain_pem{};
  std::string private_key_pem{};
};
// The server's certificate request; the sources of this system ignore it.
struct CertificateRequest {};
// Gives the client certificate when the server asks for one.
using CertSource = std::function<platform::Result<ClientCertificate>(const CertificateRequest&)>;

struct DialSettings {
  std::string Endpoint;
  std::string DefaultEndpoint;
  std::string DefaultMTLSEndpoint;
  std::vector<std::string> Scopes;
  std::vector<std::string> DefaultScopes;
  bool EnableJwtWithScope = false;
  std::shared_ptr<platform::TokenSource> TokenSource;
  std::shared_ptr<const platform::Credentials> Credentials;
  std::string CredentialsFile;
  std::optional<std::string> CredentialsJSON;  // present even when empty
  std::shared_ptr<const platform::Credentials> InternalCredentials;
  std::string UserAgent;
  std::string APIKey;
  std::vector<std::string> Audiences;
  std::string DefaultAudience;
  std::shared_ptr<platform::HttpClient> HTTPClient;
  std::optional<std::vector<GRPCDialOption>> GRPCDialOpts;  // present even when empty
  std::shared_ptr<rpcstack::Channel> GRPCConn;
  std::shared_ptr<transport::ConnPool> GRPCConnPool;
  int GRPCConnPoolSize = 0;
  bool NoAuth = false;
  bool TelemetryDisabled = false;
  CertSource ClientCertSource;
  std::map<std::string, nlohmann::json> CustomClaims;
  bool SkipValidation = false;
  std::optional<ImpersonateConfig> ImpersonationConfig;
  bool EnableTarnway = false;
  bool AllowNonDefaultServiceAccount = false;
  std::string QuotaProject;
  std::string RequestReason;

  // Scopes when not empty, else DefaultScopes.
  const std::vector<std::string>& GetScopes() const;
  // The first of Audiences, else DefaultAudience.
  std::string GetAudience() const;
  bool HasCustomAudience() const { return !Audiences.empty(); }

  // Nil when the settings are consistent, else the first rule they break.
  platform::Error Validate() const;
};

}  // namespace zb::transport::internal

namespace zb::transport::internal {
void Init();
}  // namespace zb::transport::internal
