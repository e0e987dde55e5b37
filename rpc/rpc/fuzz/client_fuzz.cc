// Fuzzes the responses of a live client call: the test server, in a process
// of its own, plays the input to the call's request as response frames
// (header and payload, after a good handshake) and then serves the request
// as usual unless a frame drops the connection. The first input byte picks
// the channel (bit 0: the loopback_test protocol with the method at
// PRIVACY_AND_INTEGRITY, else none) and the method (bit 1: the legacy
// streaming one, else Echo); the rest is the server's script (its layout is
// described at scriptedFrame in testserver_main.cc). Whatever the frames,
// the call must end, with its status, well within its deadline.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/context.h"
#include "platform/fmt.h"
#include "platform/net.h"
#include "rpc/rpc/client.h"
#include "rpc/rpc/clientconn.h"
#include "rpc/rpc/testhook.h"
#include "rpc/rpc/types.h"
#include "rpc/rpctesting/loopbacktest.h"
#include "rpc/rpctesting/testserver_testutil.h"
#include "rpc/rpctesting/testservice.h"
#include "rpctest/testservice.pb.h"

namespace zb::rpc {
namespace testservice = ::zb::rpctesting::testservice;
namespace twoprocess = ::zb::rpctesting::twoprocess;
namespace {

using namespace std::chrono_literals;

using twoprocess::Fail;

// The server process (ending with the thread that started it), its control
// session and a client of each kind; made once.
struct world : twoprocess::servedClients {
  world() : servedClients(ZB_RPC_TESTSERVER) {
    // Redials after a dropped connection wait no time.
    testhook::SetClientClock({nullptr, [](platform::Duration) {}});
    std::thread([this] { Watch(); }).detach();
  }

  // A call that outlives its deadline by far is a finding.
  void Watch() {
    for (;;) {
      std::this_thread::sleep_for(1s);
      const int64_t since = callStart.load();
      if (since != 0 && NowMillis() - since > 30000) Fail("a call did not end within 30 s");
    }
  }
  static int64_t NowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  std::atomic<int64_t> callStart{0};
};

world& W() {
  static world* w = new world;
  return *w;
}

}  // namespace
}  // namespace zb::rpc

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zb;
  using namespace zb::rpc;
  if (size == 0) return 0;
  world& w = W();
  std::string hex;
  for (size_t i = 1; i < size; ++i) hex += platform::Sprintf("%02x", data[i]);
  w.control->Say("script " + hex + "\n");
  if (w.control->Answer() != "ok\n") Fail("the server refused the script");

  const bool secure = data[0] & 0x01;
  const bool stream = data[0] & 0x02;
  rpctest::EchoRequest req;
  req.set_text("fuzz");
  req.set_count(2);
  rpctest::EchoResponse reply;
  ClientCallDesc d;
  // The wire form names the service by its short name.
  d.MethodName = "/TestService." + std::string(stream ? testservice::kStream : testservice::kEcho);
  // An earlier input may have raised the method's level.
  twoprocess::ResetSecurity(w.plain->desc, secState::NONE);
  twoprocess::ResetSecurity(w.secure->desc, secState::PRIVACY_AND_INTEGRITY);
  d.ServiceDesc = secure ? w.secure->desc : w.plain->desc;
  d.Request = &req;
  d.Reply = &reply;
  std::thread drain;
  if (stream) {
    d.Stream = std::make_shared<StreamChan>(1);
    drain = std::thread([ch = d.Stream] {
      while (ch->Recv()) {
      }
    });
  }
  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 5s);
  w.callStart.store(world::NowMillis());
  auto [call, err] = (secure ? w.secure : w.plain)->client.InternalCall(ctx, d);
  w.callStart.store(0);
  cancel();
  if (drain.joinable()) {
    // The call closes it too; a second close changes nothing.
    d.Stream->Close();
    drain.join();
  }
  if (call == nullptr) Fail("no call record");
  return 0;
}
