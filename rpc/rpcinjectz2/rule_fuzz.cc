// A rule's text form through parsing, conversion, validation and storage.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/status/status.h"
#include "rpc/rpcinjectz2/rpcinjectz2.h"
#include "rpc/rpcinjectz2/rpcinjectz2_internal.h"

namespace {

namespace ri = zb::rpcinjectz2;

// The store accumulates across inputs, as the process's would.
ri::internal::ruleStore& FuzzStore() {
  static auto* on = new std::atomic<bool>(true);
  static auto* sw = new ri::Switch(on);
  static auto* store = new ri::internal::ruleStore(sw);
  return *store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = ri::internal::readRule(text);
  if (!m.ok()) {
    if (m.error().message().rfind("Invalid proto: ", 0) != 0) std::abort();
    return 0;
  }
  auto r = ri::ToStruct(&*m);
  if (!r.ok()) return 0;
  if (r->Actions.size() != static_cast<size_t>(m->actions_size())) std::abort();

  auto v = ri::internal::copyAndValidate(*r);
  if (!v.ok()) {
    // Refusals are INVALID_ARGUMENT statuses.
    auto [s, ok] = zb::status::FromError(v.error());
    if (!ok || s == nullptr || zb::status::CanonicalCode(s.get()) != 3) std::abort();
    return 0;
  }
  if (v->Actions.empty() || v->pickAction == nullptr || !v->Enabled) std::abort();
  for (const auto* re :
       {&v->targetRE, &v->serviceRE, &v->methodRE, &v->remoteUserRE, &v->peerCellRE}) {
    if (*re == nullptr || !(*re)->ok()) std::abort();
  }
  for (int i = 0; i < 8; ++i) {
    const int p = v->pickAction->Pick();
    if (p < 0 || static_cast<size_t>(p) >= v->Actions.size()) std::abort();
    // An action of weight 0 is chosen only when every weight is 0.
    if (v->Actions.size() > 1 && v->Actions[p].Weight == 0) {
      for (const ri::Action& a : v->Actions) {
        if (a.Weight != 0) std::abort();
      }
    }
  }

  // Storing: the id is the one the counter stood at, and the rule is then
  // at the front of its side's list.
  ri::internal::ruleStore& store = FuzzStore();
  // Every insertion copies its side's list: keep long runs fast.
  if (store.Count(ri::kClientSide) + store.Count(ri::kServerSide) >= 1000) return 0;
  const int64_t next = store.NextID();
  auto id = store.InsertRule(*r);
  if (id.ok()) {
    if (*id != next) std::abort();
    auto list = store.deriveRulesList(r->Type);
    if (list->empty() || list->front()->ID != *id) std::abort();
  } else if (store.NextID() != next) {
    std::abort();  // only a statefulness refusal can stop a valid rule here
  }
  return 0;
}
