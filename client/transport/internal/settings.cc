/*
 * Works out which scopes and audience apply and refuses settings that contradict each other.
 * Explicit values replace the defaults and are not merged with them. Validate changes nothing and
 * returns the first conflict it meets, so the order of its checks decides which text a caller sees
 * when several apply.
 */
#include "client/transport/internal/settings.h"

namespace zb::transport::internal {

// Returns a reference into the settings, so it must not outlive them.
const std::vector<std::string>& DialSettings::GetScopes() const {
  return Scopes.empty() ? DefaultScopes : Scopes;
}

// With several audiences, only the first is used.
std::string DialSettings::GetAudience() const {
  return Audiences.empty() ? DefaultAudience : Audiences.front();
}

platform::Error DialSettings::Validate() const {
  if (SkipValidation) return platform::Error();
  // Credentials given as JSON in memory do not clash with NoAuth.
  if (NoAuth && (!APIKey.empty() || TokenSource || !CredentialsFile.empty() || Credentials)) {
    return platform::NewError(
        "options.WithoutAuthentication is incompatible with any option that provides "
        "credentials");
  }
  if (!Scopes.empty() && !Audiences.empty()) {
    return platform::NewError("WithScopes is incompatible with WithAudience");
  }
  // A token source plus a file counts 2 and passes; adding an API key makes 3 and fails. A file
  // plus an API key is also 2, but fails for lack of a token source.
  int sources = 0;
  if (Credentials) ++sources;
  if (CredentialsJSON) ++sources;
  if (!CredentialsFile.empty()) ++sources;
  if (!APIKey.empty()) ++sources;
  if (TokenSource) ++sources;
  // A token source may come with the file it was made from.
  const bool token_source_with_file = sources == 2 && TokenSource && !CredentialsFile.empty();
  if (sources > 1 && !token_source_with_file) {
    return platform::NewError("multiple credential options provided");
  }
  if (GRPCConn && GRPCConnPool) {
    return platform::NewError("WithGRPCConn is incompatible with WithConnPool");
  }
  if (HTTPClient && GRPCConnPool) {
    return platform::NewError("WithHTTPClient is incompatible with WithConnPool");
  }
  if (HTTPClient && GRPCConn) {
    return platform::NewError("WithHTTPClient is incompatible with WithGRPCConn");
  }
  if (HTTPClient && GRPCDialOpts) {
    return platform::NewError("WithHTTPClient is incompatible with gRPC dial options");
  }
  if (HTTPClient && !QuotaProject.empty()) {
    return platform::NewError("WithHTTPClient is incompatible with QuotaProject");
  }
  if (HTTPClient && !RequestReason.empty()) {
    return platform::NewError("WithHTTPClient is incompatible with RequestReason");
  }
  if (HTTPClient && ClientCertSource) {
    return platform::NewError("WithHTTPClient is incompatible with WithClientCertSource");
  }
  // A pool size of 0 means unset, so even an explicit size of 1 clashes with a certificate source.
  if (ClientCertSource && (GRPCConn || GRPCConnPool || GRPCConnPoolSize != 0 || GRPCDialOpts)) {
    return platform::NewError(
        "WithClientCertSource is currently only supported for HTTP. gRPC settings are "
        "incompatible");
  }
  // Scopes in either place are enough.
  if (ImpersonationConfig && ImpersonationConfig->Scopes.empty() && Scopes.empty()) {
    return platform::NewError("WithImpersonatedCredentials requires scopes being provided");
  }
  return platform::Error();
}

}  // namespace zb::transport::internal

#include "platform/grpc/init.h"
#include "platform/init.h"

namespace zb::transport::internal {
void Init() {
  ZB_INIT_ONCE({ zb::rpcstack::Init(); });
}
}  // namespace zb::transport::internal
