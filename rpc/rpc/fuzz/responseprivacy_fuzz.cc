// A response's privacy context on its way from the wire to the caller's
// wrapper: frames read by a client connection, and the privacy context of
// each response header merged into the wrapper of the caller's context, as
// a call does with its responses. The first input byte picks the session
// (bit 0: the test session with fixed keys, else none), whether the merge is
// traced on a sampled span (bit 1), how the frames are given (bit 2: built
// around fuzzed fields, fuzzframes.h, else the raw bytes) and how many bytes
// each socket read hands out (bits 3-5, 0: no bound); the rest is what the
// server sends. Nothing may crash, and whatever the wrapper holds afterwards
// encodes, whole and in the part a server returns.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/flag/flag.h"
#include "net/rpc/rpc.pb.h"
#include "platform/context.h"
#include "platform/prototext/codec.h"
#include "privacy/propagation/propagation.h"
#include "privacy/wrapper/wrapper.h"
#include "rpc/rpc/codec.h"
#include "rpc/rpc/conn.h"
#include "rpc/rpctesting/fuzzframes.h"
#include "rpc/rpctesting/testauth.h"
#include "testing/logcapture.h"
#include "tracing/trace/trace.h"
#include "tracing/tracekey/tracekey.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zb::rpc;
  using namespace zb::rpctesting;
  static auto* quiet = new zb::testutil::QuietLogs;  // never destroyed
  (void)quiet;
  static const bool on = [] {
    return !zb::flag::Set("ddt_rpc_propagation", "true") && !zb::flag::Set("ddt_trace", "true");
  }();
  if (!on) std::abort();
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::shared_ptr<AuthInfo> auth = fuzzframes::Session((mode & 1) != 0, "peer:1");
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string stream =
      (mode & 4) ? fuzzframes::Build(rest, auth.get(), false) : std::string(rest);
  conn c(false, std::make_unique<memSocket>(stream, (mode >> 3) & 7), "127.0.0.1:1", "t", auth);
  c.recvLimit = 1 << 20;

  auto w = std::make_shared<zb::wrapper::PrivacyContextWrapper>();
  zb::platform::ContextPtr ctx = zb::platform::WithValue(
      zb::platform::Background(), static_cast<const void*>(&zb::wrapper::WrapperKey()), w);
  if (mode & 2) {
    auto span = std::make_shared<zb::trace::Span>();
    span->Start(nullptr, zb::trace::kLocal, "Sent.fuzz.Method");
    span->AlwaysSample();
    ctx = zb::platform::WithValue(ctx, &zb::tracekey::TraceContextKey(), span);
  }
  for (int i = 0; i < 32; i++) {
    RPC_Response hdr;
    readRPCReq r = startReadRPC(&c, &hdr);
    auto [m, err] = finishReadRPC(&c, &hdr, r.msg, r.n, r.err);
    if (err) break;
    msgfree(m);
    if (!hdr.has_privacy_context()) continue;
    zb::propagation::MergeFromResponse(
        ctx, std::make_shared<const zb::wrapper::PrivacyContext>(hdr.privacy_context()));
    if (auto all = w->Get(); all && !zb::prototext::Marshal(*all).ok()) std::abort();
    if (auto part = w->GetForResponse(); part && !zb::prototext::Marshal(*part).ok()) std::abort();
  }
  return 0;
}
