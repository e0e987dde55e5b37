/*
 * Turns an encoded package path back into its slash-separated form. DemanglePackagePath looks at
 * what follows the repository root name and hands the whole name to one of three decoders, none of
 * which keeps state between calls. The two decoders with escapes build their output in one pass;
 * on an escape they reject, they drop it and return the input whole. They share the hexadecimal
 * helpers, while the character table serves the third encoding alone.
 */
#include "base/pathdemangle/pathdemangle.h"

#include <array>
#include <cstdint>
#include <optional>

#include "base/pathdemangle/root_gen.h"
#include "platform/init.h"
#include "platform/strconv.h"

namespace zb::pathdemangle {
namespace {

// Escape letter to character for the third encoding; 0 marks "no entry".
const std::array<char, 256>& V3Table() {
  static const std::array<char, 256> table = [] {
    std::array<char, 256> t{};
    const char* const pairs[][2] = {
        {"_", "_"}, {"0", "."}, {"1", "/"}, {"2", "*"}, {"3", ","},  {"4", "{"}, {"5", "}"},
        {"6", "["}, {"7", "]"}, {"8", "("}, {"9", ")"}, {"a", "\""}, {"b", " "}, {"c", ";"},
    };
    // The cast keeps the index within 0 to 255 where char is signed.
    for (const auto& p : pairs) t[static_cast<unsigned char>(p[0][0])] = p[1][0];
    return t;
  }();
  return table;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `s` as hexadecimal digits into a value that must fit a signed 32-bit
// number; nullopt for anything else.
std::optional<int32_t> ParseHex32(std::string_view s) {
  int64_t v = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    v = v * 16 + d;
    // Checked after every digit, so v is below 2^31 before each multiplication and cannot overflow
    // 64 bits. "FFFFFFFF" passes seven digits as 268435455; the eighth gives 4294967295, above
    // 2147483647, so it is rejected.
    if (v > INT32_MAX) return std::nullopt;
  }
  return static_cast<int32_t>(v);
}

// Serves both escape forms: "z" belongs to the second encoding and "x" to the third, so each
// caller filters out the other's letter. 0 means no escape letter.
int HexWidth(char c) {
  switch (c) {
    case 'x':
    case 'z': return 2;
    case 'u': return 4;
    case 'U': return 8;
    default: return 0;
  }
}

}  // namespace

std::string V1Demangle(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '_') c = '/';
  }
  return out;
}

std::string V3Demangle(std::string_view name) {
  if (name.find('_') == std::string_view::npos) return std::string(name);
  const auto& table = V3Table();
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c != '_') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= name.size()) return std::string(name);
    char e = name[++i];
    if (e == 'x' || e == 'u' || e == 'U') {
      size_t n = static_cast<size_t>(HexWidth(e));
      if (name.size() - (i + 1) < n) return std::string(name);
      auto v = ParseHex32(name.substr(i + 1, n));
      if (!v) return std::string(name);
      platform::AppendRune(&out, static_cast<char32_t>(*v));
      // Moves to the last digit; the loop's own increment then steps past it. In "_x41b", i goes
      // from 1 to 3 and then to 4, the "b".
      i += n;
      continue;
    }
    char d = table[static_cast<unsigned char>(e)];
    if (d == 0) return std::string(name);
    out.push_back(d);
  }
  return out;
}

std::string V2Demangle(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '.' && i + 2 < name.size() && name[i + 1] == '.') {
      size_t n = static_cast<size_t>(HexWidth(name[i + 2]));
      if (n != 0 && name[i + 2] != 'x' && name.size() - (i + 3) >= n) {
        auto v = ParseHex32(name.substr(i + 3, n));
        if (!v) return std::string(name);
        char32_t r = static_cast<char32_t>(*v);
        if (!platform::ValidRune(r) || r == platform::kRuneError) return std::string(name);
        platform::AppendRune(&out, r);
        i += 2 + n;
        continue;
      }
    }
    // Goes through AppendRune instead of copying, so a byte of 0x80 or more grows to two: 0xe9
    // becomes 0xc3 0xa9.
    platform::AppendRune(&out, static_cast<unsigned char>(name[i]));
  }
  return out;
}

std::string DemanglePackagePath(std::string_view name) {
  const std::string_view root = kRepoRootName;
  // "_1" and "..z2f" are how the two later encodings write the slash after the root, so a bare
  // root name falls to the first version.
  if (name.starts_with(root) && name.substr(root.size()).starts_with("_1")) return V3Demangle(name);
  if (name.starts_with(root) && name.substr(root.size()).starts_with("..z2f"))
    return V2Demangle(name);
  return V1Demangle(name);
}

// Builds the table at start-up; without this the first V3Demangle call that meets a "_" would
// build it.
void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    V3Table();
  });
}

}  // namespace zb::pathdemangle
