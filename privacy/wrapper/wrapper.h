// The holder of a request's privacy context, found in request contexts under
// WrapperKey(), and the two switches of privacy-context propagation.
//
//   auto w = std::make_shared<wrapper::PrivacyContextWrapper>();
//   ctx = platform::WithValue(ctx, &wrapper::WrapperKey(), w);
//   ...
//   wrapper::PrivacyContextPtr pc = w->Get();   // safe on a null wrapper too
//
// The parts of a privacy context (its ddt and prequest messages) are
// immutable once made and shared by reference between the wrapper and every
// privacy context it hands out. A merge builds a new DDT part and swaps it
// in, so a context handed out earlier keeps the part it had and may be read
// later without any lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "base/contextkey/contextkey.h"
#include "privacy/context/proto/privacy_context.pb.h"

namespace zb::wrapper {

using PrivacyContext = ::privacy::context::PrivacyContext;
using DDTContext = ::privacy::data_governance::attributes::DDTContext;
using PRequestContext = ::ptoken::PRequestContext;
// A privacy context as it is handed out: never changed after it is made.
using PrivacyContextPtr = std::shared_ptr<const PrivacyContext>;

class PrivacyContextWrapper {
 public:
  PrivacyContextWrapper() = default;
  PrivacyContextWrapper(const PrivacyContextWrapper&) = delete;
  PrivacyContextWrapper& operator=(const PrivacyContextWrapper&) = delete;

  // A new privacy context holding the wrapped ddt and prequest parts (each
  // only when set); null when `w` is null or holds nothing. A wrapped context
  // with neither part gives an empty context, not null.
  static PrivacyContextPtr Get(const PrivacyContextWrapper* w);
  // The same with the ddt part only: the prequest part never leaves here.
  static PrivacyContextPtr GetForResponse(const PrivacyContextWrapper* w);
  // Merges `ddt` into the wrapped DDT part; a wrapper without one (holding
  // nothing, or only a prequest part) merges into a new empty DDT part.
  // Does nothing when `w` is null, and
  // changes nothing when `ddt` is null (an absent DDT context).
  static void MergeDDT(PrivacyContextWrapper* w, const DDTContext* ddt);
  // Wraps `pc`'s parts (shared, not copied); a null `pc` leaves the wrapper
  // holding nothing. Does nothing when `w` is null.
  static void Put(PrivacyContextWrapper* w, PrivacyContextPtr pc);

  PrivacyContextPtr Get() const { return Get(this); }
  PrivacyContextPtr GetForResponse() const { return GetForResponse(this); }
  void MergeDDT(const DDTContext* ddt) { MergeDDT(this, ddt); }
  void Put(PrivacyContextPtr pc) { Put(this, std::move(pc)); }

 private:
  struct Parts {
    std::shared_ptr<const DDTContext> ddt;
    std::shared_ptr<const PRequestContext> prequest;
  };
  static PrivacyContextPtr Share(const Parts& parts, bool with_prequest);

  mutable std::mutex mu_;
  bool has_pc_ = false;  // guarded by mu_
  Parts pc_;             // guarded by mu_
};

using WrapperKeyType = contextkey::Key<std::shared_ptr<PrivacyContextWrapper>>;
// The key under which a request context holds its wrapper. A value of any
// other type under it counts as no wrapper; a stored null is a wrapper that
// holds nothing.
const WrapperKeyType& WrapperKey();

// ddt_rpc_propagation and ddt_trace, read on every call. Both false until
// Init has run.
bool PropagationEnabled();
bool TraceEnabled();

void Init();

}  // namespace zb::wrapper
