// Fuzzes an address connection's reader over arbitrary frames from the
// server side of an established connection. The first input byte picks the
// wire version (bits 0-3, added to 4), whether the session is the test
// session with fixed keys (bit 4) and how many bytes each socket read hands
// out (bits 5-7, 0: no bound); the rest is what the server sends. The reader
// must end (the stream ends at the input's end) with the connection closed
// and the address either given up for good or about to redial, and every
// call in the table must have been told.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "rpc/rpc/clientconn.h"
#include "rpc/rpc/conn.h"
#include "rpc/rpc/rpc.h"
#include "rpc/rpc/testhook.h"
#include "rpc/rpctesting/fuzzframes.h"
#include "rpc/rpctesting/testauth.h"

namespace {

struct noDial {
  noDial() {
    // Redials of the closed address sleep no time and fail at once.
    zb::rpc::testhook::SetClientClock({nullptr, [](zb::platform::Duration) {}});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zb::rpc;
  using namespace zb::rpctesting;
  static noDial once;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::shared_ptr<AuthInfo> auth = fuzzframes::Session((mode & 0x10) != 0, "fuzz");
  auto c = std::make_shared<conn>(
      false,
      std::make_unique<memSocket>(std::string(reinterpret_cast<const char*>(data + 1), size - 1),
                                  (mode >> 5) & 7),
      "127.0.0.1:1", "", auth);
  c->recvLimit = 1 << 20;
  c->setProtocol(4 + (mode & 0x0f));

  auto cc = std::make_shared<ClientConn>();
  cc->addr = "127.0.0.1:1";
  cc->dialFunc = [](const std::string&, const std::string&,
                    zb::netqos::Class) -> zb::platform::Result<std::unique_ptr<netSocket>> {
    return zb::platform::NewError("fuzz: no dialing");
  };
  auto nc = std::make_shared<netAddrConn>();
  nc->cc = cc.get();
  nc->ccRef = cc;
  nc->addr = cc->addr;
  nc->protocol = "tcp";
  nc->dialed = true;
  nc->conn = c;
  auto info = std::make_shared<netAddrInfo>();
  info->cc = cc.get();
  info->nc = nc;
  info->addrUp = true;
  info->mayRedial = true;
  cc->infos[cc->addr] = info;
  cc->nup = 1;
  auto call = std::make_shared<Call>();
  call->id = 7;
  call->eventQueue = std::make_shared<eventQueue<clientEventRef>>();
  nc->active.add(call->id, call);

  nc->reader(c);

  if (!nc->closing || !nc->st) std::abort();
  // The call saw its responses and then the close.
  bool closed = false;
  for (;;) {
    clientEventRef ev = call->eventQueue->pop();
    if (ev->kind == 2) {
      closed = true;
      if (ev->status != nc->st) std::abort();
      break;
    }
    if (ev->kind != 1 || ev->resp.id() != 7) std::abort();
    freeEventFrame(ev);
  }
  if (!closed) std::abort();
  (void)cc->Close();
  return 0;
}
