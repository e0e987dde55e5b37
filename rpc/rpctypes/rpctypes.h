// The identity of a call's remote party (Peer) and what is known of one call
// (CallInfo), as the RPC core fills and hands them around, and the network
// address both use.
//
// Peer and CallInfo are plain values without locks: whoever holds one may
// copy it; nobody writes a record that another thread is reading. Messages
// they refer to are shared and never changed after the record is made.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "env/ipaddress/ipaddress.h"
#include "env/netqos/netqos.h"
#include "platform/duration.h"
#include "platform/error.h"
#include "platform/result.h"
#include "security/quarn/l2/proto/credstype.pb.h"
#include "security/quarn/l2/proto/identity_types.pb.h"
#include "security/quarn/l2/proto/instance.pb.h"
#include "security/quarn/l2/proto/usertype.pb.h"

namespace zb::rpctypes {

// A network address: the network's name ("tcp", "unix", ...), the IP (4 or
// 16 bytes) or, when there is none, the host text (a name, or the path of a
// Unix-domain socket), and the port.
struct NetAddr {
  std::string network;
  ipaddress::IP ip;
  std::string host;
  int port = 0;

  // "10.0.0.1:80", "[::1]:443", "name:80"; the path alone for the Unix
  // networks.
  std::string String() const;
};

// The address text of `network` as a NetAddr: a path for the Unix networks,
// else "host:port" with a decimal port from 0 to 65535 (no name lookups).
platform::Result<NetAddr> ParseNetAddr(std::string_view network, std::string_view address);

struct Peer {
  std::string Path;
  // Meaningful only when IsHivaneJob is true, like Job and Task.
  std::string HivaneCell;
  bool IsHivaneJob = false;
  std::string User;
  int64_t UserVelkorID = 0;
  int64_t Task = 0;
  std::string Job;
  std::string AuthenticatedHost;
  // What the peer states about itself without proof.
  std::string UnauthenticatedHost;
  std::string PrimaryRole;
  int64_t PrimaryRoleVelkorID = 0;
  std::string SecurityRealm;
  std::vector<std::string> SecurityTags;
  ::security_quarn_l2::CredentialsType CredsType = ::security_quarn_l2::CREDS_TYPE_UNSPECIFIED;
  ::security_quarn_l2::UserType UserType = ::security_quarn_l2::USER_TYPE_UNSPECIFIED;
  std::shared_ptr<const ::security_quarn_l2::InstanceInfo> InstanceInfo;
  // Set only in a delegated identity: the peer acting on the user's behalf,
  // never itself delegated.
  std::shared_ptr<const Peer> PrimaryPeer;
  int64_t PSPVersion = 0;
  std::shared_ptr<const ::security_quarn_l2::MachineCertDigest> MachineCertificateDigest;
  std::vector<uint64_t> RevocationIDs;

  // The identity of `user` acting through this peer: only PrimaryPeer (a
  // snapshot of this peer, which later changes of it do not reach), User,
  // UserVelkorID, PrimaryRole and PrimaryRoleVelkorID are set. Fails with
  // "cannot create delegated peer from a peer that is itself delegated".
  platform::Result<Peer> MakeDelegatedPeer(std::string_view user, int64_t user_velkor_id) const;

  // Fills a delegated identity's placement fields (path, cell, job, task,
  // hosts, security tags, instance) from its primary peer, for older
  // callers; the identity fields stay. On a peer that is not delegated it
  // changes nothing and fails with a canonical status, code 9.
  platform::Error LegacyPopulateDelegatedFields();
};

// The send, receive and close-send totals of a running call. Each stream
// operation adds its own duration; CallInfo takes a copy.
struct CallTimes {
  std::atomic<int64_t> send_ns{0};
  std::atomic<int64_t> recv_ns{0};
  std::atomic<int64_t> close_send_ns{0};

  void AddSend(platform::Duration d) { send_ns.fetch_add(d.count(), std::memory_order_relaxed); }
  void AddRecv(platform::Duration d) { recv_ns.fetch_add(d.count(), std::memory_order_relaxed); }
  void AddCloseSend(platform::Duration d) {
    close_send_ns.fetch_add(d.count(), std::memory_order_relaxed);
  }
};

struct CallInfo {
  std::chrono::system_clock::time_point Start;
  // For a server call still running, the time since Start.
  platform::Duration Elapsed{0};
  // From the response header's server_start and server_elapsed.
  std::chrono::system_clock::time_point ServerStart;
  platform::Duration ServerElapsed{0};
  platform::Duration ElapsedOnSend{0};
  platform::Duration ElapsedOnRecv{0};
  platform::Duration ElapsedOnCloseSend{0};
  int64_t RequestLen = 0;
  int64_t RespLen = 0;
  netqos::Class QOS;
  int64_t WireInBytes = 0;
  int64_t WireOutBytes = 0;
  std::optional<NetAddr> RemoteAddr;
  Peer RemotePeer;
  uint64_t RequestID = 0;
  uint64_t TraceID = 0;
  // The call's span is sampled.
  bool TracingEnabled = false;
  bool Streaming = false;

  // Takes the totals as they stand now.
  void CopyTimes(const CallTimes& t);
};

void Init();

}  // namespace zb::rpctypes
