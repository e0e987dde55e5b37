/*
 * Turns address text into a NetAddr and back, derives delegated identities, and snapshots a
 * running call's time totals. Parsing fills either ip or host, and String prints whichever is set.
 * A delegated Peer is made in two steps: MakeDelegatedPeer leaves the placement fields empty, and
 * LegacyPopulateDelegatedFields copies them later from PrimaryPeer.
 */
#include "rpc/rpctypes/rpctypes.h"

#include <charconv>

#include "base/status/status.h"
#include "platform/checkpoint.h"
#include "platform/init.h"

namespace zb::rpctypes {

namespace {

bool IsUnixNetwork(std::string_view network) {
  return network == "unix" || network == "unixgram" || network == "unixpacket";
}

}  // namespace

std::string NetAddr::String() const {
  if (IsUnixNetwork(network)) return host;
  return platform::JoinHostPort(ip.empty() ? host : ipaddress::String(ip), port);
}

platform::Result<NetAddr> ParseNetAddr(std::string_view network, std::string_view address) {
  NetAddr out;
  out.network = std::string(network);
  if (IsUnixNetwork(network)) {
    out.host = std::string(address);
    return out;
  }
  platform::Result<platform::HostPort> hp = platform::SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  const std::string& port = hp.value().port;
  int n = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // from_chars stops at the first non-digit without an error, so "80x" is caught only by the end
  // check, while "65536" and "-1" parse and fall to the range check.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n < 0 || n > 65535) {
    return platform::NewError("address " + std::string(address) + ": invalid port");
  }
  out.port = n;
  if (std::optional<ipaddress::IP> ip = ipaddress::ParseIP(hp.value().host)) {
    out.ip = *ip;
  } else {
    out.host = hp.value().host;
  }
  return out;
}

platform::Result<Peer> Peer::MakeDelegatedPeer(std::string_view user,
                                               int64_t user_velkor_id) const {
  // Refusing here keeps the chain one level deep, so a primary never has a primary of its own.
  if (PrimaryPeer)
    return platform::NewError("cannot create delegated peer from a peer that is itself delegated");
  Peer d;
  d.PrimaryPeer = std::make_shared<const Peer>(*this);
  d.User = std::string(user);
  d.UserVelkorID = user_velkor_id;
  d.PrimaryRole = PrimaryRole;
  d.PrimaryRoleVelkorID = PrimaryRoleVelkorID;
  return d;
}

platform::Error Peer::LegacyPopulateDelegatedFields() {
  if (!PrimaryPeer)
    return status::Error(9, "LegacyPopulateDelegatedFields must be called on a delegated peer");
  const Peer& p = *PrimaryPeer;
  Path = p.Path;
  HivaneCell = p.HivaneCell;
  IsHivaneJob = p.IsHivaneJob;
  Task = p.Task;
  Job = p.Job;
  AuthenticatedHost = p.AuthenticatedHost;
  UnauthenticatedHost = p.UnauthenticatedHost;
  SecurityTags = p.SecurityTags;
  InstanceInfo = p.InstanceInfo;
  return platform::Error();
}

void CallInfo::CopyTimes(const CallTimes& t) {
  // Each load is atomic but the three are not taken together, so totals read during a running
  // operation may belong to slightly different moments.
  ElapsedOnSend = platform::Duration(t.send_ns.load(std::memory_order_relaxed));
  ElapsedOnRecv = platform::Duration(t.recv_ns.load(std::memory_order_relaxed));
  ElapsedOnCloseSend = platform::Duration(t.close_send_ns.load(std::memory_order_relaxed));
}

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    status::Init();
    netqos::Init();
  });
}

}  // namespace zb::rpctypes
