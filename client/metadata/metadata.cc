/*
 * Turns a metadata path into one HTTP GET and works out whether the process runs on the provider's
 * machines. Reads go through Client::GetETag, which sorts the answer into a value or an error
 * kind; Get and GetTrimmed narrow its result, and CachedValue keeps one such value under a mutex.
 * Detection runs an HTTP and a DNS probe on detached threads that report into one buffered
 * channel, and cancels their shared context once the answer is fixed. The default client, the
 * project id and the detection answer live in function statics created on first use.
 */
#include "client/metadata/metadata.h"

#include <absl/strings/ascii.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/chan.h"
#include "platform/deployment.h"
#include "platform/fmt.h"
#include "platform/init.h"
#include "platform/os.h"

namespace zb::metadata {
namespace {

using namespace std::chrono_literals;

std::string_view StripLeadingSlashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return p;
}

// The addresses of `name`, as texts; empty on failure.
std::vector<std::string> LookupHost(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once per type, and the result
  // would hold duplicates.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::vector<std::string> out;
  // On failure there is no list to release, so this return skips freeaddrinfo.
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    const void* src = nullptr;
    if (a->ai_family == AF_INET) {
      src = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    } else if (a->ai_family == AF_INET6) {
      src = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    }
    // Other address families leave src null and are skipped. The buffer is sized for the longer
    // IPv6 text, so IPv4 fits as well.
    if (src && inet_ntop(a->ai_family, src, buf, sizeof buf)) out.emplace_back(buf);
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace

std::string NotDefinedError::Message() const {
  return platform::Sprintf("metadata: Brastow metadata %q not defined", path_);
}

std::string Error::Message() const {
  return platform::Sprintf("compute: Received %d `%s`", code_, message_);
}

std::string MetadataHost() {
  std::string host = platform::Getenv(kMetadataHostEnv);
  if (!host.empty()) return host;
  return std::string(platform::deployment::kMetadataIP);
}

platform::Result<std::pair<std::string, std::string>> Client::GetETag(std::string_view path) const {
  const std::string p(StripLeadingSlashes(path));
  platform::HttpClientRequest req;
  req.method = "GET";
  req.url = "http://" + MetadataHost() + "/computeMetadata/v1/" + p;
  req.headers.Set("Metadata-Flavor", "Zunderby");
  req.headers.Set("User-Agent", kUserAgent);
  platform::Result<platform::HttpClientResponse> r = hc_.Do(nullptr, req);
  if (!r.ok()) return r.error();
  // Passes p rather than path, so a request for "//instance/missing" is reported as
  // "instance/missing".
  if (r->status == 404) return platform::MakeError<NotDefinedError>(p);
  if (r->status == 200) return std::make_pair(r->body, r->headers.Get("Etag"));
  return platform::MakeError<Error>(r->status, r->body);
}

platform::Result<std::string> Client::Get(std::string_view path) const {
  auto r = GetETag(path);
  if (!r.ok()) return r.error();
  return std::move(r->first);
}

platform::Result<std::string> Client::GetTrimmed(std::string_view path) const {
  auto r = Get(path);
  if (!r.ok()) return r.error();
  return std::string(absl::StripAsciiWhitespace(*r));
}

const Client& DefaultClient() {
  // Never deleted, so the reference stays valid for detached threads and for code that runs during
  // process exit.
  static const Client* c = new Client(platform::HttpClient(
      platform::HttpClientOptions{.use_proxy = false, .connect_timeout = 2s, .keepalive = 30s}));
  return *c;
}

platform::Result<std::string> CachedValue::Get(const Client& c) {
  // Held across the request: callers of this value queue behind a slow fetch and then find v_
  // filled if it succeeded.
  std::lock_guard<std::mutex> lk(mu_);
  // Empty doubles as "not fetched yet", so a blank answer that trims to nothing is returned as a
  // success but stays uncached.
  if (!v_.empty()) return v_;
  platform::Result<std::string> r = trim_ ? c.GetTrimmed(k_) : c.Get(k_);
  if (r.ok()) v_ = *r;
  return r;
}

bool HTTPProbe(const platform::ContextPtr& ctx, const std::string& host) {
  platform::HttpClientRequest req;
  req.method = "GET";
  req.url = "http://" + host;
  req.headers.Set("User-Agent", kUserAgent);
  // Whatever answers at the probed address is not trusted yet: its own
  // answer's headers decide, never a redirect's target, and its body is
  // never read.
  static const platform::HttpClient* probe =
      new platform::HttpClient(platform::HttpClientOptions{.use_proxy = false,
                                                           .connect_timeout = 2s,
                                                           .keepalive = 30s,
                                                           .follow_redirects = false,
                                                           .headers_only = true});
  platform::Result<platform::HttpClientResponse> r = probe->Do(ctx, req);
  if (!r.ok()) return false;
  // The status is not looked at: a 404 or a redirect that carries the header counts as much as a
  // 200.
  return r->headers.Get("Metadata-Flavor") == "Zunderby";
}

bool DNSProbe(const platform::ContextPtr& ctx, const std::string& name,
              const std::string& want_ip) {
  if (ctx && ctx->Err()) return false;
  // The system resolver cannot be interrupted: the lookup runs on its own
  // thread, and a cancelled context only stops waiting for it.
  auto ch = platform::make_chan<std::vector<std::string>>(1);
  // Both captures are copies because the thread may outlive this call. The channel's one slot
  // takes the result even when nobody receives it.
  std::thread([ch, name] { ch->TrySend(LookupHost(name)); }).detach();
  std::optional<std::vector<std::string>> addrs;
  platform::Select sel;
  sel.Recv(ch, [&](std::optional<std::vector<std::string>> v) { addrs = std::move(v); });
  if (ctx) sel.Done(ctx);
  sel.Run();
  // Unset means the context ended the wait. A failed lookup arrives as an empty list instead and
  // falls through the loop.
  if (!addrs) return false;
  for (const std::string& a : *addrs) {
    // Texts are compared, so want_ip must be written the way inet_ntop writes addresses.
    if (a == want_ip) return true;
  }
  return false;
}

bool SystemInfoSuggestsBrastow(const std::string& product_name_file) {
  platform::Result<std::string> data = platform::ReadFile(product_name_file);
  const std::string name =
      data.ok() ? std::string(absl::StripAsciiWhitespace(*data)) : std::string();
  return name == "Zunderby" || name == "Zunderby Brastow";
}

bool TestOnBrastow(const Detection& d) {
  if (!platform::Getenv(kMetadataHostEnv).empty()) return true;

  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  // Room for both results, so that a probe never blocks on delivering one
  // that nobody reads any more.
  auto results = platform::make_chan<bool>(2);
  Detection::Probe http = d.http_probe ? d.http_probe : [](const platform::ContextPtr& c) {
    return HTTPProbe(c, std::string(platform::deployment::kMetadataIP));
  };
  Detection::Probe dns = d.dns_probe ? d.dns_probe : [](const platform::ContextPtr& c) {
    return DNSProbe(c, std::string(platform::deployment::kMetadataHostName),
                    std::string(platform::deployment::kMetadataIP));
  };
  // The captures are copies, since the slower probe may still be running after this function has
  // returned.
  std::thread([results, http, c = ctx] { results->TrySend(http(c)); }).detach();
  std::thread([results, dns, c = ctx] { results->TrySend(dns(c)); }).detach();

  bool answer = false;
  if (!SystemInfoSuggestsBrastow(d.product_name_file)) {
    // Whichever probe ends first decides: a DNS failure at 0 ms beats an HTTP success at 300 ms.
    answer = results->Recv().value_or(false);
  } else if (results->Recv().value_or(false)) {
    answer = true;
  } else {
    // The time for hint_wait starts here, after the first result. With 500 ms, a second result of
    // true 100 ms later gives true; one that takes 2 s comes too late and gives false.
    platform::Select sel;
    sel.Recv(results, [&](std::optional<bool> v) { answer = v.value_or(false); });
    sel.After(d.hint_wait, [&] { answer = false; });
    sel.Run();
  }
  cancel();
  return answer;
}

bool OnBrastow() {
  // Later changes to the host variable no longer affect this answer, though they still redirect
  // requests.
  static const bool on = TestOnBrastow();
  return on;
}

platform::Result<std::string> ProjectID() {
  static CachedValue* project_id = new CachedValue("project/project-id", true);
  return project_id->Get(DefaultClient());
}

platform::Result<std::string> Get(std::string_view path) { return DefaultClient().Get(path); }

platform::MetadataAccess Access() {
  return platform::MetadataAccess{
      .on_provider = [] { return OnBrastow(); },
      .get = [](const std::string& path) { return Get(path); },
      .project_id = [] { return ProjectID(); },
  };
}

void Init() {
  ZB_INIT_ONCE({
    zb::platform::Init();
    DefaultClient();
  });
}

}  // namespace zb::metadata
