// Spans: sampling, children, annotations, records, trace-context headers.
// The tests read the deprecated fields the code still writes.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>

#include "base/detach/detach.h"
#include "base/flag/flag.h"
#include "perftools/tracing/proto/trace_log_entry_metadata.pb.h"
#include "platform/context.h"
#include "platform/jwt.h"
#include "platform/prototext/codec.h"
#include "records/globalpid/globalpid.h"
#include "tracing/trace/internal.h"
#include "tracing/trace/testutil.h"
#include "tracing/trace/trace.h"
#include "tracing/tracekey/tracekey.h"

namespace zb::trace {
namespace {

using internal::Interval;
using perftools::tracing::TraceLogEntryMetadata;

// The low 32 bits hold the effective user id and the high half holds 3, which sets bits 32 and 33.
// Children that inherit a decision are expected to lose bit 33, so for user 1000 the value
// 0x3000003E8 becomes 0x1000003E8.
const uint64_t kOwnInitiator = static_cast<uint64_t>(geteuid()) | (uint64_t{3} << 32);

// Span ids from a list, then 1000, 1001, ...
class IDs {
 public:
  explicit IDs(std::initializer_list<uint64_t> ids) : ids_(ids) {
    // The generator is global and captures this object, so the destructor must uninstall it before
    // the list goes away. A root draws its span id first and its trace id second, while a child
    // draws just a span id.
    internal::SetNewSpanID([this] {
      if (ids_.empty()) return next_++;
      uint64_t v = ids_.front();
      ids_.pop_front();
      return v;
    });
  }
  ~IDs() { internal::SetNewSpanID(nullptr); }

 private:
  std::deque<uint64_t> ids_;
  uint64_t next_ = 1000;
};

// A sampling period in force, without expiration.
class Period {
 public:
  explicit Period(uint64_t p) { internal::StoreInterval(Interval{p, Time{}}); }
  // The destructor stores a fixed 131072 rather than the value found at construction, so an inner
  // Period does not give an outer one its period back.
  ~Period() { internal::StoreInterval(Interval{131072, Time{}}); }
};

// Tracing on: a queue nobody drains.
class TracingOnScope {
 public:
  TracingOnScope() : q_(platform::make_chan<std::string>(internal::kQueueCapacity)) {
    internal::SetQueueForTest(q_);
  }
  // Tracing is left off, whatever queue was installed before.
  ~TracingOnScope() { internal::SetQueueForTest(nullptr); }
  // Takes what is queued without blocking and stops at the first empty read. A later call
  // therefore returns just the records queued since this one.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    while (auto r = q_->TryRecv()) out.push_back(*r);
    return out;
  }

 private:
  std::shared_ptr<internal::RecordQueue> q_;
};

struct Decoded {
  TraceLogEntryMetadata md;
  TraceRecord tr;
};
// A queued record is a message set with two extensions, the log metadata and the trace record. A
// true value from Unmarshal means an error. The checks don't stop the test, and a missing
// extension would come back as a default message. Both parts are copied out because the set is
// local.
Decoded Decode(const std::string& bytes) {
  MessageSet ms;
  EXPECT_FALSE(prototext::Unmarshal(bytes, &ms));
  EXPECT_TRUE(ms.HasExtension(TraceLogEntryMetadata::message_set_extension));
  EXPECT_TRUE(ms.HasExtension(TraceRecord::message_set_extension));
  return {ms.GetExtension(TraceLogEntryMetadata::message_set_extension),
          ms.GetExtension(TraceRecord::message_set_extension)};
}

// Reads the field through reflection by its name. The name must match a double field of the
// record, since an unknown name yields a null descriptor.
double SamplingProbabilityOf(const TraceRecord& r) {
  return r.GetReflection()->GetDouble(
      r, TraceRecord::descriptor()->FindFieldByName("sampling_probability"));
}

// The cases sit on either side of the threshold. Period 131072 is 2^17, so one trace id in 2^17
// means the ids below 2^64 / 2^17 = 2^47: 0x7FFFFFFFFFFF is the last one sampled and
// 0x800000000000 the first one not. Period 2 moves the border to 2^63, period 1 takes the largest
// id too, and period 0 refuses even id 1.
TEST(Sampling, RootDecisionByTraceID) {
  struct Case {
    uint64_t period;
    uint64_t trace_id;
    bool sampled;
    double probability;
  } cases[] = {
      {131072, 0x7FFFFFFFFFFF, true, 1.0 / 131072},
      {131072, 0x800000000000, false, 0},
      {131072, 1, true, 1.0 / 131072},
      {1, ~uint64_t{0}, true, 1.0},
      {0, 1, false, 0},
      {2, 0x7FFFFFFFFFFFFFFF, true, 0.5},
      {2, 0x8000000000000000, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.period << " " << c.trace_id);
    Period p(c.period);
    IDs ids({7, c.trace_id});  // span id, then trace id
    Span s;
    s.Start(nullptr, kClient, "root");
    EXPECT_EQ(s.ID, 7u);
    EXPECT_EQ(s.TraceID, c.trace_id);
    EXPECT_EQ(s.ParentID, 0u);
    EXPECT_EQ(s.TracingEnabled(), c.sampled);
    EXPECT_EQ((s.Mask.load() & kSampled) != 0, c.sampled);
    EXPECT_EQ(s.Mask.load() & kRootMade, kRootMade);
    EXPECT_DOUBLE_EQ(s.SamplingProbability, c.probability);
    // A root names itself as initiator just when it is sampled.
    EXPECT_EQ(s.InitiatorID, c.sampled ? kOwnInitiator : 0u);
  }
  EXPECT_EQ(internal::Threshold(131072), 0x7FFFFFFFFFFFu);
  // A probability becomes its inverse, here 1 / 0.001 = 1000. Values above 1 or below 0 give
  // period 0, which samples nothing.
  EXPECT_EQ(internal::PeriodOf(0.001), 1000u);
  EXPECT_EQ(internal::PeriodOf(1.5), 0u);
  EXPECT_EQ(internal::PeriodOf(-1), 0u);
}

TEST(Sampling, RootMaskCarriesTheQuarterHourSlot) {
  // Period 0 keeps the sampled bit out, so the whole mask can be compared below.
  Period p(0);
  // The time lies 123 seconds into quarter hour 1288. Slots repeat after 240, and 1288 % 240 = 88.
  // The mask stores that plus one, 89, from bit 24 up, and the odd seconds drop out.
  const Time t = Time(std::chrono::seconds((240 * 5 + 88) * 900 + 123));
  internal::SetClockForTest([t] { return t; });
  Span s;
  s.Start(nullptr, kLocal, "slot");
  EXPECT_EQ(s.Mask.load(), (89u << 24) | kRootMade);
  internal::SetClockForTest(nullptr);
}

TEST(Sampling, PresetProbabilityOfARootUnlessOverridden) {
  // Both roots get the same trace id. It is below 2^63, so probability 0.5 samples it, but far
  // above the border for period 131072. The first result therefore proves that the preset was
  // used, and the second that it was not.
  IDs ids({1, 0x7000000000000000, 2, 0x7000000000000000});
  Span s;
  s.SamplingProbability = 0.5;
  s.Start(nullptr, kLocal, "preset");
  EXPECT_TRUE(s.TracingEnabled());
  EXPECT_DOUBLE_EQ(s.SamplingProbability, 0.5);

  // An override from the page wins over the caller's wish.
  internal::StoreInterval(Interval{0, internal::Now() + std::chrono::hours(1)});
  // The interval now in force has an expiration, which marks it as an override. The standing
  // period has none and gives way to a preset probability.
  Span o;
  o.SamplingProbability = 0.5;
  o.Start(nullptr, kLocal, "preset");
  EXPECT_FALSE(o.TracingEnabled());
  internal::StoreInterval(Interval{131072, Time{}});
}

TEST(Sampling, ChildrenInheritOrRedecide) {
  // Builds a parent by filling in its fields instead of starting it, so that mask, probability and
  // initiator are exactly those of the case. Trace id 5 is low enough to be sampled at the periods
  // used here whenever a child decides again.
  auto parent = [](trace::Mask mask, uint64_t initiator) {
    auto p = std::make_unique<Span>();
    p->TraceID = 5;
    p->ID = 77;
    p->Mask = mask;
    p->SamplingProbability = 1.0 / 131072;
    p->InitiatorID = initiator;
    return p;
  };
  const trace::Mask sampled_root = kRootMade | kSampled | (9u << 24);
  {
    // The local period samples more often than the parent's: re-decide.
    Period lp(1000);
    // The parent was sampled at 1/131072 and the local period asks for 1/1000. The child keeps
    // trace id 5 but decides anew, passes, and becomes the initiator with the local probability.
    auto par = parent(sampled_root, 0x3000003E8);
    Span c;
    c.Start(par.get(), kClient, "child");
    EXPECT_EQ(c.TraceID, 5u);
    EXPECT_EQ(c.ParentID, 77u);
    EXPECT_DOUBLE_EQ(c.SamplingProbability, 0.001);
    EXPECT_TRUE(c.TracingEnabled());
    EXPECT_EQ(c.InitiatorID, kOwnInitiator);
  }
  {
    // 1/200000 is rarer than the parent's 1/131072, so the child copies mask and probability
    // unchanged. It also takes over the parent's initiator, with bit 33 cleared to show that the
    // decision was inherited.
    Period lp(200000);
    auto par = parent(sampled_root, 0x3000003E8);
    Span c;
    c.Start(par.get(), kClient, "child");
    EXPECT_EQ(c.Mask.load(), sampled_root);
    EXPECT_DOUBLE_EQ(c.SamplingProbability, 1.0 / 131072);
    EXPECT_EQ(c.InitiatorID, 0x1000003E8u);
  }
  {
    // Not made by a root of this tracer: never re-decided.
    Period lp(1);
    // This mask lacks kRootMade, so even a local period of 1 leaves the parent's decision alone.
    auto par = parent(kSampled, 0);
    Span c;
    c.Start(par.get(), kClient, "child");
    EXPECT_EQ(c.Mask.load(), kSampled);
    EXPECT_EQ(c.InitiatorID, 1u);  // sampled without an initiator
    auto unsampled = parent(0, 0);
    unsampled->SamplingProbability = 0;
    Span u;
    u.Start(unsampled.get(), kClient, "child");
    EXPECT_FALSE(u.TracingEnabled());
    EXPECT_EQ(u.InitiatorID, 0u);
  }
}

TEST(Sampling, SpeculativeForcedAndNever) {
  // The trace id is near the top of the range, so the ordinary decision at period 131072 fails and
  // just the speculative one can turn tracing on.
  IDs ids({1, 0xFFFFFFFFFFFFFFF0});
  flag::Set("orvel_experimental_speculative_tracing_probability", "1");
  Span s;
  s.Start(nullptr, kLocal, "spec");
  // The flag is global and is read when a span starts, so it is put back before another one does.
  flag::Set("orvel_experimental_speculative_tracing_probability", "0");
  EXPECT_EQ(s.Mask.load() & (kSpeculative | kSpeculativeAux | kSampled),
            kSpeculative | kSpeculativeAux);
  EXPECT_TRUE(s.TracingEnabled());
  EXPECT_EQ(s.InitiatorID, kOwnInitiator);
  {
    TracingOnScope on;
    // Speculative spans accept annotations and deliver a record like sampled ones, even though
    // kSampled is not set.
    EXPECT_FALSE(s.log(0, "k", "v"));
    s.Finish();
    ASSERT_EQ(on.Drain().size(), 1u);
  }
  // NeverSample leaves the speculative bit: still sampled.
  s.Start(nullptr, kLocal, "spec");
  // The flag was 0 at this start, so the bit is set by hand. NeverSample then clears the initiator
  // but does not turn the span off.
  s.Mask |= kSpeculative;
  s.NeverSample();
  EXPECT_TRUE(s.TracingEnabled());
  EXPECT_EQ(s.InitiatorID, 0u);

  Span a;
  {
    // The list of ids is used up and they now count up from 1000. Such small trace ids would be
    // sampled at the default period, so period 0 is needed to get an unsampled span. The decision
    // is made at the start and outlives the scope.
    Period never(0);
    a.Start(nullptr, kLocal, "forced");
  }
  ASSERT_FALSE(a.TracingEnabled());
  flag::Set("disable_forced_tracing", "true");
  // With the flag set, AlwaysSample changes nothing. Once it is cleared, the same call samples the
  // span with probability 1 and makes this process the initiator.
  a.AlwaysSample();
  EXPECT_FALSE(a.TracingEnabled());
  flag::Set("disable_forced_tracing", "false");
  a.AlwaysSample();
  EXPECT_TRUE(a.TracingEnabled());
  EXPECT_DOUBLE_EQ(a.SamplingProbability, 1.0);
  EXPECT_EQ(a.InitiatorID, kOwnInitiator);
  a.InitiatorID = 0x100000001;
  a.AlwaysSample();  // already sampled: keeps its initiator
  EXPECT_EQ(a.InitiatorID, 0x100000001u);
}

TEST(Sampling, ExpiredOverrideFallsBackToTheFlag) {
  const Time t0 = Time(std::chrono::seconds(1700000000));
  Time now = t0;
  // The clock reads the local variable by reference, so assigning to it moves time. It must be
  // uninstalled before the test returns.
  internal::SetClockForTest([&now] { return now; });
  internal::StoreInterval(Interval{100, t0 + std::chrono::seconds(30)});
  EXPECT_EQ(internal::GetInterval().period, 100u);
  now = t0 + std::chrono::seconds(30);
  EXPECT_EQ(internal::GetInterval().period, 100u);  // expires after, not at
  now = t0 + std::chrono::seconds(31);
  // One second past the expiration, the period comes from the flag again and the expiration is
  // reset to the empty time.
  Interval iv = internal::GetInterval();
  EXPECT_EQ(iv.period, 131072u);
  EXPECT_EQ(iv.expiration, Time{});
  internal::SetClockForTest(nullptr);
}

// A type with a String method can be logged, and the text that method returns becomes the
// annotation: 250 cents give "$2.50".
struct Money {
  int cents;
  std::string String() const { return platform::Sprintf("$%d.%02d", cents / 100, cents % 100); }
};

TEST(Annotations, RefusalsAndKinds) {
  Span s;
  s.AlwaysSample();
  s.Start(nullptr, kLocal, "a");
  // Without a queue, annotations are refused whatever the span's own sampling decision is.
  EXPECT_EQ(s.log(0, "k", 1).message(), "tracing disabled");  // no queue
  TracingOnScope on;
  Span off;
  {
    Period p(0);
    off.Start(nullptr, kLocal, "unsampled");
  }
  EXPECT_EQ(off.log(0, "k", 1).message(), "tracing disabled");
  // The start made a fresh decision on an id this test does not control, so sampling is forced
  // again before the annotations are tried.
  s.AlwaysSample();
  EXPECT_EQ(s.log(0, "k", uint64_t{1}).message(), "cannot handle type uint64 annotation");
  // Just the start of the message is compared, which leaves the spelling of the type name open.
  EXPECT_EQ(s.log(0, "k", 'c').message().rfind("cannot handle type ", 0), 0u);

  Money m{250};
  EXPECT_FALSE(s.log(0, "", std::string("text")));
  EXPECT_FALSE(s.log(0, "i32", int32_t{-3}));
  EXPECT_FALSE(s.log(1, "i64", int64_t{1} << 40));
  EXPECT_FALSE(s.log(1, "f", 1.5f));
  EXPECT_FALSE(s.log(1, "b", true));
  EXPECT_FALSE(s.log(4, "money", m));
  int produced = 0;
  // The producer is kept with the span and called from Finish, so whatever it captures by
  // reference must live until then.
  EXPECT_FALSE(s.log(4, "ms", [&produced](MessageSet* set) {
    ++produced;
    set->MutableExtension(TraceRecord::message_set_extension)->set_rpc_id(9);
    set->MutableExtension(TraceRecord::message_set_extension)->set_global_id(9);
  }));
  m.cents = 999;           // rendered from the copy taken when it was logged
  EXPECT_EQ(produced, 0);  // producers run only when the record is built
  // Log drops the error that log would return. The refused value leaves no entry, which is why
  // channel 0 has just two below.
  s.Log(0, "refused quietly", uint64_t{1});

  s.Finish();
  EXPECT_EQ(produced, 1);
  std::vector<std::string> recs = on.Drain();
  ASSERT_EQ(recs.size(), 1u);
  const TraceRecord r = Decode(recs[0]).tr;
  ASSERT_EQ(r.channelentry_size(), 3);
  std::map<uint32_t, const TraceRecord::ChannelEntry*> by;
  // Entries are looked up by channel id so that the test does not depend on the order of channels
  // in the record. The pointers refer into r, which outlives the map.
  for (const auto& ce : r.channelentry()) by[ce.channel_id()] = &ce;
  const auto& c0 = *by.at(0);
  ASSERT_EQ(c0.annotationentry_size(), 2);
  // An empty key is left unset in the record instead of being written as an empty string.
  EXPECT_FALSE(c0.annotationentry(0).has_key());
  EXPECT_EQ(c0.annotationentry(0).string_value(), "text");
  EXPECT_EQ(c0.annotationentry(1).int32_value(), -3);
  const auto& c1 = *by.at(1);
  EXPECT_EQ(c1.annotationentry(0).int64_value(), int64_t{1} << 40);
  // A float is stored in the double field; 1.5 is exact in both types, so plain equality holds.
  EXPECT_EQ(c1.annotationentry(1).double_value(), 1.5);
  EXPECT_TRUE(c1.annotationentry(2).boolean_value());
  const auto& c4 = *by.at(4);
  EXPECT_EQ(c4.annotationentry(0).string_value(), "$2.50");
  EXPECT_EQ(c4.annotationentry(1)
                .message_value()
                .GetExtension(TraceRecord::message_set_extension)
                .rpc_id(),
            9u);
  for (const auto& ce : r.channelentry()) {
    for (const auto& ae : ce.annotationentry()) {
      EXPECT_GE(ae.timestamp(), r.local_start_time());
      EXPECT_LE(ae.timestamp(), r.local_end_time());
    }
  }
}

TEST(Annotations, FullChannelKeepsBothEndsAndCountsTheRest) {
  TracingOnScope on;
  Span s;
  s.AlwaysSample();
  s.Start(nullptr, kLocal, "busy");
  s.AlwaysSample();
  // One event more than a channel holds. The result is events 0 to 510, one marker, then events
  // 513 to 1024: 511 + 1 + 512 = 1024 entries. The marker takes a slot of its own, so a single
  // excess event costs two, 511 and 512.
  for (int i = 0; i < 1025; ++i) ASSERT_FALSE(s.log(3, std::to_string(i), i));
  auto list = s.Annotations().at(3);
  ASSERT_EQ(list.size(), 1024u);
  EXPECT_EQ(list[510].key, "510");
  ASSERT_TRUE(std::holds_alternative<Discarded>(list[511].value));
  EXPECT_EQ(std::get<Discarded>(list[511].value).n, 2);
  EXPECT_EQ(list[511].key, "");
  EXPECT_EQ(list[512].key, "513");
  EXPECT_EQ(list[1023].key, "1024");

  // From now on one new event pushes out one old one, the entry right behind the marker. The
  // marker counts it and takes over its time, so it shows when the latest loss happened and the
  // list stays in time order.
  const Time dropped_ts = list[512].ts;  // the next to go
  ASSERT_FALSE(s.log(3, "1025", 1025));
  list = s.Annotations().at(3);
  ASSERT_EQ(list.size(), 1024u);
  EXPECT_EQ(std::get<Discarded>(list[511].value).n, 3);
  EXPECT_EQ(list[511].ts, dropped_ts);
  EXPECT_EQ(list[512].key, "514");
  EXPECT_EQ(list[1023].key, "1025");
  EXPECT_EQ(s.Annotations().count(0), 0u);  // other channels untouched

  s.Finish();
  const TraceRecord r = Decode(on.Drain().at(0)).tr;
  // In the record the marker becomes an ordinary text annotation at the same position.
  EXPECT_EQ(r.channelentry(0).annotationentry(511).string_value(), "(3 events discarded)");
}

TEST(Finish, BuildsTheRecordOnce) {
  TracingOnScope on;
  // The parent root takes 11 as span id and 22 as trace id. The list is then empty, so the child's
  // span id is 1000, and it draws no trace id of its own.
  IDs ids({11, 22});
  Period p(1);
  Span parent;
  parent.Start(nullptr, kLocal, "p");
  Span s;
  s.Start(&parent, kClient, "Sent.svc.Method");
  ASSERT_TRUE(s.TracingEnabled());
  testutil::LogCapture cap;
  s.Finish();
  // The second call finds the span already ended. It logs one error and queues nothing, so one
  // record is expected below.
  s.Finish();
  EXPECT_EQ(cap.Matching("finished without matching start"),
            std::vector<std::string>{"E span Sent.svc.Method finished without matching start"});

  std::vector<std::string> recs = on.Drain();
  ASSERT_EQ(recs.size(), 1u);
  Decoded d = Decode(recs[0]);
  EXPECT_EQ(d.md.global_process_id(), globalpid::Get());
  EXPECT_GT(d.md.timestamp(), 1.6e9);
  const TraceRecord& r = d.tr;
  EXPECT_EQ(r.rpc_id(), 1000u);
  EXPECT_EQ(r.global_id(), 22u);
  EXPECT_EQ(r.parent_span_id(), 11u);
  EXPECT_EQ(r.process_id(), globalpid::Get());
  EXPECT_EQ(static_cast<uint32_t>(r.trace_mask()), s.Mask.load());
  EXPECT_DOUBLE_EQ(SamplingProbabilityOf(r), 1.0);
  EXPECT_EQ(r.name(), "Sent.svc.Method");
  EXPECT_EQ(r.span_type(), TraceRecord::SPAN_CLIENT_HALF);
  EXPECT_LE(r.local_start_time(), r.local_end_time());
  EXPECT_EQ(r.local_stop_time(), r.local_end_time());
  // The child's period equals its parent's, so it inherits instead of deciding again. It is
  // therefore not marked as the initiator of the trace, although the initiator id is still passed
  // on.
  EXPECT_FALSE(r.has_tracing_initiator());  // inherited: bit 33 cleared
  EXPECT_EQ(r.initiator_id(), kOwnInitiator & ~(uint64_t{1} << 33));
  EXPECT_EQ(r.channelentry_size(), 0);

  // A root that decided itself; a kind without a span type.
  Span root;
  // 7 has no matching span type, so the field stays unset and reads as its default, SPAN_UNKNOWN.
  root.Start(nullptr, 7, "odd");
  root.Finish();
  const TraceRecord rr = Decode(on.Drain().at(0)).tr;
  EXPECT_FALSE(rr.has_parent_span_id());
  EXPECT_FALSE(rr.has_span_type());
  EXPECT_EQ(rr.span_type(), TraceRecord::SPAN_UNKNOWN);
  EXPECT_TRUE(rr.tracing_initiator());

  // Tracing off: nothing is built, the span still ends.
  internal::SetQueueForTest(nullptr);
  // Finish must end the span even with no queue, or a later Finish on it would not be reported as
  // unmatched.
  Span quiet;
  quiet.Start(nullptr, kLocal, "q");
  quiet.Finish();
  EXPECT_FALSE(quiet.Started());
}

TEST(Finish, DetachedContextGetsAChildSpanThatEndsWithIt) {
  TracingOnScope on;
  Period p(1);
  auto parent = std::make_shared<Span>();
  parent->Start(nullptr, kServer, "request");
  auto ctx = platform::WithValue(platform::Background(), &tracekey::TraceContextKey(), parent);
  auto [detached, end] = detach::FromContext(ctx);
  // The context stores a shared pointer, and the lookup returns the address of that stored
  // pointer, or null when the key is absent.
  const std::shared_ptr<Span>* child = platform::ValueOf(detached, &tracekey::TraceContextKey());
  ASSERT_NE(child, nullptr);
  ASSERT_NE(child->get(), parent.get());
  EXPECT_EQ((*child)->ParentID, parent->ID);
  EXPECT_EQ((*child)->TraceID, parent->TraceID);
  EXPECT_EQ((*child)->Type, kLocal);
  EXPECT_EQ((*child)->name(), "detach.FromContext");
  // Detaching starts the child but records nothing; the record appears when end is called. The
  // parent is not finished here, so the single record must be the child's.
  EXPECT_TRUE(on.Drain().empty());
  end();
  std::vector<std::string> recs = on.Drain();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(Decode(recs[0]).tr.name(), "detach.FromContext");
  EXPECT_EQ(Decode(recs[0]).tr.span_type(), TraceRecord::SPAN_LOCAL);
  EXPECT_EQ(tracekey::TraceContextKey().String(), "contextkey.Key{*trace.Span}");
}

std::string Header(const TraceContextProto& tc) {
  auto bytes = prototext::Marshal(tc);
  EXPECT_TRUE(bytes.ok());
  return platform::Base64URLEncode(*bytes);
}

TEST(TraceContext, HeaderFromTrustedAndUntrustedPeers) {
  TraceContextProto tc;
  tc.set_trace_id(0x1111);
  tc.set_span_id(0x2222);
  tc.set_parent_span_id(0x3333);
  tc.set_trace_mask(kSampled | kRootMade);
  tc.set_initiator_id(0x500000001);
  const std::string value = Header(tc);

  auto req = [&](std::string remote, std::string header) {
    platform::HttpRequest r = platform::NewHttpRequest("GET", "/x?y=1");
    r.remote_addr = std::move(remote);
    // The name is set in lower case and still found under the spelling TraceHeaderKey returns, so
    // the case of the incoming header does not matter.
    if (!header.empty()) r.headers.Set("x-zunderby-orveltraceinfo", header);
    return r;
  };
  EXPECT_EQ(TraceHeaderKey(), "X-Zunderby-Orveltraceinfo");
  // Loopback peers, in IPv4 and IPv6 and with or without a port, have their header adopted.
  for (const char* peer : {"127.0.0.1:4000", "[::1]:4000", "127.0.0.1"}) {
    SCOPED_TRACE(peer);
    IDs ids({1, 2});
    Span s;
    // Adopting a header involves no sampling decision, so a preset probability must come through
    // unchanged.
    s.SamplingProbability = 0.25;
    s.StartHTTP(req(peer, value), "served");
    EXPECT_EQ(s.TraceID, 0x1111u);
    EXPECT_EQ(s.ID, 0x2222u);
    EXPECT_EQ(s.ParentID, 0x3333u);
    EXPECT_EQ(s.Mask.load(), kSampled | kRootMade);
    EXPECT_EQ(s.Type, kServer);
    EXPECT_EQ(s.InitiatorID, 0x500000001u);
    EXPECT_DOUBLE_EQ(s.SamplingProbability, 0.25);  // untouched
    EXPECT_TRUE(s.Started());
  }
  // A public address, one that can't be parsed and an empty one are treated alike: the header is
  // ignored. The span becomes a root with ids 1 and 2 from the list, though still of the server
  // kind.
  for (const char* peer : {"8.8.8.8:4000", "not an address", ""}) {
    SCOPED_TRACE(peer);
    IDs ids({1, 2});
    Span s;
    s.StartHTTP(req(peer, value), "served");
    EXPECT_EQ(s.TraceID, 2u);  // a root of its own
    EXPECT_EQ(s.ID, 1u);
    EXPECT_EQ(s.Type, kServer);
  }
  // Without an initiator: 1 when sampled, else 0.
  tc.clear_initiator_id();
  Span s;
  s.StartHTTP(req("127.0.0.1:1", Header(tc)), "served");
  EXPECT_EQ(s.InitiatorID, 1u);
  tc.set_trace_mask(kRootMade);
  // The same span is started again, so the initiator 1 from the previous start must be overwritten
  // with 0.
  s.StartHTTP(req("127.0.0.1:1", Header(tc)), "served");
  EXPECT_EQ(s.InitiatorID, 0u);
}

TEST(TraceContext, BadHeaderIsLoggedWithoutCredentials) {
  struct Case {
    std::string value;
    std::string shown;
  };
  const Case cases[] = {
      {"abcde", "\"abcde\""},  // 4k+1 characters
      // A long value is cut; a line end in it stays inside the quotes.
      {"a\nb" + std::string(100, 'c'), "\"a\\nb" + std::string(61, 'c') + "\"..."},
  };
  for (const Case& c : cases) {
    platform::HttpRequest r = platform::NewHttpRequest("GET", "/rpc?token=q5ery");
    // The peer has to be loopback, or the header would be ignored before anything tried to decode
    // it.
    r.remote_addr = "127.0.0.1:999";
    r.headers.Set(TraceHeaderKey(), c.value);
    r.headers.Set("Authorization", "Bearer s3cr3t-token");
    r.headers.Set("Cookie", "session=c00kie");
    r.headers.Set("X-Api-Key", "k3y");
    testutil::LogCapture cap;
    IDs ids({1, 2});
    Span s;
    s.StartHTTP(r, "served");
    // A header that can't be decoded does not fail the request. The span starts as a root, and 2
    // is the second id from the list.
    EXPECT_EQ(s.TraceID, 2u);
    std::vector<std::string> lines = cap.Matching("Bad HTTP trace header");
    ASSERT_EQ(lines.size(), 1u);
    // The line ends in ": " and the decoding error, which is cut off here. The search runs from
    // the end because the same two characters also follow the words "trace header". In the long
    // case the value has 103 characters and the log shows the first 64: "a", the line end, "b" and
    // 61 times "c".
    EXPECT_EQ(lines[0].substr(0, lines[0].rfind(": ")),
              "E Bad HTTP trace header: {Method:GET Path:/rpc RemoteAddr:127.0.0.1:999 "
              "X-Zunderby-Orveltraceinfo:" +
                  c.shown + "}");
    // The other headers and the query string of the path must not reach the log.
    for (const char* secret : {"s3cr3t", "c00kie", "k3y", "q5ery"}) {
      EXPECT_EQ(lines[0].find(secret), std::string::npos) << secret;
    }
  }
}

TEST(TraceContext, DecodeAndEncode) {
  TraceContextProto full;
  full.set_trace_id(1);
  full.set_span_id(2);
  full.set_trace_mask(3);
  // 23, 25 and 27 bytes: encodings of length 4k+3, 4k+2 and 4k, sent
  // without padding.
  for (size_t residue : {3u, 2u, 0u}) {
    std::string v = Header(full);
    // Three bytes make four characters and a shorter tail makes fewer without padding, so 23, 25
    // and 27 bytes give 31, 34 and 36 characters, with remainders 3, 2 and 0.
    EXPECT_EQ(v.size() % 4, residue);
    auto tc = DecodeTraceContext(v);
    ASSERT_TRUE(tc.ok()) << v << ": " << tc.error().message();
    EXPECT_EQ(tc->trace_id(), 1u);
    EXPECT_EQ(tc->trace_mask(), 3u);
    // An unknown field 15 with value 1 takes one byte of tag and one of value. It lengthens the
    // message by two bytes for the next round without changing the fields checked.
    full.mutable_unknown_fields()->AddVarint(15, 1);
  }
  // The offset is the position of the first bad character, or the length of the input when it ends
  // too early.
  EXPECT_EQ(DecodeTraceContext("abcde").error().message(), "illegal base64 data at input byte 5");
  EXPECT_EQ(DecodeTraceContext("ab$d").error().message(), "illegal base64 data at input byte 2");
  TraceContextProto partial;
  partial.set_trace_id(1);
  partial.set_span_id(2);
  // The partial form skips the check for required fields, so bytes without a trace mask can be
  // built at all. Decoding must then fail and name the missing field.
  auto bytes = partial.SerializePartialAsString();
  auto missing = DecodeTraceContext(platform::Base64URLEncode(bytes));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("trace_mask"), std::string::npos)
      << missing.error().message();

  EXPECT_EQ(ToTraceContextProto(nullptr), nullptr);
  Span s;
  s.SamplingProbability = 0.001;
  auto tc = ToTraceContextProto(&s);
  // The span was never started, so its ids, mask and initiator are zero. They must still be
  // written as present, since a receiver rejects a context that lacks the trace mask.
  EXPECT_TRUE(tc->has_trace_id() && tc->has_span_id() && tc->has_parent_span_id() &&
              tc->has_trace_mask() && tc->has_inverse_sampling_probability() &&
              tc->has_initiator_id());
  EXPECT_FALSE(tc->has_trace_id_hi());
  // The probability is sent as its inverse, 1 / 0.001 = 1000.
  EXPECT_EQ(tc->inverse_sampling_probability(), 1000);
  EXPECT_EQ(ToTraceContextProto(&s)->trace_id(), 0u);
}

}  // namespace
}  // namespace zb::trace
