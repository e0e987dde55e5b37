/*
 * Decides which endpoint a client dials and which client certificate, if any, it presents. The
 * certificate source is settled first, because in "auto" mode its presence selects the mTLS
 * endpoint. Environment variables control both the use of certificates and the endpoint mode, and
 * they are read again on each call. An endpoint given without a scheme is merged into the default
 * one by replacing its host part, which is found with a small URL parser.
 */
#include "client/transport/dca/dca.h"

#include "absl/strings/ascii.h"

#include <algorithm>
#include <cctype>

#include "client/certs/keyengine/keyengine.h"
#include "platform/fmt.h"
#include "platform/init.h"
#include "platform/os.h"

namespace zb::dca {

using platform::Error;
using platform::Errorf;
using platform::NewError;
using platform::Result;

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    cert::Init();
    certs::keyengine::Init();
    transport::internal::Init();
  });
}

namespace {

// The host part ("host:port" as written) of an absolute URL, with the
// checks the platform's URL parser makes of it.
Result<std::string> URLHost(const std::string& url) {
  // Gives every failure the same form, with the whole URL quoted ahead of the reason.
  auto fail = [&](const Error& why) { return Errorf("parse %q: %v", url, why); };
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return fail(NewError("net/url: invalid control character in URL"));
  }
  // The caller must pass a URL that contains "://", since the offset of the rest is computed from
  // this position. MergeEndpoints adds a scheme where there is none.
  size_t sep = url.find("://");
  std::string_view scheme = std::string_view(url).substr(0, sep);
  bool scheme_ok = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0]));
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      scheme_ok = false;
  }
  if (!scheme_ok) return fail(NewError("missing protocol scheme"));
  std::string_view rest = std::string_view(url).substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the user information, so "u@v@h:1" gives the host "h:1".
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  // A port follows the last colon outside brackets and is all digits.
  size_t bracket = host.rfind(']');
  size_t colon = host.rfind(':');
  // The bracket test keeps the colons of an IPv6 address from counting as a port: "[::1]:443" has
  // port ":443", while "[::1]" has none. A bare trailing colon passes as an empty port.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    std::string_view port = host.substr(colon);
    for (char c : port.substr(1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return fail(Errorf("invalid port %q after host", port));
      }
    }
  }
  for (char c : host) {
    // Bytes from 0x80 up are accepted, so host names written in UTF-8 pass.
    if (std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80)
      continue;
    if (std::string_view("-._~!$&'()*+,;=:[]%").find(c) != std::string_view::npos) continue;
    return fail(Errorf("invalid character %q in host name", std::string(1, c)));
  }
  return std::string(host);
}

}  // namespace

// Only the word "true", in any case, turns certificates on; "1" or an unset variable leaves them
// off.
bool IsClientCertificateEnabled() {
  return absl::AsciiStrToLower(platform::Getenv(kUseClientCertificateEnv)) == "true";
}

std::string GetMTLSMode() {
  std::string mode = platform::Getenv(kUseMTLSEndpointEnv);
  if (mode.empty()) mode = platform::Getenv(kUseMTLSEnv);
  if (mode.empty()) return "auto";
  mode = absl::AsciiStrToLower(mode);
  // An unrecognised value means "never", not the default: "ALWAYS" gives "always", but "true"
  // gives "never".
  return mode == "always" || mode == "auto" ? mode : "never";
}

Result<std::string> MergeEndpoints(std::string_view base, std::string_view new_host) {
  std::string url(base);
  // The scheme is added only to the copy that is parsed. The result is built from the base, so a
  // base without a scheme stays without one.
  if (url.find("://") == std::string::npos) url = "https://" + url;
  Result<std::string> host = URLHost(url);
  if (!host.ok()) return host.error();
  std::string out(base);
  size_t at = out.find(*host);
  if (at != std::string::npos) out.replace(at, host->size(), new_host);
  return out;
}

Result<std::string> GetEndpoint(const transport::internal::DialSettings& settings,
                                const transport::internal::CertSource& source) {
  if (settings.Endpoint.empty()) {
    std::string mode = GetMTLSMode();
    // In "auto" mode a non-empty source is what selects the mTLS endpoint.
    if (mode == "always" || (mode == "auto" && source)) return settings.DefaultMTLSEndpoint;
    return settings.DefaultEndpoint;
  }
  // A full URL, or an endpoint with no default to merge into, is used exactly as given.
  if (settings.Endpoint.find("://") != std::string::npos || settings.DefaultEndpoint.empty()) {
    return settings.Endpoint;
  }
  return MergeEndpoints(settings.DefaultEndpoint, settings.Endpoint);
}

transport::internal::CertSource FromCertSource(cert::Source src) {
  // An empty source must stay empty. Wrapped in the lambda it would count as present, and
  // GetEndpoint would pick the mTLS endpoint without a certificate.
  if (!src) return nullptr;
  return [src = std::move(src)](const transport::internal::CertificateRequest&)
             -> Result<transport::internal::ClientCertificate> {
    Result<cert::Certificate> c = src(cert::CertificateRequest{});
    if (!c.ok()) return c.error();
    // A signer takes precedence over a PEM key in the same certificate.
    if (c->signer) {
      // The key stays in the signer: the transport loads it by reference
      // through the signer's key engine.
      Result<std::string> ref = certs::keyengine::KeyReference(c->signer);
      if (!ref.ok()) return Errorf("client certificate: %w", ref.error());
      return transport::internal::ClientCertificate{c->ChainPEM(), *ref};
    }
    if (c->private_key_pem.empty())
      return NewError("client certificate: the source gave no private key");
    return transport::internal::ClientCertificate{c->ChainPEM(), c->private_key_pem};
  };
}

// Takes the default source as a function, called only when certificates are enabled and the
// settings bring no source of their own. Its error ends the whole call.
Result<SourceAndEndpoint> GetClientCertificateSourceAndEndpointWith(
    const transport::internal::DialSettings& settings,
    const std::function<Result<transport::internal::CertSource>()>& default_source) {
  SourceAndEndpoint out;
  if (IsClientCertificateEnabled()) {
    if (settings.ClientCertSource) {
      out.source = settings.ClientCertSource;
    } else {
      Result<transport::internal::CertSource> src = default_source();
      if (!src.ok()) return src.error();
      out.source = std::move(*src);
    }
  }
  // Must follow the choice of source, which GetEndpoint tests for emptiness.
  Result<std::string> endpoint = GetEndpoint(settings, out.source);
  if (!endpoint.ok()) return endpoint.error();
  out.endpoint = std::move(*endpoint);
  return out;
}

Result<SourceAndEndpoint> GetClientCertificateSourceAndEndpoint(
    const transport::internal::DialSettings& settings) {
  return GetClientCertificateSourceAndEndpointWith(
      settings, []() -> Result<transport::internal::CertSource> {
        Result<cert::Source> src = cert::DefaultSource();
        if (!src.ok()) return src.error();
        // An empty default source passes through as empty, which means no client certificate and,
        // in "auto" mode, the plain endpoint.
        return FromCertSource(*src);
      });
}

}  // namespace zb::dca
