/*
 * Finds the machine's addresses, first in the hosts file and then on the interfaces, and keeps the
 * last list for a while. LocalIPs goes through one process-wide Cache to Resolve, which reaches
 * the system through the callbacks and path in Sources. Hosts file results have 16 bytes and
 * interface results 4, so callers must accept both lengths. A Resolve error ends as a reported
 * line and an empty list; callers of the cache get no error value.
 */
#include "env/localip/localip.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/checkpoint.h"
#include "platform/fmt.h"
#include "platform/init.h"
#include "platform/os.h"
#include "platform/write.h"

namespace zb::localip {

using ipaddress::IP;
using platform::Error;
using platform::Result;

namespace {

// Counted without the line end: a line of 65535 bytes is read, one of 65536 ends the scan.
constexpr size_t kMaxLine = 64 * 1024;

// Never destroyed, so the returned reference stays valid even while the process is exiting.
const IPList& EmptyList() {
  static const IPList* empty = new IPList(std::make_shared<const std::vector<IP>>());
  return *empty;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The views point into the caller's text; ScanHosts must finish with them before it erases from
// its buffer.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

bool IsLoopback(const IP& ip) {
  if (auto v4 = ipaddress::To4(ip)) return static_cast<unsigned char>((*v4)[0]) == 127;
  return ip == IP(15, '\0') + "\x01";
}

// Not unspecified, loopback, multicast, link-local or the limited broadcast.
bool IsGlobalUnicast(const IP& ip) {
  if (auto v4 = ipaddress::To4(ip)) {
    const auto* b = reinterpret_cast<const unsigned char*>(v4->data());
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;
    if (b[0] == 127) return false;
    if (b[0] >= 224 && b[0] <= 239) return false;
    if (b[0] == 169 && b[1] == 254) return false;
    if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;
    return true;
  }
  if (ip.size() != 16) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(ip.data());
  if (ip == IP(16, '\0') || IsLoopback(ip)) return false;
  if (b[0] == 0xff) return false;
  // The mask keeps the top two bits, so fe80 through febf are link-local.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;
  return true;
}

// Reads the addresses of the lines naming `host`. A read error or an
// over-long line ends the reading; what was found counts.
std::vector<IP> ScanHosts(int fd, const std::string& host) {
  std::vector<IP> found;
  std::string buf;
  char chunk[8192];
  bool eof = false;
  size_t scanned = 0;  // bytes of buf searched for a line end
  while (true) {
    size_t nl = buf.find('\n', scanned);
    if (nl == std::string::npos) {
      if (buf.size() >= kMaxLine) break;  // line too long
      if (!eof) {
        // Bytes already searched are skipped after the next read, so a long line is not rescanned
        // from its start for each chunk.
        scanned = buf.size();
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == 0) {
          eof = true;
        } else {
          buf.append(chunk, static_cast<size_t>(n));
        }
        continue;
      }
      // A file ending in a line end leaves nothing here. Otherwise the remainder is handled as one
      // more line, and the next pass stops at this test.
      if (buf.empty()) break;
      nl = buf.size();  // the last line has no line end
    }
    if (nl >= kMaxLine) break;  // line too long
    std::string_view line(buf.data(), nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    const auto fields = Fields(line);
    // Field 0 is the address, so names start at 1. The break below stops at the first match, so a
    // line repeating the host gives one address.
    for (size_t i = 1; i < fields.size(); ++i) {
      if (fields[i] != host) continue;
      if (auto ip = ipaddress::ParseIP(fields[0]); ip && !IsLoopback(*ip)) found.push_back(*ip);
      break;
    }
    buf.erase(0, std::min(buf.size(), nl + 1));
    // The text after the erased line may already hold line ends, so the search restarts at the
    // front.
    scanned = 0;
  }
  return found;
}

Result<std::vector<IP>> SystemInterfaceAddrs() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return platform::WrapError("route ip+net: " + platform::ErrnoText(errno),
                               platform::ErrnoError(errno));
  }
  std::vector<IP> out;
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs may list an interface without an address.
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const struct sockaddr_in*>(a->ifa_addr);
      // The socket structure holds the address in network byte order, which is the byte order IP
      // uses.
      out.emplace_back(reinterpret_cast<const char*>(&sin->sin_addr), 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const struct sockaddr_in6*>(a->ifa_addr);
      out.emplace_back(reinterpret_cast<const char*>(&sin6->sin6_addr), 16);
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

Sources Sources::System() {
  Sources s;
  s.hostname = [] { return platform::Hostname(); };
  s.interface_addrs = SystemInterfaceAddrs;
  // A steady clock keeps changes to the wall clock from stretching or cutting the cache lifetime.
  s.now = [] { return std::chrono::steady_clock::now(); };
  s.report = [](std::string_view line) { (void)platform::WriteAll(2, line); };
  return s;
}

Result<std::vector<IP>> Resolve(const Sources& src) {
  auto host = src.hostname();
  if (!host.ok()) return platform::Errorf("error resolving local hostname: %w", host.error());
  auto fd = platform::OpenFile(src.hosts_file, O_RDONLY);
  // This returns before the interfaces are tried; they are a fallback for a hosts file without a
  // usable match, not for one that cannot be opened.
  if (!fd.ok()) return platform::Errorf("error opening hosts file: %w", fd.error());
  std::vector<IP> found = ScanHosts(*fd, *host);
  ::close(*fd);
  if (!found.empty()) return found;

  auto addrs = src.interface_addrs();
  if (!addrs.ok())
    return platform::Errorf("error resolving network interface addresses: %w", addrs.error());
  std::vector<IP> out;
  for (const IP& ip : *addrs) {
    if (!IsGlobalUnicast(ip)) continue;
    // To4 drops IPv6 here and shortens mapped addresses to 4 bytes. With only IPv6 present, the
    // result is a successful empty list.
    if (auto v4 = ipaddress::To4(ip)) out.push_back(*v4);
  }
  return out;
}

IPList Cache::LocalIPs() {
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = src_.now();
  if (!list_ || list_->empty() || now > expiry_) {
    auto r = Resolve(src_);
    if (!r.ok()) {
      src_.report(platform::Sprintf("error resolving local IPs: %v\n", r.error()));
      // list_ and expiry_ stay as they were, so the condition that led here still holds and the
      // next call resolves again; the expired list is not handed out.
      return EmptyList();
    }
    // The clock is read again so that time spent resolving does not shorten the lifetime.
    expiry_ = src_.now() + kCacheLifetime;
    // The pointer is replaced and the old vector left alone, because earlier callers may still
    // hold it.
    list_ = std::make_shared<const std::vector<IP>>(std::move(*r));
  }
  return list_;
}

namespace {
Cache& ProcessCache() {
  static Cache* c = new Cache(Sources::System());
  return *c;
}
}  // namespace

IPList LocalIPs() { return ProcessCache().LocalIPs(); }

IP LocalIP() {
  // The local pointer keeps the vector alive while its first element is copied.
  IPList l = LocalIPs();
  return l->empty() ? IP() : l->front();
}

void Init() {
  ZB_INIT_ONCE({ platform::Init(); });
}

}  // namespace zb::localip
