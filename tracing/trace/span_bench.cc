// The costs a traced call adds: starting and finishing a span that is not
// sampled (almost every span), and finishing a sampled one, which builds and
// serialises its record and offers it to the queue. The reference is the
// serialisation of the same record alone.
#include <benchmark/benchmark.h>

#include "platform/prototext/codec.h"
#include "tracing/trace/internal.h"
#include "tracing/trace/trace.h"

namespace zb::trace {
namespace {

void BM_StartFinishUnsampled(benchmark::State& state) {
  internal::SetQueueForTest(platform::make_chan<std::string>(internal::kQueueCapacity));
  internal::StoreInterval(internal::Interval{0, Time{}});
  Span s;
  for (auto _ : state) {
    s.Start(nullptr, kClient, "Sent.svc.Method");
    s.Log(0, "client req payload", int64_t{100});
    s.Finish();
  }
  internal::SetQueueForTest(nullptr);
}
BENCHMARK(BM_StartFinishUnsampled);

void BM_FinishSampled(benchmark::State& state) {
  auto q = platform::make_chan<std::string>(internal::kQueueCapacity);
  internal::SetQueueForTest(q);
  internal::StoreInterval(internal::Interval{1, Time{}});
  Span s;
  for (auto _ : state) {
    s.Start(nullptr, kClient, "Sent.svc.Method");
    s.Log(0, "client req payload", int64_t{100});
    s.Log(0, "client finished", "ok");
    s.Finish();
    state.PauseTiming();
    while (q->TryRecv()) {
    }
    state.ResumeTiming();
  }
  internal::SetQueueForTest(nullptr);
  internal::StoreInterval(internal::Interval{131072, Time{}});
}
BENCHMARK(BM_FinishSampled);

void BM_SerializeRecordOnly(benchmark::State& state) {
  TraceRecord r;
  r.set_rpc_id(1);
  r.set_global_id(2);
  r.set_name("Sent.svc.Method");
  auto* ce = r.add_channelentry();
  ce->set_channel_id(0);
  for (const char* t : {"client req payload", "client finished"}) {
    auto* ae = ce->add_annotationentry();
    ae->set_timestamp(1.7e9);
    ae->set_string_value(t);
  }
  for (auto _ : state) benchmark::DoNotOptimize(prototext::Marshal(r));
}
BENCHMARK(BM_SerializeRecordOnly);

}  // namespace
}  // namespace zb::trace
