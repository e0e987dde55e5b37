// Text form of a realistic tail response, against the library's own
// one-line form of the same message in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <google/protobuf/struct.pb.h>

#include "platform/prototext/text.h"
#include "prototext/testdata/text3.pb.h"

namespace {

using namespace tailwick::test;

// Builds the same message on every call: eight entries, the even ones with a text payload and the
// odd ones with a JSON struct, plus one suppression record. No clock or random input goes in, so
// the benchmarks that call it print the same content and their figures can be set side by side.
TailLogEntriesResponse MakeResponse() {
  TailLogEntriesResponse r;
  for (int i = 0; i < 8; ++i) {
    LogEntry* e = r.add_entries();
    e->set_log_name("projects/my-project/logs/run.googleapis.com%2Frequests");
    auto* res = e->mutable_resource();
    res->set_type("cloud_run_revision");
    (*res->mutable_labels())["service_name"] = "frontend";
    (*res->mutable_labels())["revision_name"] = "frontend-00042-abc";
    (*res->mutable_labels())["location"] = "europe-west1";
    (*res->mutable_labels())["project_id"] = "my-project";
    if (i % 2 == 0) {
      // The quotes and the tab need escaping, so quoting does more here than copy plain
      // characters.
      e->set_text_payload("GET /api/v1/items?page=3 200 \"Mozilla/5.0\"\tlatency=12.5ms");
    } else {
      auto& f = *e->mutable_json_payload()->mutable_fields();
      f["message"].set_string_value("request finished");
      f["latency_ms"].set_number_value(12.5);
      f["ok"].set_bool_value(true);
    }
    e->mutable_timestamp()->set_seconds(1700000000 + i);
    e->mutable_timestamp()->set_nanos(123456789);
    e->mutable_receive_timestamp()->set_seconds(1700000001 + i);
    // Entries 0, 3 and 6 get WARNING, the other five INFO.
    e->set_severity(i % 3 == 0 ? WARNING : INFO);
    e->set_insert_id("65a1b2c3000d4e5f6a7b8c9d");
    auto* h = e->mutable_http_request();
    h->set_request_method("GET");
    h->set_request_url("https://frontend.example.com/api/v1/items?page=3");
    h->set_status(200);
    h->set_response_size(5123);
    h->set_user_agent("Mozilla/5.0 (X11; Linux x86_64)");
    h->set_remote_ip("203.0.113.7");
    // 12500000 nanoseconds is 12.5 ms; seconds stays unset and so takes no room in the text.
    h->mutable_latency()->set_nanos(12500000);
    (*e->mutable_labels())["instanceId"] = "00c61b117c4b2a9e";
    (*e->mutable_labels())["env"] = "prod";
    e->set_trace("projects/my-project/traces/4bf92f3577b34da6a3ce929d0e0e4736");
    e->set_span_id("00f067aa0ba902b7");
    e->set_trace_sampled(true);
  }
  auto* s = r.add_suppression_info();
  s->set_reason(TailLogEntriesResponse::SuppressionInfo::RATE_LIMIT);
  s->set_suppressed_count(17);
  return r;
}

void BM_TextString(benchmark::State& state) {
  TailLogEntriesResponse r = MakeResponse();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = zb::prototext::TextString(&r);
    // Counts characters printed, not wire size, so bytes per second also depends on how long the
    // form is; items per second compares two forms more directly.
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_TextString);

// Reference: the library's own one-line form.
void BM_ShortDebugString(benchmark::State& state) {
  TailLogEntriesResponse r = MakeResponse();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = r.ShortDebugString();
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ShortDebugString);

// Both in one loop: "speedup" is the reference's time over ours (want >= 1).
void BM_SpeedupOverShortDebugString(benchmark::State& state) {
  TailLogEntriesResponse r = MakeResponse();
  std::chrono::nanoseconds ours{0}, ref{0};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::string a = zb::prototext::TextString(&r);
    auto t1 = std::chrono::steady_clock::now();
    std::string b = r.ShortDebugString();
    auto t2 = std::chrono::steady_clock::now();
    // Both strings are consumed after t2 and freed at the end of the iteration, so neither cost
    // falls inside a timed span.
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    ours += t1 - t0;
    ref += t2 - t1;
  }
  // A ratio of summed times, not a mean of ratios: 300 ns for the reference against 200 ns for
  // ours gives 1.5. The test on ours avoids a division by zero when the clock saw no time pass.
  state.counters["speedup"] =
      ours.count() > 0 ? static_cast<double>(ref.count()) / ours.count() : 0;
}
BENCHMARK(BM_SpeedupOverShortDebugString);

}  // namespace
