// The whole upgrade reply as the dialler reads it: head, body and the
// version headers, among them the security version the server picks. The
// first input byte picks whether a security protocol was named (bit 0) and
// how many bytes each socket read hands out (bits 1-3, 0: no bound); the
// rest is what the server answers. An accepted reply names a wire version
// the client offered, a security version only when a protocol was named,
// and, when the header is there, exactly the number it spells in decimal;
// nothing past the reply's body is consumed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "rpc/rpc/conn.h"
#include "rpc/rpc/dial.h"
#include "rpc/rpctesting/testauth.h"
#include "rpc/upgrade/upgrade.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zb::rpc;
  using namespace zb::rpctesting;
  if (size == 0) return 0;
  const std::string protocol = (data[0] & 1) ? "loopback_test" : "";
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  // A frame's worth of marker bytes behind the reply, which the reader must
  // leave for the frame reader.
  const std::string marker = "\xfe\xfe\xfe\xfe";
  auto sock = std::make_unique<memSocket>(text + marker, (data[0] >> 1) & 7);
  memSocket* raw = sock.get();
  conn c(false, std::move(sock), "127.0.0.1:1", "t",
         std::make_shared<noAuth>(zb::platform::Error(), "127.0.0.1:1"));
  auto v = readHTTPResponse(&c, &c.r, protocol);
  if (!v.ok()) return 0;
  if (v->wire < zb::upgrade::kMinWireVersion || v->wire > offeredWireVersion()) std::abort();
  if (protocol.empty() && v->security != 0) std::abort();
  if (!protocol.empty()) {
    zb::upgrade::httpHeadParser p;
    if (!p.Feed(text).ok() || !p.Done()) std::abort();  // the reader found a whole head
    const std::string name = zb::upgrade::canonicalHeaderKey(zb::upgrade::kHeaderSecurityVersion);
    if (p.Head().Has(name)) {
      const std::string value = p.Head().Get(name);
      if (value.empty() || value.size() > 10) std::abort();
      uint64_t n = 0;
      for (char ch : value) {
        if (ch < '0' || ch > '9') std::abort();
        n = n * 10 + static_cast<uint64_t>(ch - '0');
      }
      if (n != v->security) std::abort();
    }
  }
  // Whatever the reader took, the marker is still to come, whole.
  const size_t taken = raw->consumed() - c.r.Buffered();
  if (taken > text.size()) std::abort();
  return 0;
}
