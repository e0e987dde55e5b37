// Propagation through request contexts: the switches, the three ways a
// context can lack a usable wrapper, the merge of returned contexts, and the
// trace records of each step.
#include "privacy/propagation/propagation.h"

#include <gtest/gtest.h>

#include <any>
#include <map>
#include <string>
#include <vector>

#include "base/flag/flag.h"
#include "platform/prototext/codec.h"
#include "tracing/trace/testenv.h"
#include "tracing/trace/trace.h"
#include "tracing/tracekey/tracekey.h"

namespace zb::propagation {
namespace {

namespace cls = ::privacy::data_governance::attributes::classification;
using ::privacy::context::PrivacyContextTraceInfo;
using wrapper::PrivacyContext;
using wrapper::PrivacyContextPtr;
using wrapper::PrivacyContextWrapper;

// Sets both flags for one scope and turns both off at its end, without restoring earlier values.
// Scopes must therefore not be nested: the end of an inner one would switch off the flags the
// outer one still relies on.
class Switches {
 public:
  Switches(bool propagation, bool trace) {
    Set("ddt_rpc_propagation", propagation);
    Set("ddt_trace", trace);
  }
  ~Switches() {
    Set("ddt_rpc_propagation", false);
    Set("ddt_trace", false);
  }
  // The ASSERT macros return from the enclosing function, which must therefore be void; a
  // constructor or destructor cannot hold them directly.
  static void Set(const char* name, bool on) {
    ASSERT_FALSE(flag::Set(name, on ? "true" : "false"));
  }
};

// A negative level leaves the DDT part absent, so (-1, true) gives a context with a prequest part
// only. Level 0 still creates the DDT part.
PrivacyContextPtr Context(int confidentiality, bool prequest) {
  auto pc = std::make_shared<PrivacyContext>();
  if (confidentiality >= 0)
    pc->mutable_ddt()->set_confidentiality(static_cast<cls::Confidentiality>(confidentiality));
  if (prequest) pc->mutable_prequest()->set_is_dark_launch_request(true);
  return pc;
}

// A request context with a sampled span (or none) and, unless `value` is
// empty, that value under the wrapper key.
struct Request {
  // Kept beside the context so that a test can read the annotations back, or change the mask,
  // after the calls. Null when the request was built without a span.
  std::shared_ptr<trace::Span> span;
  platform::ContextPtr ctx;

  explicit Request(std::any value, bool with_span = true) {
    ctx = platform::Background();
    if (with_span) {
      span = std::make_shared<trace::Span>();
      span->Start(nullptr, trace::kLocal, "Recv.test.Method");
      span->AlwaysSample();
      ctx = platform::WithValue(ctx, &tracekey::TraceContextKey(), span);
    }
    // Only an empty `any` leaves the key absent. One that holds a null wrapper reference has a
    // value and is stored, which is how the tests tell a missing wrapper from a null one. The key
    // goes in as an untyped pointer, so values of other types, such as the int 42, can be put
    // under it.
    if (value.has_value())
      ctx = platform::WithValue(ctx, static_cast<const void*>(&wrapper::WrapperKey()), value);
  }

  // The privacy-context records on channel 0, each produced on a fresh
  // MessageSet as the span does when it builds its record.
  std::vector<PrivacyContextTraceInfo> Records() const {
    std::vector<PrivacyContextTraceInfo> out;
    if (!span) return out;
    const std::map<trace::Chan, std::vector<trace::Annotation>> all = span->Annotations();
    // A span without records may have no entry for channel 0, and at() would throw for it.
    if (all.count(0) == 0) return out;
    for (const trace::Annotation& a : all.at(0)) {
      EXPECT_EQ(a.key, "");
      const auto* fill = std::get_if<trace::MessageSetProducer>(&a.value);
      if (fill == nullptr) {
        ADD_FAILURE() << "annotation is not a MessageSet producer";
        // Skips just the bad annotation, so the rest are still checked and the test reports the
        // failure without ending here.
        continue;
      }
      trace::MessageSet ms;
      (*fill)(&ms);
      EXPECT_TRUE(ms.HasExtension(PrivacyContextTraceInfo::message_set_extension));
      out.push_back(ms.GetExtension(PrivacyContextTraceInfo::message_set_extension));
    }
    return out;
  }
  // Goes through Records(), so each use also runs its checks on the annotations and calls every
  // producer again.
  std::vector<std::string> Labels() const {
    std::vector<std::string> out;
    for (const auto& r : Records()) out.push_back(r.label());
    return out;
  }
};

// The `any` must hold exactly this shared_ptr type, or the lookup treats the key as holding
// something else. A nullptr argument becomes a typed null reference inside a non-empty `any`.
std::any Wrapped(std::shared_ptr<PrivacyContextWrapper> w) { return std::any(std::move(w)); }

// A failure must carry no context, and its null space marks the code as one of the canonical
// space.
void ExpectFailure(const Outcome& got, status::Code code, const std::string& msg) {
  EXPECT_EQ(got.first, nullptr);
  EXPECT_EQ(got.second.code, code);
  EXPECT_EQ(got.second.msg, msg);
  EXPECT_EQ(got.second.space, nullptr);
}

// The wrapper holds a full context and the request has a sampled span, so the switch is the only
// thing that can make these calls fail.
TEST(Propagation, OffByDefaultWhateverTraceSays) {
  trace::testenv::TracingOnScope on;
  auto w = std::make_shared<PrivacyContextWrapper>();
  w->Put(Context(cls::CONFIDENTIALITY_PUBLIC, true));
  Request req(Wrapped(w));
  for (bool trace_on : {false, true}) {
    Switches s(false, trace_on);
    ExpectFailure(Get(req.ctx), 9, "propagation disabled");
    ExpectFailure(GetForRequest(req.ctx), 9, "propagation disabled");
    ExpectFailure(GetForResponse(req.ctx), 9, "propagation disabled");
    // Offers a stricter level than the stored PUBLIC one. Had the merge not been dropped, the
    // check after the loop would read NEED_TO_KNOW.
    MergeFromResponse(req.ctx, Context(cls::CONFIDENTIALITY_NEED_TO_KNOW, false));
  }
  EXPECT_EQ(w->Get()->ddt().confidentiality(), cls::CONFIDENTIALITY_PUBLIC);
  EXPECT_TRUE(req.Labels().empty());

  // The switch is read on every call.
  Switches s(true, false);
  // The request and wrapper are the same ones that failed above; only the flag has changed.
  EXPECT_EQ(Get(req.ctx).second.code, 0);
}

TEST(Propagation, NoWrapperOrAnotherTypeUnderTheKey) {
  trace::testenv::TracingOnScope on;
  Switches s(true, true);
  // The three values are an absent key, a plain int, and a shared_ptr to the wrong type. The last
  // one shows that being some shared_ptr is not enough.
  for (std::any value : {std::any(), std::any(42), std::any(std::make_shared<int>(1))}) {
    Request req(value);
    const char* msg =
        "PrivacyContext misconfigured (PrivacyContext is null), could not get PrivacyContext.";
    ExpectFailure(Get(req.ctx), 9, msg);
    ExpectFailure(GetForRequest(req.ctx), 9, msg);
    ExpectFailure(GetForResponse(req.ctx), 9, msg);
    MergeFromResponse(req.ctx, Context(cls::CONFIDENTIALITY_PUBLIC, false));
    EXPECT_TRUE(req.Labels().empty());
  }
}

// Unlike a missing key, which gives code 9, a reference that is present but null gives code 5, the
// same as a wrapper nobody has filled. The null one stays that way after a merge, while the empty
// one is filled by it.
TEST(Propagation, NullAndEmptyWrappersHoldNothing) {
  trace::testenv::TracingOnScope on;
  Switches s(true, true);

  Request null_req(Wrapped(nullptr));
  ExpectFailure(Get(null_req.ctx), 5, "No PrivacyContext found.");
  ExpectFailure(GetForRequest(null_req.ctx), 5, "No PrivacyContext found.");
  ExpectFailure(GetForResponse(null_req.ctx), 5, "No PrivacyContext found.");
  MergeFromResponse(null_req.ctx, Context(cls::CONFIDENTIALITY_PUBLIC, false));  // takes no merge
  ExpectFailure(Get(null_req.ctx), 5, "No PrivacyContext found.");

  auto w = std::make_shared<PrivacyContextWrapper>();
  Request req(Wrapped(w));
  ExpectFailure(Get(req.ctx), 5, "No PrivacyContext found.");
  ExpectFailure(GetForRequest(req.ctx), 5, "No PrivacyContext found.");
  ExpectFailure(GetForResponse(req.ctx), 5, "No PrivacyContext found.");
  EXPECT_TRUE(req.Labels().empty());

  // A returned DDT part creates the wrapped context: the merge into an
  // empty one. Its prequest part is not taken.
  MergeFromResponse(req.ctx, Context(cls::CONFIDENTIALITY_CONFIDENTIAL, true));
  auto [pc, st] = Get(req.ctx);
  ASSERT_EQ(st.code, 0) << st.msg;
  ASSERT_TRUE(pc->has_ddt());
  EXPECT_TRUE(pc->ddt().has_confidentiality());
  EXPECT_EQ(pc->ddt().confidentiality(), cls::CONFIDENTIALITY_CONFIDENTIAL);
  EXPECT_FALSE(pc->has_prequest());
  // The single record comes from the merge. Get() records nothing, and neither did the failed
  // calls before it.
  EXPECT_EQ(req.Labels(), std::vector<std::string>{"Received"});
}

// With only a prequest part stored, the response context has nothing to carry, yet the call
// succeeds with an empty context instead of reporting that none was found. The request side still
// sends the prequest part.
TEST(Propagation, ResponsesCarryOnlyTheDDTPart) {
  trace::testenv::TracingOnScope on;
  Switches s(true, true);
  auto w = std::make_shared<PrivacyContextWrapper>();
  w->Put(Context(-1, true));  // a prequest part only
  Request req(Wrapped(w));

  auto [resp, st] = GetForResponse(req.ctx);
  ASSERT_EQ(st.code, 0);
  ASSERT_NE(resp, nullptr);
  EXPECT_FALSE(resp->has_ddt());
  EXPECT_FALSE(resp->has_prequest());
  EXPECT_EQ(prototext::Marshal(*resp).value(), "");

  auto [sent, st2] = GetForRequest(req.ctx);
  ASSERT_EQ(st2.code, 0);
  EXPECT_TRUE(sent->prequest().is_dark_launch_request());

  // The records follow the order of the calls, and each shows what its own call handed out: the
  // first lacks the prequest part, the second has it.
  const std::vector<PrivacyContextTraceInfo> recs = req.Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].label(), "Returning");
  EXPECT_TRUE(recs[0].has_privacy_context());
  EXPECT_FALSE(recs[0].privacy_context().has_prequest());
  EXPECT_EQ(recs[1].label(), "Sending");
  EXPECT_TRUE(recs[1].privacy_context().prequest().is_dark_launch_request());
}

// Recording and merging are separate steps. The prequest-only context is recorded but changes
// nothing, and the PUBLIC one is recorded although its level loses to the stored NEED_TO_KNOW.
TEST(Propagation, ReceivedIsRecordedAlsoWithoutADDTPart) {
  trace::testenv::TracingOnScope on;
  Switches s(true, true);
  auto w = std::make_shared<PrivacyContextWrapper>();
  w->Put(Context(cls::CONFIDENTIALITY_NEED_TO_KNOW, false));
  Request req(Wrapped(w));
  MergeFromResponse(req.ctx, Context(-1, true));
  MergeFromResponse(req.ctx, nullptr);  // not recorded: nothing to record
  MergeFromResponse(req.ctx, Context(cls::CONFIDENTIALITY_PUBLIC, false));
  // The two labels belong to the first and third merges; the null context in between leaves no
  // record.
  EXPECT_EQ(req.Labels(), (std::vector<std::string>{"Received", "Received"}));
  auto [pc, st] = Get(req.ctx);
  ASSERT_EQ(st.code, 0);
  EXPECT_EQ(pc->ddt().confidentiality(), cls::CONFIDENTIALITY_NEED_TO_KNOW);
  EXPECT_FALSE(pc->has_prequest());
}

// Takes away one condition at a time, first the trace switch, then the span, then its sampling,
// and expects the call itself to succeed each time. Only the last request, with everything in
// place, yields a record.
TEST(Propagation, TraceRecordsNeedBothSwitchesAndASampledSpan) {
  trace::testenv::TracingOnScope on;
  auto w = std::make_shared<PrivacyContextWrapper>();
  w->Put(Context(cls::CONFIDENTIALITY_CONFIDENTIAL, false));

  {
    Switches s(true, false);
    Request req(Wrapped(w));
    EXPECT_EQ(GetForRequest(req.ctx).second.code, 0);
    EXPECT_TRUE(req.Labels().empty());
  }
  // Declared after the first block has closed, because the end of that block's scope object turns
  // both flags off.
  Switches s(true, true);
  {
    Request req(Wrapped(w), /*with_span=*/false);
    auto [pc, st] = GetForRequest(req.ctx);
    EXPECT_EQ(st.code, 0);
    EXPECT_EQ(pc->ddt().confidentiality(), cls::CONFIDENTIALITY_CONFIDENTIAL);
  }
  {
    Request req(Wrapped(w));
    // The constructor has already sampled the span, so the mask is cleared afterwards to make it
    // refuse the annotation.
    req.span->Mask = 0;
    EXPECT_EQ(GetForRequest(req.ctx).second.code, 0);
    EXPECT_TRUE(req.Labels().empty());
  }
  Request req(Wrapped(w));
  ASSERT_EQ(GetForRequest(req.ctx).second.code, 0);
  const std::vector<PrivacyContextTraceInfo> recs = req.Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].label(), "Sending");
  EXPECT_EQ(recs[0].privacy_context().ddt().confidentiality(), cls::CONFIDENTIALITY_CONFIDENTIAL);

  // The record is built from the context that was sent, not from what the
  // wrapper holds by the time the span finishes.
  w->MergeDDT(&Context(cls::CONFIDENTIALITY_NEED_TO_KNOW, false)->ddt());
  // Records() runs the producer again here, after the merge. The merge put a new DDT object into
  // the wrapper and left the one already handed out as it was, so the record still shows
  // CONFIDENTIAL.
  EXPECT_EQ(req.Records()[0].privacy_context().ddt().confidentiality(),
            cls::CONFIDENTIALITY_CONFIDENTIAL);
}

}  // namespace
}  // namespace zb::propagation
