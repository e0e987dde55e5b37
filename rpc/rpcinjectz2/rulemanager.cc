// Validation, storage and the action pickers.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>

#include <re2/re2.h>

#include "base/status/status.h"
#include "platform/fmt.h"
#include "platform/random.h"
#include "rpc/rpcinjectz2/rpcinjectz2.h"
#include "rpc/rpcinjectz2/rpcinjectz2_internal.h"

namespace zb::rpcinjectz2 {

namespace internal {

namespace {

constexpr status::Code kInvalidArgument = 3;
constexpr status::Code kPermissionDenied = 7;

// Formats the text first and wraps it as a status of code 3, which is what callers test for.
template <class... Args>
platform::Error Invalid(std::string_view format, const Args&... args) {
  return status::Error(kInvalidArgument, platform::Sprintf(format, args...));
}

// The process-wide generator of the weighted pickers. Created on first use
// and never destroyed, so picks from detached threads stay valid at exit.
struct Generator {
  // Guards gen: each draw changes the engine's state, so concurrent picks must take turns.
  std::mutex mu;
  std::mt19937_64 gen;
};

Generator& TheGenerator() {
  // The language runs this initialiser once even when several threads arrive together, so the
  // engine is seeded before any of them can draw.
  static Generator* const g = [] {
    uint64_t seed = 0;
    // The clock is enough when the kernel's source is unavailable: the
    // draws only spread calls over actions.
    if (platform::CryptoRandom(&seed, sizeof seed)) {
      seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    }
    auto* g = new Generator;
    g->gen.seed(seed);
    return g;
  }();
  return *g;
}

RE2::Options CompileOptions() {
  RE2::Options o;
  // Compile errors are reported to the caller, never to standard error.
  o.set_log_errors(false);
  return o;
}

// Compiles `expr`; on failure the error names the field and quotes the
// expression as the rule states it, with the compiler's own text.
platform::Result<std::shared_ptr<const RE2>> Compile(std::string_view field,
                                                     const std::string& stated,
                                                     const std::string& expr) {
  // RE2 does not throw on a bad pattern; it builds an object whose ok() is false, so that has to
  // be tested before the object is handed out.
  auto re = std::make_shared<const RE2>(expr, CompileOptions());
  if (!re->ok()) {
    return Invalid("rule.%s: invalid regular expression %q: %s", field, stated, re->error());
  }
  return std::shared_ptr<const RE2>(std::move(re));
}

bool AcceptedSpace(const std::string& name) {
  return name.empty() || name == "generic" || name == "RPC" || name == "APP" || name == "ZERO_APP";
}

}  // namespace

int roundRobinPicker::Pick() {
  // fetch_add returns the old value: the first pick gets 2^64 - 1, adds 1 and wraps to 0. Relaxed
  // order is enough because no other data is published through the counter.
  const uint64_t n = last_.fetch_add(1, std::memory_order_relaxed) + 1;
  return static_cast<int>(n % limit_);
}

// Members are initialised in declaration order, so thresholds_ is already filled when total_ reads
// its last sum. The parameter has been moved from by then.
weightedPicker::weightedPicker(std::vector<int64_t> thresholds)
    : thresholds_(std::move(thresholds)), total_(thresholds_.empty() ? 0 : thresholds_.back()) {}

int weightedPicker::PickFor(int64_t r) const {
  // The first running sum above r; equal sums (weight 0) are skipped.
  auto it = std::upper_bound(thresholds_.begin(), thresholds_.end(), r);
  // Weights 2, 0, 3 give sums 2, 2, 5: r = 1 stops at index 0, r = 2 passes both 2s and stops at
  // index 2. A draw of 5 or more would give an index past the list.
  return static_cast<int>(it - thresholds_.begin());
}

// The draw needs a total above 0. copyAndValidate sees to that: it refuses negative weights and
// builds this picker only when some weight is not 0.
int weightedPicker::Pick() { return PickFor(UniformInt64(total_)); }

int64_t UniformInt64(int64_t n) {
  Generator& g = TheGenerator();
  // Both bounds are inclusive, hence n - 1. The distribution is local to the call, so just the
  // shared engine needs the lock.
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  std::lock_guard<std::mutex> l(g.mu);
  return dist(g.gen);
}

// Works on a private copy and returns at the first failure, so the order of the checks decides
// which message a rule with several faults gets.
platform::Result<Rule> copyAndValidate(const Rule& in) {
  Rule r = in;  // a fresh lock and a list of actions of its own
  r.Enabled = true;
  if (r.Type != kClientSide && r.Type != kServerSide) {
    return Invalid("rule.Type: invalid type: %v", r.Type);
  }
  if (!r.requestFieldMatch.empty()) {
    return Invalid("rule.RequestFieldMatcher: is not currently supported");
  }
  if (!r.PeerRealmACL.empty()) {
    return Invalid(
        "rule.PeerRealmACL: is not currently supported: peer-realm ACLs are not supported by "
        "this implementation");
  }
  // Ties a field's name, its stated text and the slot for its compiled form together for the two
  // passes below. The pointers lead into the local r and must not outlive this call.
  struct Expr {
    const char* field;
    const std::string* stated;
    std::shared_ptr<const RE2>* compiled;
  };
  const Expr target{"RPCTargetRegexp", &r.RPCTargetRegexp, &r.targetRE};
  const Expr service{"RPCServiceRegexp", &r.RPCServiceRegexp, &r.serviceRE};
  const Expr method{"RPCMethodRegexp", &r.RPCMethodRegexp, &r.methodRE};
  const Expr remoteUser{"RemoteUserRegexp", &r.RemoteUserRegexp, &r.remoteUserRE};
  const Expr peerCell{"PeerCellRegexp", &r.PeerCellRegexp, &r.peerCellRE};
  // Compiles the text bare and drops the result. This keeps the anchors out of the error text and
  // refuses "a)(b", which would compile once wrapped as "^(a)(b)$".
  auto check = [](const Expr& e) -> platform::Error {
    auto re = Compile(e.field, *e.stated, *e.stated);
    return re.ok() ? platform::Error() : re.error();
  };
  for (const Expr* e : {&target, &service, &method}) {
    if (platform::Error err = check(*e)) return err;
  }
  // Tested before the expression is compiled, so a client-side rule gets the side error even when
  // the expression is malformed too.
  if (r.Type == kClientSide && !r.RemoteUserRegexp.empty()) {
    return Invalid("rule.RemoteUserRegexp: only permitted with server-side rules; got type %v",
                   r.Type);
  }
  if (platform::Error err = check(remoteUser)) return err;
  if (r.Type == kClientSide && !r.PeerCellRegexp.empty()) {
    return Invalid("rule.PeerCellRegexp: only permitted with server-side rules; got type %v",
                   r.Type);
  }
  if (r.Type == kServerSide && r.RAVIXMaskSet) {
    return Invalid("rule.RAVIXMaskSet: only permitted with client-side rules; got type %v", r.Type);
  }
  if (platform::Error err = check(peerCell)) return err;
  for (const Expr* e : {&target, &service, &method, &remoteUser, &peerCell}) {
    // The parentheses hold an alternation inside the anchors: "^alice|bob$" would also find a
    // match in "alicex", "^(alice|bob)$" does not.
    auto re = Compile(e->field, *e->stated, "^(" + *e->stated + ")$");
    // Text that compiles bare can still fail once wrapped: after an open \Q the closing
    // parenthesis counts as a literal.
    if (!re.ok()) return re.error();
    *e->compiled = std::move(*re);
  }

  r.Matches = 0;
  for (Action& a : r.Actions) a.Matches = 0;
  if (r.MaxMatches < 0) {
    return Invalid("rule.MaxMatches: must not be negative, got %d", r.MaxMatches);
  }
  for (size_t i = 0; i < r.Actions.size(); ++i) {
    const Action& a = r.Actions[i];
    if (a.Weight < 0) {
      return Invalid("rule.Actions[%d].Weight: must not be negative, got %d", i, a.Weight);
    }
    // count() is in nanoseconds, so a delay of -5 ms is reported as -5000000.
    if (a.Delay.count() < 0) {
      return Invalid("rule.Actions[%d].Delay: must not be negative, got %d", i, a.Delay.count());
    }
    if (a.MinDelay.count() < 0) {
      return Invalid("rule.Actions[%d].MinDelay: must not be negative, got %d", i,
                     a.MinDelay.count());
    }
    if (a.FakeErrorResponse) {
      // A status inside a wrapped error is found as well; a plain text error carries none and is
      // refused.
      auto [s, ok] = status::FromError(a.FakeErrorResponse);
      if (!ok || s == nullptr) {
        return Invalid(
            "rule.Actions[%d].FakeErrorResponse: Unable to convert fake error status to error: %v",
            i, a.FakeErrorResponse.message());
      }
      const std::string space = status::SpaceName(s.get());
      if (!AcceptedSpace(space)) {
        return Invalid("rule.Actions[%d].FakeErrorResponse: Unrecognized space: %v", i, space);
      }
    }
  }
  // Whatever uses a rule indexes its actions with the picker's answer, and
  // there is no index to give for an empty list.
  if (r.Actions.empty()) return Invalid("rule.Actions: must have at least one action");

  // Tested first, so a lone action of weight 0 gets this picker and not the round-robin one.
  if (r.Actions.size() < 2) {
    r.pickAction = std::make_shared<singlePicker>();
  } else if (std::all_of(r.Actions.begin(), r.Actions.end(),
                         [](const Action& a) { return a.Weight == 0; })) {
    // With every weight 0 the sums would all be 0 and a weighted draw would have an empty range.
    r.pickAction = std::make_shared<roundRobinPicker>(static_cast<int>(r.Actions.size()));
  } else {
    std::vector<int64_t> thresholds;
    thresholds.reserve(r.Actions.size());
    // 64 bits wide because two int32_t weights near their maximum already overflow 32 bits.
    int64_t sum = 0;
    for (const Action& a : r.Actions) thresholds.push_back(sum += a.Weight);
    r.pickAction = std::make_shared<weightedPicker>(std::move(thresholds));
  }
  return r;
}

ruleStore::ruleStore(const Switch* enabled) : enabled_(enabled) {
  // Empty vectors, not null pointers: addRules and its readers dereference the lists without a
  // test.
  for (RuleList& l : lists_) l = std::make_shared<const std::vector<std::shared_ptr<Rule>>>();
}

// Checks the batch, builds the validated copies aside and publishes them last, so a failure on the
// way returns with both lists untouched.
platform::Result<std::vector<int64_t>> ruleStore::addRules(const std::vector<Rule>& rules,
                                                           addWhere where) {
  if (enabled_ == nullptr || !enabled_->load()) {
    return status::Error(kPermissionDenied, "RPCInjectz2 subsystem is disabled");
  }
  if (where != front && where != back) return Invalid("addWhere: invalid location: %v", where);
  const bool stateful = !rules.empty() && rules.front().Stateful;
  for (const Rule& r : rules) {
    if (r.Stateful != stateful) {
      return Invalid("addRules: Stateful and Stateless RPCInjectz rules cannot be mixed");
    }
  }

  // Taken before mu_ and held to the end. Expressions are compiled under this lock alone, so
  // readers are not held up by a slow batch.
  std::lock_guard<std::mutex> serial(insertMu_);
  RuleList stored[2];
  {
    std::shared_lock<platform::RWMutex> l(mu_);
    stored[0] = lists_[0];
    stored[1] = lists_[1];
  }
  if (!rules.empty()) {
    for (const RuleList& list : stored) {
      // The front rule speaks for its whole list, since a list holds one kind. Both sides are
      // tested, so a stateful rule on one side bars stateless ones on the other.
      if (!list->empty() && list->front()->Stateful != stateful) {
        return Invalid("addRules: Stateful and Stateless RPCInjectz rules cannot be mixed");
      }
    }
  }

  std::vector<std::shared_ptr<Rule>> added[2];
  std::vector<int64_t> ids;
  ids.reserve(rules.size());
  for (const Rule& in : rules) {
    platform::Result<Rule> r = copyAndValidate(in);
    if (!r.ok()) return r.error();
    // Drawn after validation, so the refused rule itself takes no id.
    r->ID = nextID_.fetch_add(1);
    ids.push_back(r->ID);
    added[r->Type].push_back(std::make_shared<Rule>(std::move(*r)));
  }

  std::lock_guard<platform::RWMutex> l(mu_);
  for (int side = 0; side < 2; ++side) {
    if (added[side].empty()) continue;
    // A new vector replaces the old one, so snapshots taken earlier stay as they were. The rules
    // themselves are shared by pointer.
    auto next = std::make_shared<std::vector<std::shared_ptr<Rule>>>();
    next->reserve(added[side].size() + lists_[side]->size());
    const std::vector<std::shared_ptr<Rule>>& first = where == front ? added[side] : *lists_[side];
    const std::vector<std::shared_ptr<Rule>>& second = where == front ? *lists_[side] : added[side];
    next->insert(next->end(), first.begin(), first.end());
    next->insert(next->end(), second.begin(), second.end());
    // first or second may refer to the old list, which this assignment can free; neither may be
    // used after it.
    lists_[side] = std::move(next);
    counts_[side] += static_cast<int64_t>(added[side].size());
  }
  return ids;
}

platform::Result<int64_t> ruleStore::InsertRule(const Rule& r) {
  platform::Result<std::vector<int64_t>> ids = addRules({r}, front);
  if (!ids.ok()) return ids.error();
  return ids->front();
}

RuleList ruleStore::deriveRulesList(RuleType side) const {
  // Guards the array index; an unknown side yields an empty list, not a null one.
  if (side != kClientSide && side != kServerSide) {
    return std::make_shared<const std::vector<std::shared_ptr<Rule>>>();
  }
  std::shared_lock<platform::RWMutex> l(mu_);
  return lists_[side];
}

int64_t ruleStore::Count(RuleType side) const {
  if (side != kClientSide && side != kServerSide) return 0;
  std::shared_lock<platform::RWMutex> l(mu_);
  return counts_[side];
}

ruleStore& Store() {
  // The pointer subsystemEnabled is read once, at the first call, so it has to be set by then.
  static ruleStore* const s = new ruleStore(subsystemEnabled);
  return *s;
}

}  // namespace internal

platform::Result<int64_t> InsertRule(const Rule& r) { return internal::Store().InsertRule(r); }

}  // namespace zb::rpcinjectz2
