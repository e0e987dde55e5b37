// The span hook of the call hooks over calls whose span is sampled, with
// what a peer decides: the payloads, the status, the sequence numbers and
// the security of the frames. Input: one byte of switches (bit 0: a server
// call, else a client one; bit 1: speculative instead of sampled; bit 2:
// encrypted; bit 3: signed; bit 4: streaming; bit 5: the client's caller
// holds the span too), one byte of deadline seconds, one byte of status code,
// then events, each one byte (the event, modulo the hook events) and a
// payload of one length byte and that many bytes. Nothing may crash, and
// every event leaves the call's request trace there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "base/rpcstatus/rpcstatus.h"
#include "base/status/status.h"
#include "platform/context.h"
#include "rpc/rpc/call.h"
#include "rpc/rpc/callhooks.h"
#include "rpc/rpc/clientconn.h"
#include "rpc/rpc/hooks.h"
#include "testing/logcapture.h"
#include "tracing/trace/trace.h"
#include "tracing/tracekey/tracekey.h"

namespace {

using namespace zb::rpc;

constexpr hookEvent kEvents[] = {hookClientStart, hookClientRequestSent,     hookMessageReceived,
                                 hookClientEnd,   hookServerRequestReceived, hookServerMessageSent,
                                 hookServerEnd,   hookClientResponseReceived};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A caller without a span logs why each record was dropped.
  static auto* quiet = new zb::testutil::QuietLogs;  // never destroyed
  (void)quiet;
  if (size < 3) return 0;
  static auto* channel = new ClientConn;  // never dials
  const uint8_t sw = data[0];
  auto span = std::make_shared<zb::trace::Span>();
  span->Start(nullptr, zb::trace::kLocal, "Recv.fuzz.Method");
  span->Mask = (sw & 2) ? zb::trace::kSpeculative : zb::trace::kSampled;
  auto c = std::make_shared<Call>();
  if (sw & 1) {
    c->ClientInit(nullptr, zb::platform::Background());
  } else {
    c->client = channel;
    c->parentCtx = zb::platform::Background();
    if (sw & 32) {
      c->parentCtx = zb::platform::WithValue(c->parentCtx, &zb::tracekey::TraceContextKey(), span);
    }
  }
  c->span = span;
  c->service = "fuzz.Service";
  c->monitoringName = c->service;
  c->methodName = "Method";
  c->req = std::make_shared<::RPC_Request>();
  c->req->set_method("/fuzz.Service.Method");
  c->req->set_deadline(data[1]);
  c->Start = std::chrono::system_clock::now();
  c->id = 7;
  c->encrypted = sw & 4;
  c->signed_ = sw & 8;
  c->streaming = sw & 16;
  if (data[2] != 0) {
    c->status = std::make_shared<zb::status::Status>(zb::rpcstatus::RPCSpace(), data[2] % 25,
                                                     "fuzz status");
  }
  std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  for (int i = 0; i < 64 && rest.size() >= 2; i++) {
    const hookEvent ev = kEvents[static_cast<uint8_t>(rest[0]) % std::size(kEvents)];
    const size_t n = std::min<size_t>(static_cast<uint8_t>(rest[1]), rest.size() - 2);
    const std::string_view pay = rest.substr(2, n);
    rest.remove_prefix(2 + n);
    Payload p{pay, static_cast<int64_t>(pay.size()), static_cast<int64_t>(pay.size()),
              static_cast<int64_t>(pay.size()) + 40};
    if (n % 5 == 4) p.Pay.reset();  // a frame without a message
    c->seqno = i;
    orvelHook(ev, c.get(), p);
    if (!c->trace) std::abort();
  }
  return 0;
}
