/*
 * Pins down how RPC and application statuses behave: their texts, canonical codes, legacy
 * statuses, flags, wire form and the helpers that read them out of errors. A test builds a status
 * with Make, wraps it with status::Err where a predicate wants an error, and compares the outcome
 * with literal values. The spaces are process-wide singletons found by name, so these tests need
 * them registered beforehand.
 */
#include "base/rpcstatus/rpcstatus.h"

#include <gtest/gtest.h>

#include "platform/fmt.h"

namespace zb::rpcstatus {
namespace {

// Takes the code unchecked, so tests can build statuses beyond the table, such as 25 or -3. The
// space may be null too.
status::StatusPtr Make(const status::SpacePtr& space, status::Code code, std::string msg = "") {
  return std::make_shared<status::Status>(space, code, std::move(msg));
}

TEST(RPCStatus, CodeTable) {
  // The two flags are independent: code 9 has both, code 0 has neither, and code 13 differs from
  // code 12 by being localized as well.
  struct Case {
    Code code;
    std::string text;
    status::Code canonical;
    bool localized, persistent;
    Legacy legacy;
  };
  // Every row: a typo in any column changes how the RPC core classifies calls.
  const Case cases[] = {
      {0, "OK", 0, false, false, 0},
      {1, "ERROR", 2, false, true, 4},
      {2, "CLIENT_ERROR", 13, false, true, 3},
      {3, "SERVER_ERROR", 13, true, false, 4},
      {4, "DEADLINE_EXCEEDED", 4, false, true, 2},
      {5, "UNREACHABLE", 14, true, false, 5},
      {6, "CANCELLED", 1, false, true, 7},
      {7, "STREAM_BROKEN", 14, true, false, 8},
      {8, "SERVER_ERROR (RateACLLimited)", 8, true, false, 4},
      {9, "SERVER_ERROR (RateACLRejected)", 8, true, true, 4},
      {10, "SERVER_ERROR (EarlyRejectedError)", 8, true, false, 4},
      {11, "CLIENT_ERROR (duplicate request)", 3, false, true, 3},
      {12, "CLIENT_ERROR (incomplete request)", 3, false, true, 3},
      {13, "CLIENT_ERROR (no such method)", 12, true, true, 3},
      {14, "SERVER_DEADLINE_EXCEEDED", 4, false, true, 2},
      {15, "CLIENT_ERROR (insufficient security)", 7, true, true, 3},
      {16, "CREDS_POLICY_REJECTED_ERROR", 7, false, true, 3},
      {17, "FLOW_CONTROL_DENY_RETRYABLE", 14, true, false, 3},
      {18, "FLOW_CONTROL_DENY_NONRETRYABLE", 9, false, true, 3},
      {19, "CLIENT_ERROR (dependency blocked)", 7, false, true, 3},
      {20, "SERVER ERROR (LabelACLRejected)", 7, false, true, 4},
      {21, "CLIENT ERROR (plinket delegation token is invalid)", 7, false, true, 3},
      {22, "CLIENT ERROR (payload size > INT_MAX)", 3, false, true, 3},
      {23, "SERVER ERROR (payload size > INT_MAX)", 3, false, true, 4},
      {24, "CLIENT ERROR (payload size > requested max limit)", 9, false, true, 3},
  };
  for (const Case& c : cases) {
    auto s = Make(RPCSpace(), c.code, "m");
    platform::Error e = status::Err(s);
    EXPECT_EQ(CodeString(c.code), c.text);
    EXPECT_EQ(RPCSpace()->CodeText(c.code), c.text);
    if (c.code != 0) {
      // The code's text takes the place of its digits, so row 13 must print "RPC::CLIENT_ERROR (no
      // such method): m".
      EXPECT_EQ(status::String(s.get()), "RPC::" + c.text + ": m");
    }
    EXPECT_EQ(status::CanonicalCode(s.get()), c.canonical) << c.code;
    EXPECT_EQ(IsLocalizedError(e), c.localized) << c.code;
    EXPECT_EQ(IsPersistentError(e), c.persistent) << c.code;
    EXPECT_EQ(LegacyOf(c.code), c.legacy) << c.code;
    // Within the table both lookups agree. They part outside it, where LegacyOf(25) is -1 but a
    // status with code 25 counts as 6.
    EXPECT_EQ(LegacyOfStatus(s.get()), c.legacy) << c.code;
  }
}

// Code 0 decides before the space does, so an APP status with code 0 counts as OK and not as
// APP_ERROR. The RPC codes 25 and -3 probe both ends of the table.
TEST(RPCStatus, LegacyOfStatusOutsideTheTable) {
  struct Case {
    const char* name;
    status::StatusPtr s;
    Legacy want;
  };
  const Case cases[] = {
      {"no status", nullptr, kLegacyOK},
      {"application error", Make(APPSpace(), 7, "m"), kLegacyAppError},
      {"canonical status", Make(status::CanonicalSpace(), 14, "m"), kLegacyAppError},
      {"code 0 of another space", Make(APPSpace(), 0, ""), kLegacyOK},
      {"RPC code past the table", Make(RPCSpace(), 25, ""), kLegacyAppError},
      {"negative RPC code", Make(RPCSpace(), -3, ""), kLegacyAppError},
  };
  for (const Case& c : cases) EXPECT_EQ(LegacyOfStatus(c.s.get()), c.want) << c.name;
}

TEST(RPCStatus, OutOfTable) {
  EXPECT_EQ(CodeString(25), "unknown status 25");
  EXPECT_EQ(CodeString(-1), "unknown status -1");
  // 1 is the gap inside the legacy range, between 0 and 2, while 9 and -1 lie just beyond its
  // ends. All three must give the same kind of text.
  EXPECT_EQ(LegacyString(1), "unknown legacy status 1");
  EXPECT_EQ(LegacyString(6), "APP_ERROR");
  EXPECT_EQ(LegacyString(9), "unknown legacy status 9");
  EXPECT_EQ(LegacyString(-1), "unknown legacy status -1");
  EXPECT_EQ(LegacyOf(25), -1);
  auto s = Make(RPCSpace(), 30);
  // With no text for the code, the digits are printed, and the canonical code falls back to 2
  // (UNKNOWN).
  EXPECT_EQ(status::String(s.get()), "RPC::30");
  EXPECT_EQ(status::CanonicalCode(s.get()), 2);
  EXPECT_FALSE(IsLocalizedError(status::Err(s)));
  EXPECT_FALSE(IsPersistentError(status::Err(s)));
}

TEST(RPCStatus, Spaces) {
  // Compares pointers, so the registry must return the very same object and not just one of equal
  // name.
  EXPECT_EQ(status::FindSpace("RPC"), RPCSpace());
  EXPECT_EQ(status::FindSpace("APP"), APPSpace());
  EXPECT_EQ(status::FindSpace("ZERO_APP"), ZeroAPPSpace());
  // String belongs to the concrete classes and not to the Space interface they override, hence the
  // casts.
  EXPECT_EQ(platform::Sprintf("%v", static_cast<const RPCSpaceImpl&>(*RPCSpace())), "RPC-Space");
  EXPECT_EQ(platform::Sprintf("%v", static_cast<const APPSpaceImpl&>(*APPSpace())), "APP-Space");
  EXPECT_EQ(platform::Sprintf("%v", static_cast<const ZeroAPPSpaceImpl&>(*ZeroAPPSpace())),
            "ZERO_APP-Space");

  auto app = Make(APPSpace(), 7);
  EXPECT_EQ(status::String(app.get()), "APP::7");
  EXPECT_EQ(status::CanonicalCode(app.get()), 2);
  EXPECT_EQ(status::String(Make(ZeroAPPSpace(), 3, "x").get()), "ZERO_APP::3: x");

  auto unknown = std::make_shared<UnknownSpace>("OTHER");
  auto u = Make(unknown, 4, "m");
  EXPECT_EQ(status::String(u.get()), "OTHER::4: m");
  EXPECT_EQ(status::CanonicalCode(u.get()), 2);
  // Creating an UnknownSpace must leave the registry alone, or a name taken from the wire would
  // become a known space.
  EXPECT_EQ(status::FindSpace("OTHER"), nullptr);

  // The RPC space answers only for its own statuses.
  auto canonical = Make(nullptr, 4);
  // Code 4 means a time-out in the RPC space as well, so a lookup that ignored the status's own
  // space would answer 4 here, and Timeout below would be true.
  EXPECT_EQ(RPCSpace()->CanonicalCode(canonical.get()), 2);
  auto* net = dynamic_cast<const status::NetSpace*>(RPCSpace().get());
  ASSERT_NE(net, nullptr);
  EXPECT_FALSE(net->Timeout(canonical.get()));
  EXPECT_FALSE(net->Temporary(canonical.get()));
  // Code 0 isn't persistent, so it counts as temporary once the status is in the RPC space.
  EXPECT_TRUE(net->Temporary(Make(RPCSpace(), 0).get()));
}

TEST(RPCStatus, WireFormUsesTheRegisteredSpace) {
  auto s = Make(RPCSpace(), kNoSuchMethod, "m");
  util::StatusProto p = status::Proto(s.get());
  EXPECT_EQ(p.space(), "RPC");
  // Taken from the RPC table: kNoSuchMethod is 13 and maps to canonical 12.
  EXPECT_EQ(p.canonical_code(), 12);
  status::StatusPtr back = status::FromProto(p);
  EXPECT_EQ(back->space, RPCSpace());
  EXPECT_EQ(status::String(back.get()), "RPC::CLIENT_ERROR (no such method): m");
  // The canonical code written by the sender is kept as recorded.
  EXPECT_EQ(back->recorded_canonical_code(), 12);
  // The received status records canonical code 12, which the one built here was never given;
  // shallow equality must hold all the same.
  EXPECT_TRUE(status::ShallowEqual(back.get(), s.get()));
}

TEST(RPCStatus, ErrorFormPredicates) {
  struct Case {
    Code code;
    bool temporary, timeout;
  };
  // 4 is a time-out yet persistent, hence not temporary. 14 shares its canonical code and legacy
  // status but is no time-out. 30 has no table entry, so it isn't persistent and counts as
  // temporary.
  const Case cases[] = {
      {9, false, false}, {8, true, false}, {4, false, true}, {14, false, false}, {30, true, false},
  };
  for (const Case& c : cases) {
    platform::Error e = status::Err(Make(RPCSpace(), c.code));
    const auto* se = e.As<status::StatusError>();
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->Temporary(), c.temporary) << c.code;
    EXPECT_EQ(se->Timeout(), c.timeout) << c.code;
  }
}

TEST(RPCStatus, Default) {
  EXPECT_EQ(Default(platform::Error(), kServerError), nullptr);

  auto rpc = Make(RPCSpace(), kUnreachable, "down");
  // The existing status comes back as the same object; the fallback code is ignored.
  EXPECT_EQ(Default(status::Err(rpc), kServerError), rpc);

  // The annotated error carries a status, but of the APP space, so a new RPC status is made. Its
  // message is the whole error text, including the "call: " prefix.
  platform::Error app = platform::Annotate("call", status::Err(Make(APPSpace(), 5, "no")));
  status::StatusPtr got = Default(app, kServerError);
  EXPECT_EQ(got->space, RPCSpace());
  EXPECT_EQ(got->code, kServerError);
  EXPECT_EQ(got->msg, "call: APP::5: no");
  // Neither a canonical code nor a message set is carried over from the APP status.
  EXPECT_EQ(got->recorded_canonical_code(), 0);
  EXPECT_EQ(got->message_set, nullptr);

  got = Default(platform::NewError("plain"), kClientError);
  EXPECT_EQ(status::String(got.get()), "RPC::CLIENT_ERROR: plain");
}

TEST(RPCStatus, Predicates) {
  EXPECT_TRUE(IsCode(platform::Error(), 0));
  EXPECT_FALSE(IsCode(platform::Error(), 4));
  platform::Error rpc = status::Err(Make(RPCSpace(), 4));
  EXPECT_TRUE(IsCode(rpc, 4));
  EXPECT_FALSE(IsCode(rpc, 5));
  // The status is found through the annotation.
  EXPECT_TRUE(IsCode(platform::Annotate("x", rpc), 4));
  // The number matches but the space doesn't, which is enough to say no.
  EXPECT_FALSE(IsCode(status::Error(4, "canonical"), 4));
  EXPECT_FALSE(IsLocalizedError(platform::Error()));
  EXPECT_FALSE(IsPersistentError(status::Error(4, "canonical")));

  ApplicationError a = IsApplicationError(status::Err(Make(APPSpace(), 5, "m")));
  EXPECT_TRUE(a.found);
  EXPECT_EQ(a.code, 5);
  EXPECT_EQ(a.message, "m");
  a = IsApplicationError(status::Err(Make(ZeroAPPSpace(), 9, "z")));
  EXPECT_TRUE(a.found);
  // The code 9 is dropped for ZERO_APP while the message is kept. Only found tells this result
  // from that of an error without an application status.
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.message, "z");
  a = IsApplicationError(rpc);
  EXPECT_FALSE(a.found);
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.message, "");
}

TEST(RPCStatusDeathTest, SecondRegistration) {
  // The statement runs in a child process, so the registry of the test process stays as it was.
  EXPECT_DEATH(status::RegisterSpace(std::make_shared<APPSpaceImpl>()),
               "duplicate RegisterSpace: APP");
}

}  // namespace
}  // namespace zb::rpcstatus
