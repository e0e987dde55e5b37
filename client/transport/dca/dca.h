// Device certificate authentication: whether the TLS connection offers a
// client certificate, and which endpoint a client dials.
//
//   Result<SourceAndEndpoint> r = GetClientCertificateSourceAndEndpoint(settings);
//   if (r.ok()) dial(r->endpoint, r->source);   // source may be empty
//
// Client certificates are off unless ZUNDERBY_API_USE_CLIENT_CERTIFICATE is
// "true" in any letter case. The mTLS endpoint mode comes from
// ZUNDERBY_API_USE_MTLS_ENDPOINT, or ZUNDERBY_API_USE_MTLS when that is
// unset or empty: "always", "auto" (also when both are empty) or "never"
// (any other value). Both are read at every call.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "client/certs/cert/cert.h"
#include "client/transport/internal/settings.h"
#include "platform/result.h"

namespace zb::dca {

void Init();

inline constexpr std::string_view kUseClientCertificateEnv = "ZUNDERBY_API_USE_CLIENT_CERTIFICATE";
inline constexpr std::string_view kUseMTLSEndpointEnv = "ZUNDERBY_API_USE_MTLS_ENDPOINT";
inline constexpr std::string_view kUseMTLSEnv = "ZUNDERBY_API_USE_MTLS";

struct SourceAndEndpoint {
  transport::internal::CertSource source;  // empty: no client certificate
  std::string endpoint;
};

// The certificate source and the endpoint for `settings`. With certificates
// on and no source in the settings, the process's default source
// (cert::DefaultSource, searched once); its error is the answer.
platform::Result<SourceAndEndpoint> GetClientCertificateSourceAndEndpoint(
    const transport::internal::DialSettings& settings);

// The same with the default source supplied by the caller.
platform::Result<SourceAndEndpoint> GetClientCertificateSourceAndEndpointWith(
    const transport::internal::DialSettings& settings,
    const std::function<platform::Result<transport::internal::CertSource>()>& default_source);

// Whether ZUNDERBY_API_USE_CLIENT_CERTIFICATE switches certificates on.
bool IsClientCertificateEnabled();

// "always", "auto" or "never".
std::string GetMTLSMode();

// The endpoint dialled, given the settings and the chosen source.
platform::Result<std::string> GetEndpoint(const transport::internal::DialSettings& settings,
                                          const transport::internal::CertSource& source);

// The default endpoint with its host (and port) replaced by `new_host`:
// "host:443" + "other" gives "other", "https://host/v1/" + "other" gives
// "https://other/v1/". A default endpoint that does not parse as a URL
// (after "https://" is put before one without "://") fails with
// `parse "<url>": <why>`.
platform::Result<std::string> MergeEndpoints(std::string_view base, std::string_view new_host);

// The TLS layer's view of a certificate source. A certificate whose key
// stays in an external signer is given with the key's engine reference
// (keyengine.h) in place of the PEM key.
transport::internal::CertSource FromCertSource(cert::Source src);

}  // namespace zb::dca
