// Request tracing: spans, the sampling decision, annotations, and the trace
// records that finished sampled spans become.
//
//   auto span = std::make_shared<trace::Span>();
//   span->Start(parent.get(), trace::kClient, "Sent.pkg.Service.Method");
//   span->Log(0, "client req payload", int64_t{n});
//   ...
//   span->Finish();   // a sampled span is queued for the trace writer
//
// Records leave the process only through the one writer task that the
// framework's start-up chooses (the local agent or the trace files); where
// the framework never starts, tracing stays off and spans cost a few integer
// operations.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "net/proto2/bridge/proto/message_set.pb.h"
#include "perftools/tracing/proto/tracecontext.pb.h"
#include "perftools/tracing/proto/tracerecord.pb.h"
#include "platform/error.h"
#include "platform/fmt.h"
#include "platform/http.h"
#include "platform/result.h"

namespace zb::trace {

using MessageSet = proto2::bridge::MessageSet;
using perftools::tracing::TraceContextProto;

// Trace-mask bits.
using Mask = uint32_t;
inline constexpr Mask kSampled = 0x1;
inline constexpr Mask kSpeculativeAux = 0x2;
inline constexpr Mask kRootMade = 0x80;
inline constexpr Mask kSpeculative = 0x8000;

// Span kinds.
using Type = int8_t;
inline constexpr Type kLocal = 0;
inline constexpr Type kClient = 1;
inline constexpr Type kServer = 2;

// An annotation channel (the numbering of ChannelIDValues.Values).
using Chan = uint32_t;

using Time = std::chrono::system_clock::time_point;

// Stands for annotations dropped from a full channel.
struct Discarded {
  int64_t n = 0;
  std::string String() const;  // "(N events discarded)"
};

// A deferred producer: fills a MessageSet when the record is built.
using MessageSetProducer = std::function<void(MessageSet*)>;

// An annotation value, kept unrendered until the span finishes.
struct Rendered {
  std::function<std::string()> text;
};
using Value = std::variant<std::string, int32_t, int64_t, double, bool, Rendered,
                           MessageSetProducer, Discarded>;

struct Annotation {
  Time ts;
  std::string key;
  Value value;
};

namespace internal {
template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

// The accepted kinds as a Value; false for any other type.
template <class V>
bool ToValue(const V& v, Value* out) {
  using T = std::remove_cvref_t<V>;
  if constexpr (std::is_same_v<T, bool>) {
    *out = v;
  } else if constexpr (std::is_same_v<T, int32_t>) {
    *out = v;
  } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, long long> ||
                       std::is_same_v<T, long>) {
    *out = static_cast<int64_t>(v);
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    *out = static_cast<double>(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    *out = std::string(std::string_view(v));
  } else if constexpr (std::is_invocable_r_v<void, const T&, MessageSet*> &&
                       std::is_copy_constructible_v<T>) {
    *out = MessageSetProducer(v);
  } else if constexpr (HasString<T> && std::is_copy_constructible_v<T>) {
    *out = Rendered{[v] { return std::string(v.String()); }};
  } else {
    return false;
  }
  return true;
}
}  // namespace internal

// One unit of work. A plain record: zero it (or reuse it) and call Start or
// StartHTTP. Start, StartHTTP, Finish, AlwaysSample, NeverSample and
// ToTraceContextProto belong to the owner; Log may be called from any thread.
class Span {
 public:
  Span() = default;
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  uint64_t TraceID = 0;
  uint64_t ID = 0;
  uint64_t ParentID = 0;
  // Read without a lock by annotating threads.
  std::atomic<trace::Mask> Mask{0};
  trace::Type Type = kLocal;
  double SamplingProbability = 0;
  uint64_t InitiatorID = 0;

  // Starts this span as a child of `parent` (nullptr: a root) and decides
  // whether it is sampled.
  void Start(const Span* parent, trace::Type type, std::string_view name);
  // Starts a server span for an incoming request: a continuation of the
  // trace in its trace-context header when the peer is one of the
  // operator's own addresses, else a root.
  void StartHTTP(const platform::HttpRequest& request, std::string_view name);
  // Ends the span; a sampled span, while tracing is on, becomes a trace
  // record on the trace queue. The span then counts as not started.
  void Finish();

  // Adds an annotation; refusals only reach the verbose log.
  template <class V>
  void Log(trace::Chan channel, std::string_view key, const V& value,
           const std::source_location& site = std::source_location::current()) {
    LogRefusal(log(channel, key, value), site);
  }
  // The same, giving the refusal.
  template <class V>
  platform::Error log(trace::Chan channel, std::string_view key, const V& value) {
    if (platform::Error err = CanLog()) return err;
    Value v;
    if (!internal::ToValue(value, &v)) {
      return platform::NewError("cannot handle type " +
                                platform::TypeName<std::remove_cvref_t<V>>() + " annotation");
    }
    Append(channel, key, std::move(v));
    return platform::Error();
  }

  void AlwaysSample();
  void NeverSample();
  bool TracingEnabled() const;

  // The annotations so far, per channel (copies, for inspection).
  std::map<trace::Chan, std::vector<Annotation>> Annotations() const;
  bool Started() const { return start_ != Time{}; }
  const std::string& name() const { return name_; }

 private:
  platform::Error CanLog() const;
  void Append(trace::Chan channel, std::string_view key, Value v);
  static void LogRefusal(const platform::Error& err, const std::source_location& site);
  void FillChannelEntries(::TraceRecord* r);

  Time start_{};
  Time end_{};
  std::string name_;
  mutable std::mutex mu_;  // guards annotation_
  std::unique_ptr<std::map<trace::Chan, std::vector<Annotation>>> annotation_;
};

bool TracingEnabled(const Span* s);
// The span as a trace context (nullptr for a null span).
std::unique_ptr<TraceContextProto> ToTraceContextProto(const Span* s);

// The trace-context header value decoded: base64url with the padding made
// up, then a TraceContextProto with its required fields.
platform::Result<TraceContextProto> DecodeTraceContext(std::string_view text);

// The canonical name of the trace-context header.
const std::string& TraceHeaderKey();

// Whether the trace queue exists (a writer was started).
bool TracingOn();

// The /tracez page: temporary control over the sampling period.
void ZHandler(platform::HttpResponseWriter& w, const platform::HttpRequest& r);

void Init();

}  // namespace zb::trace
