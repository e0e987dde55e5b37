// Two DDT contexts from arbitrary bytes, merged both ways: never a crash, a
// known existing confidentiality never comes back less restrictive, and the
// result always encodes. Input: one length byte, the incoming context's
// bytes, then the existing context's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/prototext/codec.h"
#include "privacy/ddtmerge/ddtmerge.h"

namespace {

using zb::ddtmerge::DDTContext;

void Check(const DDTContext* in, const DDTContext* ex) {
  const DDTContext got = zb::ddtmerge::MergeDDTContext(in, ex);
  if (ex != nullptr && ex->has_confidentiality() && ex->confidentiality() >= 0 &&
      ex->confidentiality() <= 3) {
    if (!got.has_confidentiality() || got.confidentiality() < ex->confidentiality() ||
        got.confidentiality() > 3) {
      std::abort();
    }
  }
  if (!zb::prototext::Marshal(got).ok()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t n = std::min<size_t>(data[0], rest.size());
  DDTContext in, ex;
  if (zb::prototext::Unmarshal(rest.substr(0, n), &in)) return 0;
  if (zb::prototext::Unmarshal(rest.substr(n), &ex)) return 0;
  Check(&in, &ex);
  Check(&ex, &in);
  Check(&in, &in);
  Check(nullptr, &ex);
  Check(&in, nullptr);
  return 0;
}
