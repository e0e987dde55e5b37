#include "privacy/logger/logger.h"

#include <memory>
#include <string>

#include "platform/init.h"
#include "tracing/trace/trace.h"
#include "tracing/tracekey/tracekey.h"

namespace zb::logger {

using ::privacy::context::PrivacyContextTraceInfo;

void Log(const platform::ContextPtr& ctx, std::string_view label, wrapper::PrivacyContextPtr pc) {
  if (!pc || !wrapper::PropagationEnabled() || !wrapper::TraceEnabled() || !ctx) return;
  const std::shared_ptr<trace::Span>* span = platform::ValueOf(ctx, &tracekey::TraceContextKey());
  if (span == nullptr || !*span) return;
  // The filler runs when the span builds its record, possibly after the
  // caller is gone: it owns what it needs. The context's parts never change,
  // so the record shows them as they are now.
  (*span)->Log(0, "", [pc = std::move(pc), label = std::string(label)](trace::MessageSet* ms) {
    PrivacyContextTraceInfo* info =
        ms->MutableExtension(PrivacyContextTraceInfo::message_set_extension);
    info->set_label(label);
    *info->mutable_privacy_context() = *pc;
  });
}

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    wrapper::Init();
    tracekey::Init();
    trace::Init();
  });
}

}  // namespace zb::logger
