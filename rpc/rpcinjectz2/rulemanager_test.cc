// Conversion, validation, storage and the action pickers of the rule manager.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/rpcstatus/rpcstatus.h"
#include "base/status/status.h"
#include "platform/error.h"
#include "rpc/rpcinjectz2/rpcinjectz2.h"
#include "rpc/rpcinjectz2/rpcinjectz2_internal.h"

namespace zb::rpcinjectz2 {
namespace {

namespace pb = ::rpcinjectz2;
using internal::back;
using internal::front;
using internal::ruleStore;

// A rule from its text form; the test fails on a parse or conversion error.
Rule FromText(const std::string& text) {
  // EXPECT does not end the test, so after a failure the caller goes on with an empty Rule.
  platform::Result<pb::Rule> m = internal::readRule(text);
  EXPECT_TRUE(m.ok()) << m.error().message();
  if (!m.ok()) return Rule();
  platform::Result<Rule> r = ToStruct(&*m);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : Rule();
}

// A valid rule of one action, told apart by its description.
Rule Named(const std::string& name, RuleType side = kClientSide, bool stateful = false) {
  Rule r;
  r.Description = name;
  r.Type = side;
  r.Stateful = stateful;
  // The default action is what makes the rule valid: copyAndValidate refuses a rule without one.
  r.Actions.push_back(Action{});
  return r;
}

std::string Descriptions(const internal::RuleList& l) {
  std::string out;
  // Joining in list order lets one comparison such as "B,A" check content and order together.
  for (const auto& r : *l) out += (out.empty() ? "" : ",") + r->Description;
  return out;
}

// The canonical code and message of a failure.
std::pair<status::Code, std::string> CodeAndMessage(const platform::Error& err) {
  auto [s, ok] = status::FromError(err);
  // -1 marks an error that carries no status, and a nil error reads "<nil>", so a refusal that
  // failed to happen shows up as a mismatch.
  if (!ok || s == nullptr) return {-1, err ? err.message() : "<nil>"};
  return {status::CanonicalCode(s.get()), s->msg};
}

// A store whose subsystem switch is on, for tests that do not need the
// process's own.
struct OnStore {
  // The order of the members matters: the switch points to the flag and the store to the switch,
  // so each is built after what it points to and destroyed before it.
  std::atomic<bool> flag{true};
  Switch on{&flag};
  ruleStore store{&on};
};

// Each faulty text must be refused with the fixed prefix at position 0. Beyond that just a
// fragment of the parser's message is compared, so the test does not hang on its full wording.
TEST(ReadRule, StrictTextForm) {
  struct Case {
    const char* text;
    const char* part;  // of the parser's message
  } cases[] = {
      {"no_such_field: 1", "no_such_field"},
      {"type: SIDEWAYS", "SIDEWAYS"},
      {"actions { weight: }", "1:"},
      {"description: \"unterminated", "1:"},
      {"max_matches: 1 max_matches: 2", "max_matches"},
  };
  for (const Case& c : cases) {
    platform::Result<pb::Rule> r = internal::readRule(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message().rfind("Invalid proto: ", 0), 0u) << r.error().message();
    EXPECT_NE(r.error().message().find(c.part), std::string::npos) << r.error().message();
  }
  // An empty text is a message with no field set. It parses, and it is left to validation to
  // refuse the rule for having no actions.
  EXPECT_TRUE(internal::readRule("").ok());
  // The text form also takes an enum by its number: 1 is the server side.
  EXPECT_TRUE(internal::readRule("type: 1 actions {}").ok());
}

TEST(ToStruct, Actions) {
  // The seven actions cover the outcomes by index: 0 has delays and no error, 1 to 4 carry an
  // error, and 5 and 6 name an error type but have code 0. The checks below refer to these
  // positions.
  Rule r = FromText(R"(
      type: SERVER_SIDE
      actions { weight: 2 delay_ms: 3 min_delay_ms: 1 }
      actions { type: RETURN_RPC_ERROR fake_error_status: 5 fake_error_message: "gone" }
      actions { type: RETURN_APP_ERROR fake_error_status: 7 fake_error_message: "app" }
      actions { type: RETURN_APP_ERROR fake_error_message: "zero" }
      actions { type: RETURN_CANONICAL_ERROR fake_error_status: 14 fake_error_message: "c" }
      actions { type: RETURN_RPC_ERROR fake_error_message: "ignored" }
      actions { type: RETURN_CANONICAL_ERROR }
  )");
  ASSERT_EQ(r.Actions.size(), 7u);
  EXPECT_EQ(r.Type, kServerSide);
  EXPECT_EQ(r.Actions[0].Weight, 2);
  EXPECT_EQ(r.Actions[0].Delay, std::chrono::milliseconds(3));
  EXPECT_EQ(r.Actions[0].MinDelay, std::chrono::milliseconds(1));
  EXPECT_FALSE(r.Actions[0].FakeErrorResponse);
  // Here code is the number within the error's own space and canonical the code it maps to: RPC
  // code 5 maps to 14, while application code 7 maps to 2.
  struct Want {
    int index;
    const char* space;
    status::Code code;
    status::Code canonical;
    const char* text;
  } wants[] = {
      {1, "RPC", 5, 14, "RPC::UNREACHABLE: gone"},
      {2, "APP", 7, 2, "APP::7: app"},
      // Code 0 would be no error at all: the zero-code application space.
      {3, "ZERO_APP", 1, 2, "ZERO_APP::1: zero"},
      {4, "generic", 14, 14, "generic::unavailable: c"},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.index);
    auto [s, ok] = status::FromError(r.Actions[w.index].FakeErrorResponse);
    ASSERT_TRUE(ok && s != nullptr);
    EXPECT_EQ(status::SpaceName(s.get()), w.space);
    EXPECT_EQ(s->code, w.code);
    EXPECT_EQ(status::CanonicalCode(s.get()), w.canonical);
    EXPECT_EQ(status::String(s.get()), w.text);
  }
  // RPC and canonical errors of code 0 let the call through.
  EXPECT_FALSE(r.Actions[5].FakeErrorResponse);
  EXPECT_FALSE(r.Actions[6].FakeErrorResponse);
  // The application status carries canonical code 2 itself, not only by its
  // space's mapping.
  auto [app, ok] = status::FromError(r.Actions[2].FakeErrorResponse);
  ASSERT_TRUE(ok);
  EXPECT_EQ(app->recorded_canonical_code(), 2);
}

TEST(ToStruct, Fields) {
  // The type is left at its default, the client side, so validation would refuse this rule for
  // several of its fields. ToStruct carries them over without judging them.
  Rule r = FromText(R"(
      rpc_target_regexp: "t" rpc_service_regexp: "s" rpc_method_regexp: "m"
      remote_user_regexp: "u" peer_cell_regexp: "c" max_matches: 9 description: "d"
      qos: "q" veltrum_tag: "v" custom_matcher: CLOUD_IAM_CUSTOM_MATCHER ravix_mask_set: true
      rpc_global_ids: [4, 5] stateful: true start_time { seconds: 100 nanos: 5 }
      peer_realm_acl: "acl" request_field_match { field_name: "f" }
      hash_threshold { threshold: 0.5 }
      actions {}
  )");
  EXPECT_EQ(r.RPCTargetRegexp, "t");
  EXPECT_EQ(r.RPCServiceRegexp, "s");
  EXPECT_EQ(r.RPCMethodRegexp, "m");
  EXPECT_EQ(r.RemoteUserRegexp, "u");
  EXPECT_EQ(r.PeerCellRegexp, "c");
  EXPECT_EQ(r.MaxMatches, 9);
  EXPECT_EQ(r.Description, "d");
  EXPECT_EQ(r.QOS, "");  // not carried
  EXPECT_TRUE(r.RAVIXMaskSet);
  EXPECT_EQ(r.RPCGlobalIds, (std::vector<uint64_t>{4, 5}));
  EXPECT_TRUE(r.Stateful);
  ASSERT_TRUE(r.StartTime.has_value());
  // The two parts add up to 100 s and 5 ns after the epoch. The equality needs a system clock that
  // counts in nanoseconds; a coarser one would lose the 5.
  EXPECT_EQ(r.StartTime->time_since_epoch(),
            std::chrono::seconds(100) + std::chrono::nanoseconds(5));
  EXPECT_FALSE(r.EndTime.has_value());
  EXPECT_EQ(r.PeerRealmACL, "acl");
  ASSERT_EQ(r.requestFieldMatch.size(), 1u);
  EXPECT_EQ(r.requestFieldMatch[0].field_name(), "f");
  // Enabled, ID and pickAction are filled in by validation and insertion, so conversion must leave
  // them at their defaults.
  EXPECT_FALSE(r.Enabled);
  EXPECT_EQ(r.ID, 0);
  EXPECT_EQ(r.pickAction, nullptr);

  // Far-away instants saturate instead of wrapping.
  Rule far = FromText(
      "start_time { seconds: 9223372036854775807 } "
      "end_time { seconds: -9223372036854775807 }");
  // Seconds near 2^63 times 10^9 lie far beyond a 64-bit count of nanoseconds, so the two results
  // must be the ends of the clock's range.
  EXPECT_EQ(*far.StartTime, std::chrono::system_clock::time_point::max());
  EXPECT_EQ(*far.EndTime, std::chrono::system_clock::time_point::min());
}

TEST(ToStruct, Errors) {
  EXPECT_EQ(ToStruct(nullptr).error().message(), "ToStruct: no rule specified");
  // The messages give a value the schema knows by its name and an unknown one by its number, and
  // they count actions from 0.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"actions { type: RETURN_CUSTOM_ERROR }",
       "ToStruct: unrecognized type in action 0: RETURN_CUSTOM_ERROR"},
      {"actions {} actions { type: 9 }", "ToStruct: unrecognized type in action 1: 9"},
      {"type: 2 actions {}", "ToStruct: unrecognized rule type: 2"},
      // The actions are converted before the rule's type is looked at.
      {"type: 2 actions { type: 5 }", "ToStruct: unrecognized type in action 0: 5"},
  };
  for (const Case& c : cases) {
    platform::Result<pb::Rule> m = internal::readRule(c.text);
    ASSERT_TRUE(m.ok()) << m.error().message();
    platform::Result<Rule> r = ToStruct(&*m);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.want);
    // A plain text error, not a status.
    EXPECT_FALSE(status::FromError(r.error()).second);
  }
}

TEST(Validate, Refusals) {
  // The cases follow the order of the checks in copyAndValidate. Each trips a single check except
  // the last, which has a negative limit and no action, and so shows which of the two is reported.
  // Expressions are quoted without their anchors because the bare text is compiled first.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"request_field_match {} actions {}", "rule.RequestFieldMatcher: is not currently supported"},
      {"rpc_target_regexp: \"(a\" actions {}",
       "rule.RPCTargetRegexp: invalid regular expression \"(a\": missing ): (a"},
      {"rpc_service_regexp: \"a**\" actions {}",
       "rule.RPCServiceRegexp: invalid regular expression \"a**\": bad repetition operator: **"},
      {"rpc_method_regexp: \"[z-a]\" actions {}",
       "rule.RPCMethodRegexp: invalid regular expression \"[z-a]\": invalid character class "
       "range: z-a"},
      {"remote_user_regexp: \"u\" actions {}",
       "rule.RemoteUserRegexp: only permitted with server-side rules; got type 0"},
      {"type: SERVER_SIDE remote_user_regexp: \"\\\\\" actions {}",
       "rule.RemoteUserRegexp: invalid regular expression \"\\\\\": trailing \\"},
      {"peer_cell_regexp: \"c\" actions {}",
       "rule.PeerCellRegexp: only permitted with server-side rules; got type 0"},
      {"type: SERVER_SIDE ravix_mask_set: true actions {}",
       "rule.RAVIXMaskSet: only permitted with client-side rules; got type 1"},
      {"type: SERVER_SIDE peer_cell_regexp: \"(\" actions {}",
       "rule.PeerCellRegexp: invalid regular expression \"(\": missing ): ("},
      {"max_matches: -1 actions {}", "rule.MaxMatches: must not be negative, got -1"},
      {"actions {} actions { weight: -2 }", "rule.Actions[1].Weight: must not be negative, got -2"},
      {"actions { delay_ms: -5 }", "rule.Actions[0].Delay: must not be negative, got -5000000"},
      {"actions { min_delay_ms: -1 }",
       "rule.Actions[0].MinDelay: must not be negative, got -1000000"},
      {"", "rule.Actions: must have at least one action"},
      // Checks of the rule itself come before the count of its actions.
      {"max_matches: -3", "rule.MaxMatches: must not be negative, got -3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Rule r = FromText(c.text);
    // FromText has already passed the text through parsing and conversion, so the refusal must
    // come from validation.
    platform::Result<Rule> v = internal::copyAndValidate(r);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(CodeAndMessage(v.error()), std::make_pair(status::Code{3}, c.want));
  }

  // Fields a message cannot give.
  Rule badType = Named("t");
  // Conversion refuses an unknown type by itself, so it is set on the record by hand to reach this
  // check.
  badType.Type = 4;
  EXPECT_EQ(CodeAndMessage(internal::copyAndValidate(badType).error()).second,
            "rule.Type: invalid type: 4");
  Rule acl = Named("acl");
  acl.PeerRealmACL = "realm";
  // rfind with position 0 tests for a prefix, which leaves the explanation that follows free to
  // change.
  EXPECT_EQ(CodeAndMessage(internal::copyAndValidate(acl).error())
                .second.rfind("rule.PeerRealmACL: is not currently supported", 0),
            0u);
}

TEST(Validate, FakeErrors) {
  Rule plain = Named("plain");
  // Named already supplied action 0, so the faulty one is reported as index 1.
  plain.Actions.push_back(Action{.FakeErrorResponse = platform::NewError("boom")});
  EXPECT_EQ(CodeAndMessage(internal::copyAndValidate(plain).error()),
            std::make_pair(status::Code{3},
                           std::string("rule.Actions[1].FakeErrorResponse: Unable to convert fake "
                                       "error status to error: boom")));

  Rule foreign = Named("foreign");
  // The code 3 plays no part in the refusal: validation looks at the name of the space and not at
  // the code.
  foreign.Actions[0].FakeErrorResponse = status::Err(std::make_shared<status::Status>(
      std::make_shared<rpcstatus::UnknownSpace>("elsewhere"), 3, "x"));
  EXPECT_EQ(CodeAndMessage(internal::copyAndValidate(foreign).error()).second,
            "rule.Actions[0].FakeErrorResponse: Unrecognized space: elsewhere");

  // A wrapped status counts as the status it carries.
  Rule wrapped = Named("wrapped");
  // The status sits one level down, under the text "outer", and has to be found there for the rule
  // to pass.
  wrapped.Actions[0].FakeErrorResponse =
      platform::WrapError("outer", status::Error(5, "not found"));
  EXPECT_TRUE(internal::copyAndValidate(wrapped).ok());
}

TEST(Validate, CopyIsCompiledAndReset) {
  Rule r = FromText(R"(
      type: SERVER_SIDE rpc_method_regexp: "Foo.*" remote_user_regexp: "alice|bob"
      actions { weight: 1 } actions { weight: 0 } actions { weight: 3 }
  )");
  // Counts other than 0 are put in by hand, so a reset in the copy can be told from a field that
  // was 0 from the start.
  r.Matches = 12;
  r.Actions[1].Matches = 4;
  platform::Result<Rule> v = internal::copyAndValidate(r);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_TRUE(v->Enabled);
  EXPECT_EQ(v->Matches, 0);
  EXPECT_EQ(v->Actions[1].Matches, 0);
  // The caller's record is left as it was.
  EXPECT_FALSE(r.Enabled);
  EXPECT_EQ(r.Actions[1].Matches, 4);
  // Null because the compiled forms are written to the copy alone.
  EXPECT_EQ(r.methodRE, nullptr);

  ASSERT_NE(v->methodRE, nullptr);
  EXPECT_EQ(v->methodRE->pattern(), "^(Foo.*)$");
  for (const char* yes : {"Foo", "FooBar", "Foo.Bar"}) {
    // PartialMatch leaves the limiting to the anchors in the pattern. FullMatch would anchor the
    // text itself and pass even if the pattern had none.
    EXPECT_TRUE(RE2::PartialMatch(yes, *v->methodRE)) << yes;
  }
  for (const char* no : {"BarFoo", "xFoo", "foo"}) {
    EXPECT_FALSE(RE2::PartialMatch(no, *v->methodRE)) << no;
  }
  // An alternation stays inside the anchors.
  EXPECT_TRUE(RE2::PartialMatch("bob", *v->remoteUserRE));
  EXPECT_FALSE(RE2::PartialMatch("alicex", *v->remoteUserRE));
  EXPECT_FALSE(RE2::PartialMatch("xbob", *v->remoteUserRE));
  // An empty expression matches only the empty text.
  ASSERT_NE(v->targetRE, nullptr);
  EXPECT_TRUE(RE2::PartialMatch("", *v->targetRE));
  EXPECT_FALSE(RE2::PartialMatch("host:1", *v->targetRE));

  // The cast gives null for any other picker, so it also checks which kind validation chose.
  auto* w = dynamic_cast<internal::weightedPicker*>(v->pickAction.get());
  ASSERT_NE(w, nullptr);
  // Running sums of 1, 0, 3: 1, then 1 + 0 = 1, then 1 + 3 = 4. The repeated 1 is what keeps
  // action 1 from being chosen.
  EXPECT_EQ(w->thresholds(), (std::vector<int64_t>{1, 1, 4}));
  EXPECT_EQ(w->total(), 4);
}

TEST(Pickers, Choice) {
  // Goes through copyAndValidate, so the choice of picker is tested along with its picks. The
  // shared pointer keeps the picker alive after the rule is gone.
  auto pickerOf = [](std::vector<int32_t> weights) {
    Rule r = Named("p");
    r.Actions.clear();
    for (int32_t w : weights) r.Actions.push_back(Action{.Weight = w});
    platform::Result<Rule> v = internal::copyAndValidate(r);
    EXPECT_TRUE(v.ok());
    return v.ok() ? v->pickAction : nullptr;
  };
  // Zero weights: in turn.
  auto rr = pickerOf({0, 0, 0});
  ASSERT_NE(dynamic_cast<internal::roundRobinPicker*>(rr.get()), nullptr);
  std::vector<int> got;
  // Seven picks over three actions make two full rounds and one more, so the step from 2 back to 0
  // is seen twice.
  for (int i = 0; i < 7; ++i) got.push_back(rr->Pick());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 0, 1, 2, 0}));
  // One action, whatever its weight.
  for (int32_t w : {0, 5}) {
    auto single = pickerOf({w});
    ASSERT_NE(dynamic_cast<internal::singlePicker*>(single.get()), nullptr);
    EXPECT_EQ(single->Pick(), 0);
  }
  // Weights 1, 0, 3: the draw r maps to 0, 2, 2, 2, and action 1 never comes.
  auto weighted = pickerOf({1, 0, 3});
  auto* w = dynamic_cast<internal::weightedPicker*>(weighted.get());
  ASSERT_NE(w, nullptr);
  // PickFor takes the draw as an argument, so the mapping is checked exactly before the random
  // picks below.
  EXPECT_EQ(w->PickFor(0), 0);
  for (int64_t r : {1, 2, 3}) EXPECT_EQ(w->PickFor(r), 2) << r;
  int counts[3] = {0, 0, 0};
  for (int i = 0; i < 4000; ++i) {
    const int p = weighted->Pick();
    ASSERT_TRUE(p == 0 || p == 2) << p;
    ++counts[p];
  }
  EXPECT_EQ(counts[1], 0);
  // 3:1 in expectation; the bounds are many deviations wide.
  EXPECT_GT(counts[2], 2 * counts[0]);
  EXPECT_LT(counts[2], 4 * counts[0]);
}

TEST(Pickers, ConcurrentPicksStayInRange) {
  auto rr = std::make_shared<internal::roundRobinPicker>(3);
  // These are running sums, not weights: 2, 2, 5 stand for weights 2, 0, 3, so index 1 must not
  // come up.
  std::vector<int64_t> th = {2, 2, 5};
  auto w = std::make_shared<internal::weightedPicker>(th);
  std::atomic<int> perIndex[3] = {0, 0, 0};
  std::atomic<int> weightedOutOfRange{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        perIndex[rr->Pick()]++;
        const int p = w->Pick();
        // Counted in an atomic and checked after the join, when the workers have ended.
        if (p != 0 && p != 2) weightedOutOfRange++;
      }
    });
  }
  for (auto& t : ts) t.join();
  // Every round-robin index was handed out equally often.
  for (auto& n : perIndex) EXPECT_EQ(n.load(), 400);
  EXPECT_EQ(weightedOutOfRange.load(), 0);
}

TEST(Store, OrderAndIds) {
  // Each OnStore has an id counter of its own that starts at 1, so the ids expected in one part do
  // not depend on the others.
  OnStore s;
  EXPECT_EQ(s.store.NextID(), 1);
  ASSERT_EQ(*s.store.InsertRule(Named("A")), 1);  // the first id is 1
  ASSERT_EQ(*s.store.InsertRule(Named("B")), 2);
  // InsertRule adds at the front, so the newest rule comes first.
  EXPECT_EQ(Descriptions(s.store.deriveRulesList(kClientSide)), "B,A");

  OnStore t;
  ASSERT_TRUE(t.store.InsertRule(Named("C")).ok());
  // C holds id 1, so the batch gets 2 and 3. Joining at the back leaves C ahead of it.
  platform::Result<std::vector<int64_t>> ids = t.store.addRules({Named("A"), Named("B")}, back);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(Descriptions(t.store.deriveRulesList(kClientSide)), "C,A,B");
  // A front batch keeps its own order ahead of the stored rules.
  ASSERT_TRUE(t.store.addRules({Named("D"), Named("E")}, front).ok());
  EXPECT_EQ(Descriptions(t.store.deriveRulesList(kClientSide)), "D,E,C,A,B");

  // A mixed-side batch splits by side; ids stay in batch order.
  OnStore u;
  ids = u.store.addRules({Named("c1"), Named("s1", kServerSide), Named("c2")}, back);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(Descriptions(u.store.deriveRulesList(kClientSide)), "c1,c2");
  EXPECT_EQ(Descriptions(u.store.deriveRulesList(kServerSide)), "s1");
  EXPECT_EQ(u.store.Count(kClientSide), 2);
  EXPECT_EQ(u.store.Count(kServerSide), 1);
  auto stored = u.store.deriveRulesList(kServerSide);
  // s1 stood second in the batch, so it has id 2 although it is first in its own list.
  EXPECT_EQ((*stored)[0]->ID, 2);
  EXPECT_TRUE((*stored)[0]->Enabled);

  // An empty batch stores nothing and draws no id.
  ids = u.store.addRules({}, front);
  ASSERT_TRUE(ids.ok());
  EXPECT_TRUE(ids->empty());
  // c1, s1 and c2 drew 1 to 3, and the empty batch left the counter where it was.
  EXPECT_EQ(u.store.NextID(), 4);
}

TEST(Store, RefusedBatches) {
  OnStore s;
  Rule bad = Named("bad");
  // Named alone would pass; the negative limit makes copyAndValidate refuse this rule after the
  // one before it has drawn its id.
  bad.MaxMatches = -1;
  // The second rule fails: nothing is stored, the first rule's id is used up.
  platform::Result<std::vector<int64_t>> ids = s.store.addRules({Named("ok"), bad}, front);
  ASSERT_FALSE(ids.ok());
  EXPECT_EQ(CodeAndMessage(ids.error()).second, "rule.MaxMatches: must not be negative, got -1");
  EXPECT_TRUE(s.store.deriveRulesList(kClientSide)->empty());
  EXPECT_EQ(s.store.Count(kClientSide), 0);
  // Id 1 went to the rule "ok" of the refused batch, so this one gets 2.
  EXPECT_EQ(*s.store.InsertRule(Named("next")), 2);

  const std::string mixed = "addRules: Stateful and Stateless RPCInjectz rules cannot be mixed";
  EXPECT_EQ(
      CodeAndMessage(s.store.addRules({Named("x"), Named("y", kClientSide, true)}, back).error()),
      std::make_pair(status::Code{3}, mixed));
  // The client list starts stateless: a stateful server-side rule is refused
  // although the server list is empty.
  EXPECT_EQ(CodeAndMessage(s.store.InsertRule(Named("sf", kServerSide, true)).error()).second,
            mixed);
  // Of the same kind as the stored client rule, so it is accepted and draws id 3.
  EXPECT_TRUE(s.store.InsertRule(Named("sl", kServerSide)).ok());

  // 2 is neither front nor back. The place is checked before any rule is validated, so no id is
  // drawn.
  EXPECT_EQ(CodeAndMessage(s.store.addRules({Named("w")}, 2).error()),
            std::make_pair(status::Code{3}, std::string("addWhere: invalid location: 2")));
  // No id was drawn by any of the refusals after the first.
  EXPECT_EQ(s.store.NextID(), 4);
}

TEST(Store, DisabledSubsystem) {
  std::atomic<bool> flag{false};
  Switch sw(&flag);
  ruleStore store(&sw);
  // Compares both code and text, because a refusal for a bad rule would be code 3 and must not
  // pass for this one.
  auto refused = [&] {
    return CodeAndMessage(store.InsertRule(Named("A")).error()) ==
           std::make_pair(status::Code{7}, std::string("RPCInjectz2 subsystem is disabled"));
  };
  EXPECT_TRUE(refused());
  // Before the hook the switch follows its flag; once detached it does not.
  flag = true;
  // Id 1 shows that the refusal before it drew none.
  EXPECT_EQ(*store.InsertRule(Named("B")), 1);
  flag = false;
  // The flag reads false at this moment, so the switch is fixed at off and setting the flag again
  // has no effect on the store.
  sw.Detach();
  flag = true;
  EXPECT_TRUE(refused());
  // B drew id 1, and the refusal after the detachment left the counter at 2.
  EXPECT_EQ(store.NextID(), 2);
}

// Four writers store 50 batches each of one client and one server rule while a reader keeps taking
// snapshots. That makes 200 rules a side and 400 ids.
TEST(Store, ConcurrentInsertionsAndReads) {
  OnStore s;
  constexpr int kThreads = 4, kPer = 50;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    size_t last = 0;
    while (!done) {
      internal::RuleList l = s.store.deriveRulesList(kClientSide);
      // A snapshot never shrinks, and every rule in it is whole.
      EXPECT_GE(l->size(), last);
      last = l->size();
      // A rule without a picker would mean that it became visible before validation had finished
      // with it.
      for (const auto& r : *l) EXPECT_NE(r->pickAction, nullptr);
    }
  });
  std::vector<std::vector<int64_t>> got(kThreads);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) {
        // Alternating the ends runs both ways of joining a list under contention.
        auto ids = s.store.addRules({Named("x"), Named("y", kServerSide)}, i % 2 ? front : back);
        // Each writer appends to its own element of got, which was sized before the threads
        // started, so no lock is needed.
        if (ids.ok()) got[t].insert(got[t].end(), ids->begin(), ids->end());
      }
    });
  }
  for (auto& w : writers) w.join();
  // Set after the writers are joined, so the reader can run through all the insertions; its own
  // join has to come later or it would wait for ever.
  done = true;
  reader.join();
  std::set<int64_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  // A set drops duplicates, so a size of 400 proves the ids distinct. With 1 as the lowest and 400
  // as the highest they are exactly 1 to 400, without a gap.
  EXPECT_EQ(all.size(), size_t{2 * kThreads * kPer});
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), 2 * kThreads * kPer);
  EXPECT_EQ(s.store.deriveRulesList(kClientSide)->size(), size_t{kThreads * kPer});
  EXPECT_EQ(s.store.Count(kServerSide), kThreads * kPer);
}

// The process's own store: the subsystem flag is off by default, so the
// public InsertRule is refused without drawing an id.
TEST(ProcessStore, OffByDefault) {
  // ASSERT ends the test here if the flag is on, since the insertion below would then succeed and
  // change the process's store.
  ASSERT_FALSE(enable_rpcinjectz2_subsystem->load());
  platform::Result<int64_t> id = InsertRule(Named("A"));
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(CodeAndMessage(id.error()).first, 7);
  // Still 1, because the other tests in this file insert into stores of their own.
  EXPECT_EQ(internal::Store().NextID(), 1);
  EXPECT_EQ(internal::RPCSpace(), rpcstatus::RPCSpace());
}

}  // namespace
}  // namespace zb::rpcinjectz2
