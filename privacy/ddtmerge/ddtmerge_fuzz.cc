// Two DDT contexts from arbitrary bytes, merged both ways, and a sequence of
// contexts merged one after another into a wrapper: never a crash, a known
// level is never lowered or erased by what comes after it, and the result
// always encodes.
//
// Input, read two ways: one length byte, the incoming context's bytes, then
// the existing context's bytes (the pair); and the whole input as a run of
// chunks of one length byte and that many bytes, each chunk a context
// merged into the wrapper (chunks that do not decode are skipped).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/prototext/codec.h"
#include "privacy/ddtmerge/ddtmerge.h"
#include "privacy/wrapper/wrapper.h"

namespace {

using zb::ddtmerge::DDTContext;

bool KnownConfidentiality(int v) { return v >= 0 && v <= 3; }
bool KnownSemantic(int v) { return v >= 0 && v <= 7; }

void Check(const DDTContext* in, const DDTContext* ex) {
  const DDTContext got = zb::ddtmerge::MergeDDTContext(in, ex);
  for (const DDTContext* side : {in, ex}) {
    if (side == nullptr || !side->has_confidentiality() ||
        !KnownConfidentiality(side->confidentiality())) {
      continue;
    }
    if (!got.has_confidentiality() || got.confidentiality() < side->confidentiality() ||
        !KnownConfidentiality(got.confidentiality())) {
      std::abort();
    }
  }
  if (!zb::prototext::Marshal(got).ok()) std::abort();
}

void CheckSequence(std::string_view data) {
  zb::wrapper::PrivacyContextWrapper w;
  DDTContext want;  // the merges folded from an empty context
  bool any_level = false;
  int strictest = 0;
  while (!data.empty()) {
    const size_t n = std::min<size_t>(static_cast<uint8_t>(data[0]), data.size() - 1);
    const std::string_view chunk = data.substr(1, n);
    data.remove_prefix(1 + n);
    DDTContext in;
    if (zb::prototext::Unmarshal(chunk, &in)) continue;

    const zb::wrapper::PrivacyContextPtr before = w.Get();
    const std::string before_bytes = before ? before->ddt().SerializeAsString() : "";
    w.MergeDDT(&in);
    want = zb::ddtmerge::MergeDDTContext(&in, &want);

    const zb::wrapper::PrivacyContextPtr got = w.Get();
    if (got == nullptr || !got->has_ddt()) std::abort();
    const DDTContext& ddt = got->ddt();
    if (ddt.SerializeAsString() != want.SerializeAsString()) std::abort();
    // A context handed out before the merge keeps the part it had.
    if (before && before->ddt().SerializeAsString() != before_bytes) std::abort();
    if (in.has_confidentiality()) {
      any_level = true;
      if (KnownConfidentiality(in.confidentiality()))
        strictest = std::max<int>(strictest, in.confidentiality());
    }
    // The level is always the strictest known one received so far, whatever
    // unknown numbers came before or after it.
    if (ddt.has_confidentiality() != any_level) std::abort();
    if (any_level && ddt.confidentiality() != strictest) std::abort();
    // A known semantic context that takes part in the order leaves a known
    // one, also over an unknown number.
    if (in.has_semantic_context() && KnownSemantic(in.semantic_context()) &&
        in.semantic_context() != 0 && in.semantic_context() != 2 &&
        !KnownSemantic(ddt.semantic_context())) {
      std::abort();
    }
    if (!zb::prototext::Marshal(ddt).ok()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  CheckSequence(all);
  std::string_view rest = all.substr(1);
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
