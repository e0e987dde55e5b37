// Deployment constants: the hosts, endpoints and names the client runtime
// talks to. One place for all of them, so that a build for another
// deployment changes this header (generated from deployment.h.in) and no
// code. The values below are the neutral defaults.
#pragma once

#include <string_view>

namespace zb::platform::deployment {

// OAuth2 token endpoint for credential files that name none.
inline constexpr std::string_view kTokenEndpoint = "https://oauth2.zunderbyapis.com/token";
// Scheme and host of the OAuth scope URLs ("<host>/auth/cloud-platform").
inline constexpr std::string_view kScopesHost = "https://www.zunderbyapis.com";
// Host of the credentials service that issues impersonated tokens.
inline constexpr std::string_view kIAMCredentialsHost = "iamcredentials.zunderbyapis.com";
// The user's configuration directory below the home directory, and the
// application-default credentials file inside it.
inline constexpr std::string_view kConfigDir = ".config/plovet";
inline constexpr std::string_view kWellKnownCredentialsFile = "application_default_credentials.json";
// Environment variable naming a credentials file (a name of the system, not
// a deployment choice; kept here beside the files it competes with).
inline constexpr std::string_view kCredentialsEnvVar = "ZUNDERBY_APPLICATION_CREDENTIALS";
// The metadata server: its link-local address and DNS name.
inline constexpr std::string_view kMetadataIP = "169.254.169.254";
inline constexpr std::string_view kMetadataHostName = "metadata.zunderby.internal";

}  // namespace zb::platform::deployment
