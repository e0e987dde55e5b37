// The per-frame wire helpers: writing and checking the checksum of a 1 KiB
// plain frame beside zlib's adler32 over the same bytes, and a status
// written into a response header and read back.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <memory>
#include <string>

#include "base/rpcstatus/rpcstatus.h"
#include "net/rpc/rpc.pb.h"
#include "rpc/schema/frame.h"
#include "rpc/schema/status.h"

namespace {

struct Frame {
  std::string header;
  std::string payload;
  Frame() {
    RPC_Request r;
    r.set_id(0x1234567890abcdef);
    r.set_method("/LoggingServiceV2.TailLogEntries");
    r.set_deadline(30);
    r.set_payload_format(0);
    r.set_original_payload_size(1024 - 64);
    header = r.SerializeAsString();
    payload.assign(1024 - header.size(), 'x');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131);
  }
};

void BM_ChecksumWriteAndCheck(benchmark::State& state) {
  Frame f;
  std::string section;
  for (auto _ : state) {
    section.clear();
    zb::rpcschema::AppendChecksummedHeader(&section, f.header, f.payload);
    auto h = zb::rpcschema::CheckChecksum(section, f.payload);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_ChecksumWriteAndCheck);

// The reference: the two Adler-32 passes that writing and checking need,
// straight from zlib.
void BM_ZlibAdler32Pair(benchmark::State& state) {
  Frame f;
  std::string frame = f.header + f.payload;
  for (auto _ : state) {
    for (int pass = 0; pass < 2; ++pass) {
      uLong a =
          adler32(1, reinterpret_cast<const Bytef*>(frame.data()), static_cast<uInt>(frame.size()));
      benchmark::DoNotOptimize(a);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_ZlibAdler32Pair);

void BM_StatusRoundTrip(benchmark::State& state) {
  auto s = std::make_shared<zb::status::Status>(zb::rpcstatus::APPSpace(), 7, "boom");
  RPC_Response h;
  for (auto _ : state) {
    h.Clear();
    zb::rpcschema::MarshalStatus(&h, s.get(), false);
    zb::status::StatusPtr back = zb::rpcschema::UnmarshalStatus(h);
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_StatusRoundTrip);

}  // namespace
