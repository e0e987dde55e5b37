// Delegated identities, call-time totals and network addresses.
#include "rpc/rpctypes/rpctypes.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/status/status.h"

namespace zb::rpctypes {
namespace {

// Fills every field but PrimaryPeer, so a field that is copied by mistake, or missed, shows up in
// the comparisons below.
Peer Primary() {
  Peer p;
  p.Path = "/hns/cell-a/job/front/3";
  p.HivaneCell = "cell-a";
  p.IsHivaneJob = true;
  p.User = "front-role";
  p.UserVelkorID = 11;
  p.Task = 3;
  p.Job = "front";
  p.AuthenticatedHost = "host-a.prod";
  p.UnauthenticatedHost = "host-a";
  p.PrimaryRole = "front-primary";
  p.PrimaryRoleVelkorID = 12;
  p.SecurityRealm = "prod";
  p.SecurityTags = {"t1", "t2"};
  p.CredsType = ::security_quarn_l2::CREDS_TYPE_REGULAR;
  p.UserType = ::security_quarn_l2::QUORL_USER_NON_PERSON;
  p.InstanceInfo = std::make_shared<const ::security_quarn_l2::InstanceInfo>();
  p.PSPVersion = 2;
  auto digest = std::make_shared<::security_quarn_l2::MachineCertDigest>();
  digest->set_value("\x01\x02");
  p.MachineCertificateDigest = digest;
  p.RevocationIDs = {7, 8};
  return p;
}

// Checks both halves of the contract: the user and primary role fields are set, and the remaining
// identity and placement fields keep their defaults even though the source peer has them filled.
TEST(Peer, MakeDelegatedPeerSetsOnlyTheDelegationFields) {
  Peer p = Primary();
  platform::Result<Peer> got = p.MakeDelegatedPeer("alice", 42);
  ASSERT_TRUE(got.ok());
  const Peer& d = got.value();
  ASSERT_NE(d.PrimaryPeer, nullptr);
  EXPECT_EQ(d.PrimaryPeer->Path, p.Path);
  EXPECT_EQ(d.User, "alice");
  EXPECT_EQ(d.UserVelkorID, 42);
  EXPECT_EQ(d.PrimaryRole, "front-primary");
  EXPECT_EQ(d.PrimaryRoleVelkorID, 12);
  EXPECT_EQ(d.Path, "");
  EXPECT_EQ(d.Job, "");
  EXPECT_TRUE(d.SecurityTags.empty());
  EXPECT_FALSE(d.IsHivaneJob);
  EXPECT_EQ(d.SecurityRealm, "");
  EXPECT_EQ(d.InstanceInfo, nullptr);
  EXPECT_EQ(d.MachineCertificateDigest, nullptr);
  EXPECT_TRUE(d.RevocationIDs.empty());
  EXPECT_EQ(d.CredsType, ::security_quarn_l2::CREDS_TYPE_UNSPECIFIED);

  // The primary is a snapshot: later changes of the original do not reach it.
  p.Path = "changed";
  EXPECT_EQ(d.PrimaryPeer->Path, "/hns/cell-a/job/front/3");

  // d already has a PrimaryPeer, so delegating from it must fail rather than build a longer chain.
  platform::Result<Peer> again = d.MakeDelegatedPeer("bob", 1);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(),
            "cannot create delegated peer from a peer that is itself delegated");
  EXPECT_FALSE(status::FromError(again.error()).second);  // a plain error, not a status
}

// The first half calls it on a peer without a primary and expects an error with the fields
// untouched; the second fills a real delegate and checks that only placement is copied.
TEST(Peer, LegacyPopulateDelegatedFields) {
  Peer plain = Primary();
  platform::Error err = plain.LegacyPopulateDelegatedFields();
  auto [s, found] = status::FromError(err);
  ASSERT_TRUE(found);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->code, 9);
  // A null space marks the canonical status space, where code 9 belongs.
  EXPECT_EQ(s->space, nullptr);
  EXPECT_EQ(s->msg, "LegacyPopulateDelegatedFields must be called on a delegated peer");
  EXPECT_EQ(plain.Path, Primary().Path);
  EXPECT_EQ(plain.User, "front-role");

  const Peer primary = Primary();
  Peer d = primary.MakeDelegatedPeer("alice", 42).value();
  // An Error converts to true when it holds an error, so false here means success.
  EXPECT_FALSE(d.LegacyPopulateDelegatedFields());
  EXPECT_EQ(d.Path, primary.Path);
  EXPECT_EQ(d.HivaneCell, "cell-a");
  EXPECT_TRUE(d.IsHivaneJob);
  EXPECT_EQ(d.Task, 3);
  EXPECT_EQ(d.Job, "front");
  EXPECT_EQ(d.AuthenticatedHost, "host-a.prod");
  EXPECT_EQ(d.UnauthenticatedHost, "host-a");
  EXPECT_EQ(d.SecurityTags, primary.SecurityTags);
  // Compares pointers: the message is shared with the primary, not cloned.
  EXPECT_EQ(d.InstanceInfo, primary.InstanceInfo);  // the same message
  // The identity stays the delegated user's.
  EXPECT_EQ(d.User, "alice");
  EXPECT_EQ(d.UserVelkorID, 42);
  EXPECT_EQ(d.SecurityRealm, "");
  EXPECT_EQ(d.CredsType, ::security_quarn_l2::CREDS_TYPE_UNSPECIFIED);
  EXPECT_EQ(d.UserType, ::security_quarn_l2::USER_TYPE_UNSPECIFIED);
  EXPECT_EQ(d.PSPVersion, 0);
  EXPECT_EQ(d.MachineCertificateDigest, nullptr);
  EXPECT_TRUE(d.RevocationIDs.empty());
}

// Four threads add 1, 2 and 3 ns a thousand times each, so the totals must be exactly 4000, 8000
// and 12000 ns; a lost update would show as a smaller sum.
TEST(CallInfo, CopiesTheTotalsOfConcurrentOperations) {
  CallTimes t;
  std::vector<std::thread> ops;
  for (int i = 0; i < 4; ++i) {
    ops.emplace_back([&t] {
      for (int j = 0; j < 1000; ++j) {
        t.AddSend(std::chrono::nanoseconds(1));
        t.AddRecv(std::chrono::nanoseconds(2));
        t.AddCloseSend(std::chrono::nanoseconds(3));
      }
    });
  }
  // The joins order all the additions before CopyTimes, whose relaxed loads would not by
  // themselves guarantee seeing the last ones.
  for (auto& th : ops) th.join();
  CallInfo info;
  info.CopyTimes(t);
  t.AddSend(std::chrono::seconds(1));  // a copy: later operations do not show
  EXPECT_EQ(info.ElapsedOnSend, std::chrono::nanoseconds(4000));
  EXPECT_EQ(info.ElapsedOnRecv, std::chrono::nanoseconds(8000));
  EXPECT_EQ(info.ElapsedOnCloseSend, std::chrono::nanoseconds(12000));
}

// Good rows must print back exactly as they were given: brackets around an IPv6 address are
// removed by the split and restored by the join, and an empty host with port 0 is accepted. Among
// the failures, the missing port is reported by the split itself, the others by the port check: no
// digits, above 65535, empty, and negative.
TEST(NetAddr, ParseAndText) {
  struct Case {
    const char* network;
    const char* in;
    const char* text;  // nullptr: parsing fails with `err`
    const char* err;
  } cases[] = {
      {"tcp", "10.0.0.1:80", "10.0.0.1:80", nullptr},
      {"tcp", "[::1]:443", "[::1]:443", nullptr},
      {"tcp", "backend.example:8080", "backend.example:8080", nullptr},
      {"tcp", ":0", ":0", nullptr},
      {"unix", "/run/agent.sock", "/run/agent.sock", nullptr},
      {"tcp", "10.0.0.1", nullptr, "address 10.0.0.1: missing port in address"},
      {"tcp", "h:http", nullptr, "address h:http: invalid port"},
      {"tcp", "h:65536", nullptr, "address h:65536: invalid port"},
      {"tcp", "h:", nullptr, "address h:: invalid port"},
      {"tcp", "h:-1", nullptr, "address h:-1: invalid port"},
  };
  for (const Case& c : cases) {
    platform::Result<NetAddr> got = ParseNetAddr(c.network, c.in);
    // A null text marks a row that must fail; the continue keeps it from reaching value(), which
    // needs a successful result.
    if (c.text == nullptr) {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got.value().network, c.network);
    EXPECT_EQ(got.value().String(), c.text);
  }
  // An address literal fills ip and leaves host empty; a name does the reverse and is not looked
  // up. String relies on this to choose what to print.
  const NetAddr v4 = ParseNetAddr("tcp", "10.0.0.1:80").value();
  EXPECT_FALSE(v4.ip.empty());
  EXPECT_EQ(v4.host, "");
  EXPECT_EQ(v4.port, 80);
  const NetAddr named = ParseNetAddr("tcp", "backend.example:1").value();
  EXPECT_TRUE(named.ip.empty());
  EXPECT_EQ(named.host, "backend.example");
}

}  // namespace
}  // namespace zb::rpctypes
