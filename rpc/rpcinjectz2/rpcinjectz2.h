// The process's RPC fault-injection rules.
//
// A rule says which calls it is for (side, target, service, method, remote
// user, peer cell) and holds a weighted list of actions, each of which lets a
// call through or answers it with a fake error, after optional delays. Rules
// come in the text form of the schema message rpcinjectz2.Rule:
//
//   type: SERVER_SIDE
//   rpc_method_regexp: "Foo.*"
//   actions { weight: 3 type: RETURN_RPC_ERROR fake_error_status: 5 }
//   actions { weight: 1 delay_ms: 250 }
//
// ToStruct converts such a message into a Rule record; InsertRule validates
// the record, compiles its expressions (each anchored at both ends, so
// "Foo.*" matches names that begin with "Foo" and nothing else), picks how its
// actions are chosen and stores a copy of it under a process-wide id, ahead
// of the rules already stored for its side.
//
// Switches. Nothing is stored unless --enable_rpcinjectz2_subsystem (or its
// shortcut --enable_rpcinjectz, whose default comes from the environment
// variable ENABLE_RPCINJECTZ) is true when the framework starts; a switch that
// is off then stays off for the life of the process. At that moment one rule
// may also be loaded from --initial_rpcinjectz2_rules (its text) and one from
// the file named by --initial_rpcinjectz2_rules_path.
//
// Interceptors that match calls against the stored rules and apply their
// actions are built on this package; nothing in the framework consults it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "base/flag/flag.h"
#include "net/rpc/contrib/rpcinjectz2/rpcinjectz2.pb.h"
#include "platform/duration.h"
#include "platform/error.h"
#include "platform/result.h"
#include "platform/rwmutex.h"

namespace zb::rpcinjectz2 {

// The side of the call a rule is for.
using RuleType = int32_t;
inline constexpr RuleType kClientSide = 0;
inline constexpr RuleType kServerSide = 1;

struct Action {
  int32_t Weight = 0;   // never negative once stored
  int64_t Matches = 0;  // the action's match count, 0 when stored
  platform::Duration Delay{0};
  platform::Duration MinDelay{0};
  // The error the call is answered with; a nil error lets the call through.
  platform::Error FakeErrorResponse;
};

namespace internal {

// Chooses one of a rule's actions: an index into its Actions.
class picker {
 public:
  virtual ~picker() = default;
  virtual int Pick() = 0;
};

// A read-write lock that a copy does not share: every copy of a rule starts
// with a fresh, unlocked lock of its own.
class FreshRWMutex {
 public:
  FreshRWMutex() = default;
  FreshRWMutex(const FreshRWMutex&) {}
  FreshRWMutex& operator=(const FreshRWMutex&) { return *this; }
  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }
  void lock_shared() { mu_.lock_shared(); }
  void unlock_shared() { mu_.unlock_shared(); }

 private:
  platform::RWMutex mu_;
};

}  // namespace internal

// One rule as the manager holds it.
struct Rule {
  // For the rule's users (match counts); the manager never takes it.
  mutable internal::FreshRWMutex mu;
  bool Enabled = false;  // true once stored
  RuleType Type = kClientSide;
  int64_t ID = 0;  // the process-wide id given at insertion
  std::string Description;
  // The expressions as the rule states them (RE2 syntax).
  std::string RPCTargetRegexp;
  std::string RPCServiceRegexp;
  std::string RPCMethodRegexp;
  std::string RemoteUserRegexp;  // server-side rules only
  std::string PeerCellRegexp;    // server-side rules only
  bool RAVIXMaskSet = false;     // client-side rules only
  std::vector<uint64_t> RPCGlobalIds;
  // The compiled forms, anchored at both ends ("^(" + expression + ")$"), set
  // by validation. An empty expression matches only the empty text.
  std::shared_ptr<const RE2> targetRE;
  std::shared_ptr<const RE2> serviceRE;
  std::shared_ptr<const RE2> methodRE;
  std::shared_ptr<const RE2> remoteUserRE;
  std::shared_ptr<const RE2> peerCellRE;
  int64_t Matches = 0;     // the rule's match count, 0 when stored
  int64_t MaxMatches = 0;  // limit on the rule's matches, never negative
  std::string QOS;
  bool Stateful = false;
  // Absent when the rule gives none.
  std::optional<std::chrono::system_clock::time_point> StartTime;
  std::optional<std::chrono::system_clock::time_point> EndTime;
  // An action's index in this list is what pickAction returns.
  std::vector<Action> Actions;
  // Set by validation; shared by the copies of a stored rule.
  std::shared_ptr<internal::picker> pickAction;
  // Request field matchers are not supported: a stored rule never has one.
  std::vector<::rpcinjectz2::RequestFieldMatcher> requestFieldMatch;
  std::string PeerRealmACL;  // empty in every stored rule
};

// Converts one rule message (null: "ToStruct: no rule specified"). Fails on
// an action type other than the four it knows and on a rule type other than
// client or server side; errors are plain text errors.
platform::Result<Rule> ToStruct(const ::rpcinjectz2::Rule* m);

// Validates `r` and stores a copy at the front of its side's list, giving it
// the next process-wide id. Failures are canonical statuses:
// PERMISSION_DENIED while the subsystem is off, INVALID_ARGUMENT otherwise;
// nothing is stored then.
platform::Result<int64_t> InsertRule(const Rule& r);

// The switches' flags.
extern std::atomic<bool>* enable_rpcinjectz;
extern std::atomic<bool>* enable_rpcinjectz2_subsystem;
extern std::atomic<bool>* enable_rpcinjectz2_fake_responses;
extern flag::Locked<std::string>* initial_rpcinjectz2_rules;
extern flag::Locked<std::string>* initial_rpcinjectz2_rules_path;

void Init();

}  // namespace zb::rpcinjectz2
