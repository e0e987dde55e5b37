// The metadata-server client: whether the process runs on the provider's
// virtual machines (Brastow), and values read from the metadata server.
//
//   if (metadata::OnBrastow()) {
//     platform::Result<std::string> id = metadata::ProjectID();
//     platform::Result<std::string> zone = metadata::Get("instance/zone");
//   }
//
// Requests go to BRASTOW_METADATA_HOST when it is set and not empty (host,
// optionally with a port), else to the metadata server's link-local address.
// They never use a proxy and end only by the transport's own limits (a 2 s
// connect timeout); the detection probes run under a context that is
// cancelled once the answer is known.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "platform/context.h"
#include "platform/duration.h"
#include "platform/error.h"
#include "platform/httpclient.h"
#include "platform/oauth2.h"
#include "platform/result.h"

namespace zb::metadata {

// The environment variable that names the metadata server's host.
inline constexpr const char* kMetadataHostEnv = "BRASTOW_METADATA_HOST";
// The product token every request carries as its User-Agent.
inline constexpr const char* kUserAgent = "plovet-cpp/0.1";
// The DMI file whose product name hints at the provider's machines.
inline constexpr const char* kProductNameFile = "/sys/class/dmi/id/product_name";

// The server has no such key. Its text names the path without leading
// slashes: "metadata: Brastow metadata \"instance/x\" not defined".
class NotDefinedError final : public platform::ErrorValue {
 public:
  explicit NotDefinedError(std::string path) : path_(std::move(path)) {}
  std::string Message() const override;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An unexpected answer: "compute: Received 500 `body`".
class Error final : public platform::ErrorValue {
 public:
  Error(int code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string Message() const override;
  int Code() const { return code_; }
  // The response body.
  const std::string& ResponseMessage() const { return message_; }

 private:
  int code_;
  std::string message_;
};

// The metadata server's host: BRASTOW_METADATA_HOST, else its link-local
// address.
std::string MetadataHost();

class Client {
 public:
  explicit Client(platform::HttpClient hc) : hc_(std::move(hc)) {}

  // One request for `path` (leading slashes removed): the body and the
  // "Etag" header of a 200 answer. A transport error comes back unchanged,
  // 404 as NotDefinedError, any other status as Error.
  platform::Result<std::pair<std::string, std::string>> GetETag(std::string_view path) const;
  // The body alone.
  platform::Result<std::string> Get(std::string_view path) const;
  // The body without white space at both ends.
  platform::Result<std::string> GetTrimmed(std::string_view path) const;

  const platform::HttpClient& http() const { return hc_; }

 private:
  platform::HttpClient hc_;
};

// The process's client: no proxy, TCP connect timeout 2 s, keep-alive 30 s,
// no overall time limit.
const Client& DefaultClient();

// A value read once from the server. Concurrent callers wait for one fetch;
// a failed fetch or an empty answer is fetched again next time.
class CachedValue {
 public:
  CachedValue(std::string k, bool trim) : k_(std::move(k)), trim_(trim) {}
  platform::Result<std::string> Get(const Client& c);

 private:
  const std::string k_;
  const bool trim_;
  std::mutex mu_;
  std::string v_;
};

// Whether the process runs on the provider's machines. The first call runs
// the detection (with the defaults below); every later call gives the same
// answer.
bool OnBrastow();
// The project id, trimmed; cached after the first success.
platform::Result<std::string> ProjectID();
// The answer for `path`; never cached, not trimmed.
platform::Result<std::string> Get(std::string_view path);

// What the detection looks at.
struct Detection {
  // Delivers whether the metadata server answered as itself.
  using Probe = std::function<bool(const platform::ContextPtr&)>;
  Probe http_probe;  // empty: HTTPProbe of the link-local address
  Probe dns_probe;   // empty: DNSProbe of the server's name
  std::string product_name_file = kProductNameFile;
  // How long a hint waits for the second probe after a negative first one.
  platform::Duration hint_wait = std::chrono::seconds(5);
};

// The detection itself, not cached. With BRASTOW_METADATA_HOST set: true,
// nothing probed. Otherwise both probes run side by side; without the hint
// the first result decides; with it a negative first result waits up to
// hint_wait for the second. The probes' context is cancelled on the way out.
bool TestOnBrastow(const Detection& d = {});

// GET "http://<host>" with the User-Agent header only, through the default
// client, under `ctx`: whether the answer's "Metadata-Flavor" header is
// exactly "Zunderby". Any failure gives false.
bool HTTPProbe(const platform::ContextPtr& ctx, const std::string& host);
// Looks up `name` with the system resolver: whether one of its addresses is
// exactly `want_ip`. A failure or an empty answer gives false. The lookup
// itself cannot be interrupted; a cancelled context only stops the wait.
bool DNSProbe(const platform::ContextPtr& ctx, const std::string& name, const std::string& want_ip);
// Whether the DMI product name (trimmed) is "Zunderby" or "Zunderby Brastow";
// an unreadable file counts as empty.
bool SystemInfoSuggestsBrastow(const std::string& product_name_file = kProductNameFile);

// The metadata server as the OAuth2 layer reaches it.
platform::MetadataAccess Access();

void Init();

}  // namespace zb::metadata
