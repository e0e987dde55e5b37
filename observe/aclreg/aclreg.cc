/*
 * Keeps the process-wide hooks in atomic pointer slots, each starting at a built-in default.
 * Setters store with release and getters load with acquire, so a thread that sees a new hook also
 * sees it fully built. The label and outbound hooks stay owned by their callers, while page
 * functions are moved in and kept here. Init prepares the template the default page renders, so it
 * must run before that page is served.
 */
#include "observe/aclreg/aclreg.h"

#include <any>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "base/log/log.h"
#include "observe/aclreg/aclreg_internal.h"
#include "observe/lazysafehtml/lazysafehtml.h"
#include "platform/init.h"

namespace zb::aclreg {
namespace {

// Allocated once and never freed, so the default stays usable while other statics are destroyed at
// exit.
internal::nullLabelACL& DefaultLabelACL() {
  static auto* acl = new internal::nullLabelACL();
  return *acl;
}

internal::nullOutboundACL& DefaultOutboundACL() {
  static auto* acl = new internal::nullOutboundACL();
  return *acl;
}

// As a local static, the slot is ready on first use, even from another file's static initialiser.
std::atomic<LabelACLInterface*>& LabelSlot() {
  static std::atomic<LabelACLInterface*> slot{&DefaultLabelACL()};
  return slot;
}

std::atomic<OutboundACLInterface*>& OutboundSlot() {
  static std::atomic<OutboundACLInterface*> slot{&DefaultOutboundACL()};
  return slot;
}

// The page function is a std::function, which cannot be swapped atomically;
// it is held behind a pointer that is, and a replaced one is kept alive
// because a request may still be running it.
lazysafehtml::StartupTemplate rateACLPage;

// The name "rateaclz" must match the one defaultRateACLPage passes to Render.
void DefineRateACLPage(platform::HtmlTemplate& t) {
  t.DefineAny("rateaclz", [](platform::HtmlWriter& w, const std::any&) {
    w.Raw(
        "<html><head><title>/rateaclz</title></head><body>\n"
        "RateACLs are not enabled; RateACL checks failing open.<br>\n"
        "To enable, import the rateacl package:<br>\n"
        "<pre>security/util/rate_acl/rateacl</pre>\n"
        "</body></html>\n");
    return w.error();
  });
}

std::atomic<const PageFunc*>& PageSlot() {
  // The default lives on the heap so that SetRateACLPage can later take ownership of it.
  static std::atomic<const PageFunc*> slot{new PageFunc(internal::defaultRateACLPage)};
  return slot;
}

}  // namespace

namespace internal {

// The flag belongs to the object, so both check methods share a single warning.
void nullLabelACL::WarnOnce() {
  std::call_once(once_, [] {
    log::Warningf(
        "warning: program does not import security/util/label_acl/labelacl; LabelACL checks "
        "failing open");
  });
}

platform::Error nullLabelACL::CheckAccess(const std::string&, const std::string&) {
  WarnOnce();
  return platform::Error();
}

platform::Error nullLabelACL::CheckAccessHTTP(const platform::HttpRequest&, const std::string&) {
  WarnOnce();
  return platform::Error();
}

void defaultRateACLPage(platform::HttpResponseWriter& w, const platform::HttpRequest&) {
  (void)rateACLPage->Render(w, "rateaclz", std::any());
}

}  // namespace internal

// An absent scope gives nullopt, which keeps it distinct from one whose instance is an empty
// string.
std::optional<std::string> DependencyScopes::Instance(const std::string& id) const {
  auto it = m_.find(id);
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

LabelACLInterface& LabelACL() { return *LabelSlot().load(std::memory_order_acquire); }
OutboundACLInterface& OutboundACL() { return *OutboundSlot().load(std::memory_order_acquire); }

void SetLabelACL(LabelACLInterface* acl) {
  LabelSlot().store(acl != nullptr ? acl : &DefaultLabelACL(), std::memory_order_release);
}

void SetOutboundACL(OutboundACLInterface* acl) {
  OutboundSlot().store(acl != nullptr ? acl : &DefaultOutboundACL(), std::memory_order_release);
}

void SetRateACLPage(PageFunc page) {
  // Replaced before storing, because calling an empty std::function throws.
  if (!page) page = internal::defaultRateACLPage;
  // Every function ever installed stays reachable here: a request may still
  // be running the one being replaced.
  static auto* mu = new std::mutex();
  static auto* installed = new std::vector<std::unique_ptr<PageFunc>>();
  std::lock_guard<std::mutex> l(*mu);
  // The first call adopts the default function that the slot still points at. The const_cast is
  // valid because that object was created non-const.
  if (installed->empty()) installed->emplace_back(const_cast<PageFunc*>(PageSlot().load()));
  // Holding each function through its own pointer keeps its address fixed when the vector grows,
  // so the slot never dangles.
  installed->push_back(std::make_unique<PageFunc>(std::move(page)));
  PageSlot().store(installed->back().get(), std::memory_order_release);
}

// The pointer is loaded once, so a request runs a single function even if the slot changes
// meanwhile.
void RateACLZ(platform::HttpResponseWriter& w, const platform::HttpRequest& r) {
  (*PageSlot().load(std::memory_order_acquire))(w, r);
}

void Init() {
  ZB_INIT_ONCE({
    zb::log::Init();
    zb::rpcpolicycompliance::Init();
    zb::lazysafehtml::Init();
    rateACLPage.Prepare(DefineRateACLPage);
    // Made now so that no first check pays for it.
    LabelSlot();
    OutboundSlot();
    PageSlot();
  });
}

}  // namespace zb::aclreg
