// Spans: the sampling decision, annotations and the trace record.
#include <unistd.h>

#include <google/protobuf/descriptor.h>

#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "env/ipaddress/ipaddress.h"
#include "env/zunderbyip/zunderbyip.h"
#include "platform/fmt.h"
#include "platform/prototext/codec.h"
#include "platform/prototext/text.h"
#include "records/globalpid/globalpid.h"
#include "tracing/trace/internal.h"
#include "tracing/trace/trace.h"

namespace zb::trace {

using platform::Error;

namespace internal {
namespace {

// Span starts read the hooks without a lock; a replaced hook is kept
// alive for readers that may still hold it.
struct SpanState {
  // In both hooks null means the built-in behaviour: random ids and the system clock.
  std::atomic<const std::function<uint64_t()>*> new_span_id{nullptr};
  std::atomic<const std::function<Time()>*> now{nullptr};
  // Read by every span start: a plain pointer, since loading a shared
  // pointer atomically takes a lock that many callers then queue on.
  std::atomic<const Interval*> override_{nullptr};
  std::mutex retired_mu;  // guards retired
  std::vector<std::shared_ptr<const void>> retired;
};

// Allocated once and never deleted, so a span started while the process shuts down still finds the
// hooks and the override.
SpanState& S() {
  static SpanState* s = new SpanState();
  return *s;
}

// Publishes a new hook and keeps the one it replaces alive.
template <class F>
void Replace(std::atomic<const F*>& slot, F fn) {
  // An empty function becomes a null pointer, which is how a caller returns to the built-in
  // behaviour.
  auto owned = fn ? std::make_shared<const F>(std::move(fn)) : nullptr;
  std::lock_guard<std::mutex> l(S().retired_mu);
  // The new hook enters the list before it is published, not when it is replaced later: the slot
  // holds a bare pointer, and the list is what owns the object.
  if (owned) S().retired.push_back(owned);
  slot.store(owned.get());
}

}  // namespace

// Turns a probability into "one in N", rounded down: 0.25 gives 4 and 0.3 gives 3. The result 0
// means no usable probability.
uint64_t PeriodOf(double p) {
  // Written as a negated comparison so that NaN is refused along with zero and negative values.
  if (!(p > 0) || p > 1) return 0;
  const double inv = 1 / p;
  // The constant is 2^64. Converting a double of that size or more to uint64_t is undefined, so a
  // probability such as 1e-20 ends at the largest period instead.
  if (inv >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(inv);
}

// The share of the 64-bit range that belongs to one in N. Period 1 gives the whole range and 4
// gives a quarter of it; period 0 is handled apart because it cannot divide.
uint64_t Threshold(uint64_t period) {
  return period == 0 ? 0 : std::numeric_limits<uint64_t>::max() / period;
}

// Numbers the quarter hours in a cycle of 240, which is 60 hours, from 1 to 240. The result fits
// the eight bits above bit 24 where Start puts it, and is not 0. For 1700000000 seconds: 1888888
// quarter hours, remainder 88, slot 89.
uint32_t TimeSlot(Time now) {
  const int64_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return static_cast<uint32_t>((secs / 900) % 240) + 1;
}

// The low half holds the effective user id; the 3 sets bits 32 and 33. Bit 33 marks the span that
// began the tracing: Start clears it in children and Finish tests it. User 1000 gives 0x3000003e8
// here and 0x1000003e8 in a child.
uint64_t InitiatorIDFromCurrentProcess() {
  return static_cast<uint64_t>(static_cast<uint32_t>(geteuid())) + (uint64_t{3} << 32);
}

namespace {

// Publishes `iv` as the override when the override is still `expected`;
// the one it replaces stays alive for readers that may still hold it.
bool PublishInterval(const Interval* expected, std::optional<Interval> iv, bool always) {
  std::shared_ptr<const Interval> owned = iv ? std::make_shared<const Interval>(*iv) : nullptr;
  std::lock_guard<std::mutex> l(S().retired_mu);
  // Compared under the lock, so of several threads that see the same expired override only the
  // first replaces it, and a newer override stored meanwhile is not overwritten. Comparing
  // addresses is enough because old intervals are never freed, so no address comes back for a
  // different one.
  if (!always && S().override_.load() != expected) return false;
  if (owned) S().retired.push_back(owned);
  S().override_.store(owned.get());
  return true;
}

}  // namespace

// Gives the sampling period in force. Besides reading, it may replace an expired override. With
// nothing stored, each call follows the flag directly.
Interval GetInterval() {
  const Interval* cur = S().override_.load(std::memory_order_acquire);
  const uint64_t flag_period = F().trace_period->load(std::memory_order_relaxed);
  if (!cur) return Interval{flag_period, Time{}};
  // The expiration is inclusive: an override until +30s still holds at +30s and is gone at +31s.
  if (cur->expiration == Time{} || cur->expiration >= Now()) return *cur;
  // Expired: back to the flag, once.
  Interval reset{flag_period, Time{}};
  // The result is ignored: whoever wins the exchange, this caller goes on with the flag's period.
  // What is stored has no expiration, so later calls take the early return above, and a later
  // change of the flag shows only after another store.
  PublishInterval(cur, reset, false);
  return reset;
}

void StoreInterval(Interval iv) { PublishInterval(nullptr, iv, true); }

// Leaves no override at all, unlike a stored interval without expiration, which would hide later
// changes of the flag.
void ClearSamplingOverrideForTest() { PublishInterval(nullptr, std::nullopt, true); }

void SetNewSpanID(std::function<uint64_t()> gen) { Replace(S().new_span_id, std::move(gen)); }

uint64_t RandomSpanID() {
  // One generator per thread, so drawing an id needs no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t id;
  // Zero is skipped because it is taken: a ParentID of 0 marks a root, and Finish leaves it out of
  // the record.
  do {
    id = rng();
  } while (id == 0);
  return id;
}

// Ids from a hook are returned as they come; zero is excluded just for random ones.
uint64_t NewSpanID() {
  const std::function<uint64_t()>* gen = S().new_span_id.load();
  return gen ? (*gen)() : RandomSpanID();
}

void SetClockForTest(std::function<Time()> now) { Replace(S().now, std::move(now)); }

Time Now() {
  const std::function<Time()>* now = S().now.load();
  return now ? (*now)() : std::chrono::system_clock::now();
}

// Whole seconds and the fraction are converted apart, since a present-day count of nanoseconds is
// too large for a double to hold exactly. 1700000000500000000 ns becomes 1700000000 + 0.5.
double UnixSeconds(Time t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

std::string DescribeRequest(const platform::HttpRequest& r) {
  // Only what explains the failure: other headers and the query may carry
  // credentials, and the bad header itself is outside input of any length.
  constexpr size_t kMaxHeaderShown = 64;
  std::string header = r.headers.Get(TraceHeaderKey());
  // Noted before the resize, after which the length no longer tells whether anything was dropped.
  const bool cut = header.size() > kMaxHeaderShown;
  if (cut) header.resize(kMaxHeaderShown);
  return platform::Sprintf("{Method:%s Path:%s RemoteAddr:%s %s:%q%s}", r.method, r.path,
                           r.remote_addr, TraceHeaderKey(), header, cut ? "..." : "");
}

std::pair<std::optional<std::shared_ptr<Span>>, std::function<void()>> PreserveSpanOnDetach(
    const std::shared_ptr<Span>& parent) {
  // The returned function holds its own reference, so the span lives until that function is gone
  // even if the caller drops the first result. With a null parent the span becomes a root.
  auto span = std::make_shared<Span>();
  span->Start(parent.get(), kLocal, "detach.FromContext");
  return {span, [span] { span->Finish(); }};
}

}  // namespace internal

namespace {

using internal::Now;

const Error& ErrTracingOff() {
  static const Error* e = new Error(platform::NewError("tracing disabled"));
  return *e;
}

// Padded base64url (RFC 4648 section 5).
platform::Result<std::string> DecodeBase64URL(std::string_view s) {
  // Gives the six-bit value of a character, or -1 for one outside the alphabet.
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  auto bad = [](size_t i) {
    return platform::NewError(platform::Sprintf("illegal base64 data at input byte %d", i));
  };
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    // A short last group is an error at the end of the text; DecodeTraceContext pads first to
    // avoid this.
    if (s.size() - i < 4) return bad(s.size());
    int v[4];
    int n = 4;  // data characters in this group
    for (int j = 0; j < 4; ++j) {
      const char c = s[i + j];
      if (c == '=') {
        // Padding only in the last group, at its third or fourth place, and
        // nothing but padding after it.
        if (i + 4 != s.size() || j < 2) return bad(i + j);
        if (j == 2 && s[i + 3] != '=') return bad(i + 3);
        n = j;
        break;
      }
      v[j] = val(c);
      if (v[j] < 0) return bad(i + j);
    }
    // Four characters carry 24 bits, or three bytes. With padding, v[2] or v[3] was never filled,
    // so n decides which bytes may be built. For "-w==" the values are 62 and 48: 62*4 + 3 = 251,
    // a single byte.
    out += static_cast<char>(v[0] << 2 | v[1] >> 4);
    if (n > 2) out += static_cast<char>((v[1] & 15) << 4 | v[2] >> 2);
    if (n > 3) out += static_cast<char>((v[2] & 3) << 6 | v[3]);
  }
  return out;
}

const google::protobuf::FieldDescriptor* TraceRecordExtension() {
  static const auto* ext =
      google::protobuf::DescriptorPool::generated_pool()->FindExtensionByNumber(
          MessageSet::descriptor(), 6076542);
  return ext;
}

TraceRecord::SpanType SpanTypeOf(Type t, bool* ok) {
  // The span-type table of package start-up.
  static const std::map<Type, TraceRecord::SpanType>* types =
      new std::map<Type, TraceRecord::SpanType>{{kLocal, TraceRecord::SPAN_LOCAL},
                                                {kClient, TraceRecord::SPAN_CLIENT_HALF},
                                                {kServer, TraceRecord::SPAN_SERVER_HALF}};
  auto it = types->find(t);
  *ok = it != types->end();
  return *ok ? it->second : TraceRecord::SPAN_UNKNOWN;
}

// "host:port" to host; the whole text when it does not split.
std::string_view PeerHost(std::string_view addr) {
  // "[::1]:80" gives "::1". Without a port after the bracket the text is returned whole, brackets
  // included.
  if (!addr.empty() && addr[0] == '[') {
    const size_t end = addr.find(']');
    if (end != std::string_view::npos && end + 1 < addr.size() && addr[end + 1] == ':') {
      return addr.substr(1, end - 1);
    }
    return addr;
  }
  const size_t colon = addr.find(':');
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos)
    return addr;
  return addr.substr(0, colon);
}

}  // namespace

// Each call is made for its side effect of building a function-local static, so that later spans
// find these tables ready.
void internal::InitSpanTables() {
  ErrTracingOff();
  TraceHeaderKey();
  bool ok;
  SpanTypeOf(kLocal, &ok);
}

std::string Discarded::String() const { return platform::Sprintf("(%d events discarded)", n); }

const std::string& TraceHeaderKey() {
  static const std::string* key =
      new std::string(platform::CanonicalHeaderKey("X-Zunderby-OrvelTraceInfo"));
  return *key;
}

bool TracingEnabled(const Span* s) { return s != nullptr && s->TracingEnabled(); }

// A speculative span counts as traced as well: it collects annotations and is written on Finish
// like a sampled one.
bool Span::TracingEnabled() const {
  return (Mask.load(std::memory_order_relaxed) & (kSampled | kSpeculative)) != 0;
}

// Makes the sampling decision once, at the start, and leaves it in Mask. A root draws a new trace
// id; a child keeps its parent's and decides again only in the case below. A span object can be
// reused, so each field that the last use may have left is set again.
void Span::Start(const Span* parent, trace::Type type, std::string_view name) {
  ID = internal::NewSpanID();
  InitiatorID = 0;
  const Time now = Now();
  internal::Interval iv = internal::GetInterval();
  uint64_t period = iv.period;
  trace::Mask mask;
  bool decide = true;
  if (parent != nullptr) {
    TraceID = parent->TraceID;
    ParentID = parent->ID;
    mask = parent->Mask.load(std::memory_order_relaxed);
    SamplingProbability = parent->SamplingProbability;
    // A traced parent without an initiator passes on 1, so that a traced child does not carry 0.
    // Otherwise the parent's value is inherited without bit 33, since the child did not begin the
    // tracing.
    InitiatorID = parent->TracingEnabled() && parent->InitiatorID == 0
                      ? 1
                      : parent->InitiatorID & ~(uint64_t{1} << 33);
    const uint64_t parent_period = internal::PeriodOf(parent->SamplingProbability);
    // Children of a locally made root decide again when the current period is smaller than the
    // parent's, as after an override to 1 in 100. An untraced parent has probability 0, hence
    // period 0, and always leads to a new decision. Spans whose root came from elsewhere keep the
    // decision they were given.
    decide = (mask & kRootMade) != 0 && (parent_period == 0 || period < parent_period);
  } else {
    TraceID = internal::NewSpanID();
    ParentID = 0;
    // The slot fills the top eight bits, leaving the flag bits below free.
    mask = internal::TimeSlot(now) << 24 | kRootMade;
    // A probability the caller set beforehand counts for roots, but gives way while a timed
    // override runs, which an expiration reveals.
    if (SamplingProbability > 0 && SamplingProbability <= 1 && iv.expiration == Time{}) {
      period = internal::PeriodOf(SamplingProbability);
    }
  }
  if (decide) {
    SamplingProbability = period != 0 ? 1.0 / static_cast<double>(period) : 0;
    // A failed check leaves the inherited bits alone, so a child of a sampled parent stays
    // sampled. Passing also removes the speculative bits, because the span is now sampled
    // outright.
    if (internal::Passes(TraceID, period)) {
      mask = (mask | kSampled) & ~(kSpeculative | kSpeculativeAux);
      InitiatorID = internal::InitiatorIDFromCurrentProcess();
    }
  }
  // The speculative chance comes last and applies just to spans that nothing else has selected,
  // with a probability flag of its own.
  if ((mask & (kSampled | kSpeculative)) == 0) {
    const uint64_t sp =
        internal::PeriodOf(internal::F().speculative_probability->load(std::memory_order_relaxed));
    if (internal::Passes(TraceID, sp)) {
      mask |= kSpeculative | kSpeculativeAux;
      InitiatorID = internal::InitiatorIDFromCurrentProcess();
    }
  }
  Mask.store(mask, std::memory_order_relaxed);
  Type = type;
  start_ = now;
  name_ = std::string(name);
  {
    std::lock_guard<std::mutex> l(mu_);
    annotation_.reset();
  }
  // An untraced span must not keep an inherited initiator or a probability. The zero also makes
  // its children decide anew if the root was made here.
  if ((mask & (kSampled | kSpeculative)) == 0) {
    SamplingProbability = 0;
    InitiatorID = 0;
  }
}

// Continues the caller's trace when the peer address passes IsZunderbyIP and the header decodes.
// In the other cases it starts a new root, so a bad header costs the link to the caller but not
// the request.
void Span::StartHTTP(const platform::HttpRequest& request, std::string_view name) {
  const std::optional<ipaddress::IP> ip = ipaddress::ParseIP(PeerHost(request.remote_addr));
  const bool trusted = ip.has_value() && zunderbyip::IsZunderbyIP(*ip);
  const std::string value = request.headers.Get(TraceHeaderKey());
  if (value.empty() || !trusted) {
    Start(nullptr, kServer, name);
    return;
  }
  platform::Result<TraceContextProto> tc = DecodeTraceContext(value);
  if (!tc.ok()) {
    log::Errorf("Bad HTTP trace header: %+v: %v", internal::DescribeRequest(request), tc.error());
    Start(nullptr, kServer, name);
    return;
  }
  TraceID = tc->trace_id();
  ID = tc->span_id();
  // Deprecated in the schema, still what peers send and expect.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  ParentID = tc->parent_span_id();
#pragma GCC diagnostic pop
  Mask.store(tc->trace_mask(), std::memory_order_relaxed);
  Type = kServer;
  // Mask has to be stored before this line, which reads it through TracingEnabled. A traced caller
  // that sent no initiator gets 1, as in Start; an untraced one gets 0.
  InitiatorID = TracingEnabled() ? (tc->has_initiator_id() ? tc->initiator_id() : 1) : 0;
  start_ = Now();
  name_ = std::string(name);
}

void Span::AlwaysSample() {
  if (internal::F().disable_forced->load(std::memory_order_relaxed)) return;
  // Read before the bit is set. A span that was already traced, even speculatively, keeps the
  // initiator it has.
  const bool was = TracingEnabled();
  Mask.fetch_or(kSampled, std::memory_order_relaxed);
  SamplingProbability = 1.0;
  if (!was) InitiatorID = internal::InitiatorIDFromCurrentProcess();
}

void Span::NeverSample() {
  Mask.fetch_and(~kSampled, std::memory_order_relaxed);
  SamplingProbability = 0;
  InitiatorID = 0;
}

Error Span::CanLog() const {
  if (!TracingOn() || !TracingEnabled()) return ErrTracingOff();
  return Error();
}

void Span::LogRefusal(const Error& err, const std::source_location& site) {
  if (!err) return;
  if (log::Verbose v = log::VDepth(site, 1)) v.InfoDepth(site, err.message());
}

// Adds an annotation to a channel and holds each channel to 1024 entries, however long the span
// runs.
void Span::Append(trace::Chan channel, std::string_view key, Value v) {
  constexpr size_t kCap = 1024;
  constexpr size_t kKeepFirst = 511;
  // Taken before the lock, so the time does not include waiting for it; two threads may therefore
  // append in a different order from their times.
  const Time now = Now();
  std::lock_guard<std::mutex> l(mu_);
  if (!annotation_)
    annotation_ = std::make_unique<std::map<trace::Chan, std::vector<Annotation>>>();
  auto [it, fresh] = annotation_->try_emplace(channel);
  std::vector<Annotation>& list = it->second;
  if (fresh) list.reserve(10);
  if (list.size() >= kCap) {
    // Keep the first 511 and the latest 512; one marker in between counts
    // what was dropped.
    int64_t n = 2;
    if (const Discarded* d = std::get_if<Discarded>(&list[kKeepFirst].value)) n = d->n + 1;
    // Must be read before the erase; the marker carries the time of the event dropped last.
    const Time dropped_ts = list[kKeepFirst + 1].ts;
    list.erase(list.begin() + kKeepFirst + 1);
    list[kKeepFirst] = Annotation{dropped_ts, std::string(), Discarded{n}};
  }
  list.push_back(Annotation{now, std::string(key), std::move(v)});
}

// Returns a copy, since the lock ends with the call and other threads may go on appending.
std::map<trace::Chan, std::vector<Annotation>> Span::Annotations() const {
  std::lock_guard<std::mutex> l(mu_);
  return annotation_ ? *annotation_ : std::map<trace::Chan, std::vector<Annotation>>{};
}

// Copies the annotations into the record, with channels in ascending order because the map is
// sorted.
void Span::FillChannelEntries(TraceRecord* r) {
  std::lock_guard<std::mutex> l(mu_);
  if (!annotation_) return;
  for (const auto& [channel, list] : *annotation_) {
    TraceRecord::ChannelEntry* ce = r->add_channelentry();
    ce->set_channel_id(channel);
    for (const Annotation& a : list) {
      TraceRecord::ChannelEntry::AnnotationEntry* ae = ce->add_annotationentry();
      ae->set_timestamp(internal::UnixSeconds(a.ts));
      if (!a.key.empty()) ae->set_key(a.key);
      std::visit(
          [ae](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
              ae->set_string_value(v);
            } else if constexpr (std::is_same_v<T, int32_t>) {
              ae->set_int32_value(v);
            } else if constexpr (std::is_same_v<T, int64_t>) {
              ae->set_int64_value(v);
            } else if constexpr (std::is_same_v<T, double>) {
              ae->set_double_value(v);
            } else if constexpr (std::is_same_v<T, bool>) {
              ae->set_boolean_value(v);
            } else if constexpr (std::is_same_v<T, Rendered>) {
              ae->set_string_value(v.text());
            } else if constexpr (std::is_same_v<T, Discarded>) {
              ae->set_string_value(v.String());
            } else {
              // The remaining alternative is a function that fills the message itself. It runs
              // with mu_ held, so it must not call Append or Annotations on this span, which would
              // wait for the same lock.
              v(ae->mutable_message_value());
            }
          },
          a.value);
    }
  }
}

void Span::Finish() {
  // A zero start time means "not running". It catches a Finish without Start as well as a second
  // Finish.
  if (start_ == Time{}) {
    log::Errorf("span %v finished without matching start", name_);
    return;
  }
  if (TracingOn() && TracingEnabled()) {
    end_ = Now();
    TraceRecord r;
    r.set_rpc_id(ID);
    r.set_global_id(TraceID);
    r.set_process_id(globalpid::Get());
    r.set_trace_mask(static_cast<int32_t>(Mask.load(std::memory_order_relaxed)));
    // The field is marked deprecated; readers still expect it.
    r.GetReflection()->SetDouble(&r,
                                 TraceRecord::descriptor()->FindFieldByName("sampling_probability"),
                                 SamplingProbability);
    r.set_name(name_);
    r.set_local_start_time(internal::UnixSeconds(start_));
    r.set_local_end_time(internal::UnixSeconds(end_));
    r.set_local_stop_time(internal::UnixSeconds(end_));
    bool known = false;
    const TraceRecord::SpanType st = SpanTypeOf(Type, &known);
    // The field stays unset for a type outside the table, so no guess is written.
    if (known) r.set_span_type(st);
    if (ParentID != 0) r.set_parent_span_id(ParentID);
    if ((InitiatorID & (uint64_t{1} << 33)) != 0) r.set_tracing_initiator(true);
    r.set_initiator_id(InitiatorID);
    FillChannelEntries(&r);
    // The text form is built only at verbosity 1, as it is costly next to the record itself.
    if (log::Verbose v = log::V(1)) v.Infof("TraceRecord: %v", prototext::TextString(r));
    internal::WriteRecord(TraceRecordExtension(), r);
  }
  // Done for untraced spans too, so that a repeated Finish is reported and cannot write the record
  // twice. The annotations stay readable until the next Start.
  start_ = Time{};
}

// Builds the context that a peer continues from in StartHTTP. A null span gives null. The
// probability travels as its period, so 0.01 is sent as 100 and an unset one as 0.
std::unique_ptr<TraceContextProto> ToTraceContextProto(const Span* s) {
  if (s == nullptr) return nullptr;
  auto tc = std::make_unique<TraceContextProto>();
  tc->set_trace_id(s->TraceID);
  tc->set_span_id(s->ID);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  tc->set_parent_span_id(s->ParentID);
  tc->set_trace_mask(s->Mask.load(std::memory_order_relaxed));
  tc->set_inverse_sampling_probability(
      static_cast<double>(internal::PeriodOf(s->SamplingProbability)));
#pragma GCC diagnostic pop
  tc->set_initiator_id(s->InitiatorID);
  return tc;
}

platform::Result<TraceContextProto> DecodeTraceContext(std::string_view text) {
  std::string padded(text);
  // Senders may leave the padding out: 22 characters get two signs and 23 get one. A remainder of
  // 1 cannot be valid; it gets three, and the decoder refuses padding in the second place.
  if (padded.size() % 4 != 0) padded.append(4 - padded.size() % 4, '=');
  platform::Result<std::string> raw = DecodeBase64URL(padded);
  if (!raw.ok()) return raw.error();
  TraceContextProto tc;
  // Required fields are checked here as well, so bytes that decode but lack an id or the mask
  // return an error and not a half-filled context.
  if (Error err = prototext::Unmarshal(*raw, &tc)) return err;
  return tc;
}

}  // namespace zb::trace
