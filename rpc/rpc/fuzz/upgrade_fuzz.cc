// The upgrade reply comes from whatever answers on the dialled port.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "rpc/rpc/conn.h"
#include "rpc/rpc/dial.h"
#include "rpc/rpctesting/testauth.h"
#include "rpc/upgrade/upgrade.h"

namespace {

// Feeds `text` in pieces whose sizes come from the first byte, so that line
// ends split across pieces are exercised.
struct Outcome {
  bool done = false;
  bool failed = false;
  size_t used = 0;
  zb::upgrade::httpHead head;
};
Outcome Parse(std::string_view text, size_t step) {
  Outcome o;
  zb::upgrade::httpHeadParser p;
  while (!p.Done() && o.used < text.size()) {
    std::string_view piece = text.substr(o.used, step);
    auto n = p.Feed(piece);
    if (!n.ok()) {
      o.failed = true;
      return o;
    }
    // Never more than it was given, nothing past the empty line.
    if (*n > piece.size()) std::abort();
    if (*n < piece.size() && !p.Done()) std::abort();
    o.used += *n;
    if (o.used > zb::upgrade::kMaxHeaderBlock) std::abort();
  }
  o.done = p.Done();
  o.head = p.Head();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 64;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  Outcome a = Parse(text, step);
  Outcome b = Parse(text, text.size() + 1);
  // The result does not depend on how the bytes arrived.
  if (a.done != b.done || a.failed != b.failed || (a.done && a.used != b.used)) std::abort();
  if (a.done) {
    std::string_view block = text.substr(0, a.used);
    if (block.size() < 2 || block.back() != '\n') std::abort();
    auto reply = zb::upgrade::interpretReplyHead(a.head);
    if (reply.ok() && (reply->code < 100 || reply->code > 999 || reply->contentLength < -1))
      std::abort();
    (void)zb::upgrade::interpretRequestHead(a.head);
    const std::string v = a.head.Get(zb::upgrade::kHeaderRpcProtocolVersion);
    auto n = zb::upgrade::parseProtocolVersionResponse("X-Zunderby-Rpcprotocolversion", v, 4, 9);
    if (n.ok() && (*n < 4 || *n > 9)) std::abort();
  }

  // The reply read from a connection, arriving in pieces: a reply that is
  // accepted took exactly its head and announced body from the stream, and
  // whatever followed is still there to read.
  using namespace zb::rpc;
  using namespace zb::rpctesting;
  auto sock = std::make_unique<memSocket>(std::string(text), step);
  memSocket* raw = sock.get();
  conn c(false, std::move(sock), "127.0.0.1:1", "t",
         std::make_shared<noAuth>(zb::platform::NewError("none"), "127.0.0.1:1"));
  auto v = readHTTPResponse(&c, &c.r, "");
  const size_t taken = raw->consumed() - c.r.Buffered();
  if (taken > text.size()) std::abort();
  if (v.ok()) {
    if (!a.done) std::abort();
    auto reply = zb::upgrade::interpretReplyHead(a.head);
    if (!reply.ok()) std::abort();
    const size_t want = a.used + static_cast<size_t>(std::max<int64_t>(reply->contentLength, 0));
    if (taken != want) std::abort();
    if (v->wire < 4 || v->wire > 9) std::abort();
  }
  return 0;
}
