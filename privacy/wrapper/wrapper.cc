#include "privacy/wrapper/wrapper.h"

#include "base/flag/flag.h"
#include "platform/init.h"
#include "privacy/ddtmerge/ddtmerge.h"

namespace zb::wrapper {

namespace {

std::atomic<std::atomic<bool>*> propagation_flag{nullptr};
std::atomic<std::atomic<bool>*> trace_flag{nullptr};

bool Read(const std::atomic<std::atomic<bool>*>& f) {
  const std::atomic<bool>* p = f.load(std::memory_order_acquire);
  return p != nullptr && p->load(std::memory_order_relaxed);
}

}  // namespace

PrivacyContextPtr PrivacyContextWrapper::Share(const Parts& parts, bool with_prequest) {
  // The new context borrows the parts instead of copying them: the deleter
  // gives them back before the context is destroyed and keeps them alive
  // until then. The context is handed out as const, so nobody can change a
  // borrowed part through it.
  std::shared_ptr<const DDTContext> ddt = parts.ddt;
  std::shared_ptr<const PRequestContext> prequest = with_prequest ? parts.prequest : nullptr;
  auto* pc = new PrivacyContext();
  if (ddt) pc->unsafe_arena_set_allocated_ddt(const_cast<DDTContext*>(ddt.get()));
  if (prequest)
    pc->unsafe_arena_set_allocated_prequest(const_cast<PRequestContext*>(prequest.get()));
  return PrivacyContextPtr(
      pc, [ddt = std::move(ddt), prequest = std::move(prequest)](const PrivacyContext* p) {
        auto* m = const_cast<PrivacyContext*>(p);
        if (ddt) (void)m->unsafe_arena_release_ddt();
        if (prequest) (void)m->unsafe_arena_release_prequest();
        delete m;
      });
}

PrivacyContextPtr PrivacyContextWrapper::Get(const PrivacyContextWrapper* w) {
  if (w == nullptr) return nullptr;
  Parts parts;
  {
    std::lock_guard<std::mutex> l(w->mu_);
    if (!w->has_pc_) return nullptr;
    parts = w->pc_;
  }
  return Share(parts, true);
}

PrivacyContextPtr PrivacyContextWrapper::GetForResponse(const PrivacyContextWrapper* w) {
  if (w == nullptr) return nullptr;
  Parts parts;
  {
    std::lock_guard<std::mutex> l(w->mu_);
    if (!w->has_pc_) return nullptr;
    parts.ddt = w->pc_.ddt;
  }
  return Share(parts, false);
}

void PrivacyContextWrapper::MergeDDT(PrivacyContextWrapper* w, const DDTContext* ddt) {
  // An absent DDT context carries no labels; merging it must not wipe the
  // wrapped ones.
  if (w == nullptr || ddt == nullptr) return;
  std::lock_guard<std::mutex> l(w->mu_);
  w->has_pc_ = true;
  // A wrapper without a DDT part merges into an empty one, so the received
  // part goes through the precedence rules like every later one instead of
  // being stored as it came (an unknown level would otherwise stay).
  const DDTContext* existing = w->pc_.ddt ? w->pc_.ddt.get() : &DDTContext::default_instance();
  w->pc_.ddt = std::make_shared<const DDTContext>(ddtmerge::MergeDDTContext(ddt, existing));
}

void PrivacyContextWrapper::Put(PrivacyContextWrapper* w, PrivacyContextPtr pc) {
  if (w == nullptr) return;
  Parts parts;
  if (pc) {
    // Aliasing pointers: each part keeps the whole given context alive.
    if (pc->has_ddt()) parts.ddt = std::shared_ptr<const DDTContext>(pc, &pc->ddt());
    if (pc->has_prequest())
      parts.prequest = std::shared_ptr<const PRequestContext>(pc, &pc->prequest());
  }
  std::lock_guard<std::mutex> l(w->mu_);
  w->has_pc_ = pc != nullptr;
  w->pc_ = std::move(parts);
}

const WrapperKeyType& WrapperKey() {
  static const WrapperKeyType* key = new WrapperKeyType("wrapper.wrapperKey");
  return *key;
}

bool PropagationEnabled() { return Read(propagation_flag); }
bool TraceEnabled() { return Read(trace_flag); }

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    flag::Init();
    contextkey::Init();
    ddtmerge::Init();
    (void)WrapperKey();
    propagation_flag.store(
        flag::Bool("ddt_rpc_propagation", false, "If true, PrivacyContext is enabled for RPC"),
        std::memory_order_release);
    trace_flag.store(
        flag::Bool("ddt_trace", false,
                   "If true, PrivacyContext changes will be added to traces (requestz, orvel)"),
        std::memory_order_release);
  });
}

}  // namespace zb::wrapper
