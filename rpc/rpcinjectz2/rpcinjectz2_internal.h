// The rule manager's own pieces: the store, validation, the pickers, loading
// a rule from text and the start-up hook.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/status/status.h"
#include "platform/result.h"
#include "platform/rwmutex.h"
#include "rpc/rpcinjectz2/rpcinjectz2.h"
#include "rpc/rpcinjectz2/switch.h"

namespace zb::rpcinjectz2::internal {

// Where a batch joins its side's list. The schema's Position numbers the
// places the other way round.
using addWhere = int32_t;
inline constexpr addWhere front = 0;
inline constexpr addWhere back = 1;

// A stored list: an immutable snapshot, replaced whole on every insertion, so
// one taken under the store's read lock stays valid without it.
using RuleList = std::shared_ptr<const std::vector<std::shared_ptr<Rule>>>;

class singlePicker final : public picker {
 public:
  int Pick() override { return 0; }
};

// 0, 1, ..., limit - 1, 0, ... with one atomic add per pick.
class roundRobinPicker final : public picker {
 public:
  explicit roundRobinPicker(int limit) : limit_(static_cast<uint64_t>(limit)) {}
  int Pick() override;

 private:
  // The last index handed out, starting "before 0". Unsigned, so that the
  // count wrapping after 2^64 picks still yields an index in range.
  std::atomic<uint64_t> last_{~uint64_t{0}};
  const uint64_t limit_;
};

// Index i with probability weight[i] / total; weight 0 is never chosen.
class weightedPicker final : public picker {
 public:
  explicit weightedPicker(std::vector<int64_t> thresholds);
  int Pick() override;
  // The index for a draw r in [0, total).
  int PickFor(int64_t r) const;
  const std::vector<int64_t>& thresholds() const { return thresholds_; }
  int64_t total() const { return total_; }

 private:
  std::vector<int64_t> thresholds_;  // running sums of the weights
  int64_t total_;
};

// A uniform draw in [0, n) from the process-wide generator (n > 0); safe
// from any thread.
int64_t UniformInt64(int64_t n);

// The validated, compiled copy of `r` that would be stored: Enabled, counts
// zeroed, a picker of its own.
platform::Result<Rule> copyAndValidate(const Rule& r);

class ruleStore {
 public:
  // Insertion is refused while `enabled` reads false.
  explicit ruleStore(const Switch* enabled);
  ruleStore(const ruleStore&) = delete;
  ruleStore& operator=(const ruleStore&) = delete;

  // Validates every record of the batch and stores the copies at `where` of
  // their sides' lists; the ids come back in batch order. A refused batch
  // stores nothing (ids drawn for its earlier records stay used).
  platform::Result<std::vector<int64_t>> addRules(const std::vector<Rule>& rules, addWhere where);
  platform::Result<int64_t> InsertRule(const Rule& r);
  // The stored list of side 0 (client) or 1 (server) at this moment.
  RuleList deriveRulesList(RuleType side) const;

  // The id the next stored rule would get.
  int64_t NextID() const { return nextID_.load(); }
  // How many rules insertions added to a side.
  int64_t Count(RuleType side) const;

 private:
  const Switch* const enabled_;
  // Serialises insertions from the statefulness check to the list update,
  // so two of them cannot together mix stateful and stateless rules.
  std::mutex insertMu_;
  std::atomic<int64_t> nextID_{1};
  mutable platform::RWMutex mu_;  // guards lists_ and counts_
  RuleList lists_[2];
  int64_t counts_[2] = {0, 0};
};

// The process's store, bound to subsystemEnabled.
ruleStore& Store();

// The switches users read (see Switch): they follow their flags until the
// start-up hook fixes those that are off.
extern Switch* subsystemEnabled;
extern Switch* fakeResponsesEnabled;

// The "RPC" status space, looked up once at start-up.
const status::SpacePtr& RPCSpace();

// Parses the text form of one rule, strictly; "Invalid proto: <message>".
platform::Result<::rpcinjectz2::Rule> readRule(std::string_view text);
// Parses, converts and inserts one rule; failures are logged.
void readAndInsertRule(std::string_view text);

// The start-up hook, run after the framework flags are parsed.
void initRuleManager();

}  // namespace zb::rpcinjectz2::internal
