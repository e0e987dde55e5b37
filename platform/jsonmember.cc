/*
 * Finds a JSON object's member by exact name first, then by scanning for a key equal up to case.
 */
#include "platform/jsonmember.h"

#include "platform/strconv.h"

namespace zb::platform {
namespace {

char32_t FoldASCII(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
  // The two non-ASCII letters whose simple case folding lands in ASCII.
  if (r == 0x212A) return 'k';  // Kelvin sign
  if (r == 0x17F) return 's';   // long s
  return r;
}

}  // namespace

bool MemberNameFolds(std::string_view key, std::string_view name) {
  size_t i = 0;
  while (!key.empty()) {
    if (i >= name.size()) return false;
    int width = 1;
    const char32_t r = DecodeRune(key, &width);
    // Guarantees progress: with a width of 0 the key would never shrink and the loop would not
    // end.
    if (width < 1) width = 1;
    const char32_t want = static_cast<unsigned char>(name[i]);
    if (FoldASCII(r) != FoldASCII(want)) return false;
    key.remove_prefix(static_cast<size_t>(width));
    ++i;
  }
  // A key that ran out early fails here: "typ" stops at 3 of the 4 letters in "type".
  return i == name.size();
}

nlohmann::json::const_iterator FindMember(const nlohmann::json& j, std::string_view name) {
  auto exact = j.find(name);
  if (exact != j.end()) return exact;
  // Keys come in sorted order, so among several variants "TYPE" wins over "Type".
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (MemberNameFolds(it.key(), name)) return it;
  }
  return j.end();
}

}  // namespace zb::platform
