/*
 * Maps type-of-service bytes to named classes and back, and reads the byte received from a
 * connection's peer. ReceivedQOS gets the raw byte from ReceivedZTOS and lets ZtosToClass strip
 * the low bits. ReceivedZTOS tries the TCP-level option first, then the IP-level ones that fit the
 * socket's domain, and gives 0 when none can be read. Process-wide atomic guards limit its
 * warnings, and Init sets them in advance on workstation hosts.
 */
#include "env/netqos/netqos.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/log/log.h"
#include "platform/fmt.h"
#include "platform/init.h"
#include "platform/os.h"

namespace zb::netqos {

using platform::Error;

namespace {

struct Named {
  const char* name;
  uint8_t value;
  ::net_base::qos::TrafficClass traffic;
};

constexpr Named kNamed[] = {
    {"BE1", 0x00, ::net_base::qos::BE1},   {"BE0", 0x10, ::net_base::qos::BE0},
    {"LLQ", 0x14, ::net_base::qos::LLQ},   {"AF1", 0x20, ::net_base::qos::AF1},
    {"LLQ1", 0x34, ::net_base::qos::LLQ1}, {"AF2", 0x40, ::net_base::qos::AF2},
    {"LLQ2", 0x54, ::net_base::qos::LLQ2}, {"AF3", 0x60, ::net_base::qos::AF3},
    {"AF4", 0x80, ::net_base::qos::AF4},   {"NC0", 0xD0, ::net_base::qos::NC0},
    {"NC1", 0xE0, ::net_base::qos::NC1},
};

// Gives null for a byte without a name, such as 0x50, which ZtosToClass can produce; each caller
// supplies its own default.
const Named* Find(uint8_t v) {
  for (const Named& n : kNamed) {
    if (n.value == v) return &n;
  }
  return nullptr;
}

// Guard A covers both warnings, guard B the fall-back note.
std::atomic<bool> g_guard_a{false};
std::atomic<bool> g_guard_b{false};

// The mutex and the slot below are allocated once and not freed, so they stay usable while static
// objects are destroyed at exit.
std::mutex& WarnMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
internal::WarnFunc& WarnSlot() {
  static internal::WarnFunc* f = new internal::WarnFunc;
  return *f;
}

void Warn(std::string_view text) {
  // The function is copied under the lock and called after its release, so a warning function may
  // itself call SetWarnFunc without a deadlock.
  internal::WarnFunc f;
  {
    std::lock_guard<std::mutex> l(WarnMutex());
    f = WarnSlot();
  }
  if (f) {
    f(text);
    return;
  }
  log::Warning(text);
}

void WarnOnce(std::atomic<bool>& guard, std::string_view text) {
  // The exchange lets a single caller through even when several threads arrive together.
  if (!guard.exchange(true, std::memory_order_acq_rel)) Warn(text);
}

int SystemGetSockOpt(int fd, int level, int name, void* value, socklen_t* len) {
  return ::getsockopt(fd, level, name, value, len) == 0 ? 0 : errno;
}

Error SockoptError(int errnum) {
  return platform::WrapError("getsockopt: " + platform::ErrnoText(errnum),
                             platform::ErrnoError(errnum));
}

}  // namespace

std::string Class::String() const {
  if (const Named* n = Find(v_)) return n->name;
  return platform::Sprintf("UNKNOWN QOS %x", v_);
}

::net_base::qos::TrafficClass Class::TrafficClass() const {
  if (const Named* n = Find(v_)) return n->traffic;
  return ::net_base::qos::BE0;
}

Error Class::Set(std::string_view name) {
  auto c = ParseClass(name);
  if (!c.ok()) return c.error();
  *this = *c;
  return Error();
}

platform::Result<Class> ParseClass(std::string_view name) {
  for (const Named& n : kNamed) {
    if (name == n.name) return Class(n.value);
  }
  return platform::Errorf("netqos: unknown class %q", name);
}

namespace internal {

Class ZtosToClass(uint8_t b) {
  // For example, 0x36 has both bits and becomes 0x34 (LLQ1), while 0x2E has 0x04 without 0x10 and
  // becomes 0x20 (AF1).
  if ((b & 0x10) && (b & 0x04)) return Class(static_cast<uint8_t>(b & 0xF4));
  return Class(static_cast<uint8_t>(b & 0xF0));
}

uint8_t ReceivedZTOS(const connfd::Conn* conn, const GetSockOpt& getsockopt) {
  auto fd = connfd::FromConn(conn);
  if (!fd.ok()) {
    WarnOnce(g_guard_a, fd.error().message());
    return 0;
  }
  int v = 0;
  socklen_t len = sizeof v;
  int rc = getsockopt(*fd, IPPROTO_TCP, kTcpZTOS, &v, &len);
  if (rc == 0) return static_cast<uint8_t>(v & 0xFF);
  Error last = SockoptError(rc);

  // A Unix-domain socket carries no IP packets, so it leaves here before any warning uses up a
  // guard.
  const auto* sock = dynamic_cast<const connfd::SocketConn*>(conn);
  if (sock != nullptr && sock->network() == connfd::Network::kUnix) return 0;

  bool v4 = false, v6 = false;
  int domain = 0;
  len = sizeof domain;
  rc = getsockopt(*fd, SOL_SOCKET, SO_DOMAIN, &domain, &len);
  if (rc != 0) {
    last = SockoptError(rc);
  } else if (domain == AF_INET) {
    v4 = true;
  } else if (domain == AF_INET6) {
    v6 = true;
    int only = 0;
    len = sizeof only;
    // An unreadable flag counts as dual stack, so the IPv4 option still gets its try.
    if (getsockopt(*fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, &len) != 0) only = 0;
    v4 = only == 0;
  }

  WarnOnce(g_guard_b, "Fall-back to ZUNDERBY_RECVD_IP_TOS");
  unsigned char buf[2] = {0, 0};
  if (v6) {
    len = sizeof buf;
    rc = getsockopt(*fd, IPPROTO_IPV6, kRecvdIPTOS, buf, &len);
    if (rc == 0) return buf[0];
    last = SockoptError(rc);
  }
  // A dual-stack socket comes here only after the IPv6 read failed; if this fails too, the warning
  // reports the IPv4 error.
  if (v4) {
    len = sizeof buf;
    rc = getsockopt(*fd, IPPROTO_IP, kRecvdIPTOS, buf, &len);
    if (rc == 0) return buf[0];
    last = SockoptError(rc);
  }
  WarnOnce(g_guard_a, platform::Sprintf("QOS support not detected. Cannot get QOS: %v", last));
  return 0;
}

void SetWarnFunc(WarnFunc warn) {
  std::lock_guard<std::mutex> l(WarnMutex());
  WarnSlot() = std::move(warn);
}

void ResetGuards() {
  g_guard_a.store(false);
  g_guard_b.store(false);
}

void MarkGuardsForHost(std::string_view host) {
  // The length test must come first, because the subtraction below would wrap round for a shorter
  // host name.
  if (host.size() >= kWorkstationDomainSuffix.size() &&
      host.substr(host.size() - kWorkstationDomainSuffix.size()) == kWorkstationDomainSuffix) {
    g_guard_a.store(true);
    g_guard_b.store(true);
  }
}

}  // namespace internal

Class ReceivedQOS(const connfd::Conn* conn) {
  return internal::ZtosToClass(internal::ReceivedZTOS(conn, SystemGetSockOpt));
}

// The log is set up before the host lookup. A host name that cannot be read counts as empty, which
// leaves both guards open.
void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    flag::Init();
    log::Init();
    auto host = platform::Hostname();
    internal::MarkGuardsForHost(host.ok() ? *host : std::string());
  });
}

}  // namespace zb::netqos
