// Fuzzes what comes back from the signer program: the record codec's
// frames and values, and the answer stream as the RPC client reads it off
// the signer's standard output. The first byte picks the reader. For the
// stream, a thread plays the signer: it takes one request from the client's
// pipe, then writes the input as the answer stream and closes it, so that
// the call sees exactly those bytes after its request went out.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "client/certs/client/codec.h"
#include "client/certs/client/rpc.h"

namespace {

// Reads values in the order their tags announce, as far as they go: at each
// step the first kind of value that reads wins.
void ReadValues(std::string_view payload) {
  zb::certs::client::RecordReader r(payload);
  for (int i = 0; i < 64 && !r.AtEnd(); ++i) {
    bool ok = false;
    for (int kind = 0; kind < 5 && !ok; ++kind) {
      zb::certs::client::RecordReader attempt = r;
      switch (kind) {
        case 0: ok = attempt.Bytes().ok(); break;
        case 1: ok = attempt.U64().ok(); break;
        case 2: ok = attempt.I64().ok(); break;
        case 3: ok = attempt.List().ok(); break;
        default: ok = attempt.Opts().ok(); break;
      }
      if (ok) r = attempt;
    }
    if (!ok) return;
  }
}

void Stream(const std::string& answers) {
  int to_client[2], from_client[2];
  if (pipe2(to_client, O_CLOEXEC) != 0) return;
  if (pipe2(from_client, O_CLOEXEC) != 0) {
    close(to_client[0]);
    close(to_client[1]);
    return;
  }
  std::thread signer([&] {
    std::string got;
    // One request: its header and body frames.
    while (true) {
      size_t hn = zb::certs::client::CompleteFrameSize(got);
      if (hn != 0 && hn != SIZE_MAX && zb::certs::client::CompleteFrameSize(got, hn) != 0) break;
      char buf[4096];
      ssize_t n = read(from_client[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    (void)zb::certs::client::WriteAll(to_client[1], answers);
    close(to_client[1]);
  });
  {
    zb::certs::client::RPCClient rpc(
        std::make_unique<zb::certs::client::Connection>(to_client[0], from_client[1]));
    zb::platform::Result<std::string> body = rpc.Call(zb::certs::client::kPublicMethod, "");
    if (!body.ok()) (void)body.error().message();
    signer.join();
    (void)rpc.Call(zb::certs::client::kCertificateChainMethod, "");
    (void)rpc.Close();
  }
  close(from_client[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zb::certs::client;
  if (size == 0) return 0;
  const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      std::string buf = in;
      for (int i = 0; i < 16; ++i) {
        const size_t want = CompleteFrameSize(buf);
        zb::platform::Result<std::optional<std::string>> f = TakeFrame(&buf);
        if (!f.ok() || !f->has_value()) {
          if (f.ok() && want != 0 && want != SIZE_MAX) __builtin_trap();
          break;
        }
        if ((*f)->size() + 4 != want) __builtin_trap();
        ReadValues(**f);
      }
      break;
    }
    case 1: ReadValues(in); break;
    default: Stream(in); break;
  }
  return 0;
}
