/*
 * Turns a captured call site into a package path and a function name. QualifiedName joins the
 * package, taken from the file's directory, to the function's name, cut out of the compiler's text
 * for it. ImportPath and FunctionName then pick one name from a list of frames, decode it if it is
 * encoded, and either cut it down to the package or tidy its dots. The call-site overloads run the
 * same path with a list of one.
 */
#include "base/importpath/importpath.h"

#include <algorithm>
#include <vector>

#include "base/importpath/config_gen.h"
#include "base/pathdemangle/pathdemangle.h"
#include "base/pathdemangle/root_gen.h"
#include "platform/init.h"
#include "platform/os.h"
#include "platform/strconv.h"

namespace zb::importpath {
namespace {

constexpr size_t kMaxFrames = 5;
constexpr char kUnknown[] = "???";

bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The zero of every run of ten Unicode decimal digits (category Nd).
constexpr char32_t kDigitZeros[] = {
    0x0030,  0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,
    0x0C66,  0x0CE6,  0x0D66,  0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,
    0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,
    0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066,
    0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0,
    0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x11F50, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8,
    0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E4F0, 0x1E950, 0x1FBF0,
};

bool IsUnicodeDigit(char32_t r) {
  // The search needs kDigitZeros in ascending order. For U+0663 it stops at 0x06F0, the entry
  // before is 0x0660, and the difference 3 is below ten. Anything under U+0030 has no entry before
  // it, hence the check ahead of the it - 1 read.
  auto it = std::upper_bound(std::begin(kDigitZeros), std::end(kDigitZeros), r);
  if (it == std::begin(kDigitZeros)) return false;
  return r - *(it - 1) < 10;
}

bool AllDigits(std::string_view s) {
  // Empty text counts as all digits, which is why a name ending in ".init." still passes as an
  // initialiser.
  while (!s.empty()) {
    int w = 0;
    char32_t r = platform::DecodeRune(s, &w);
    if (r == platform::kRuneError && w <= 1) return false;
    if (!IsUnicodeDigit(r)) return false;
    s.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

// Whether the text behind ".init" marks a package initialiser.
bool IsInitSuffix(std::string_view rest) {
  // A longer word such as ".initial" leaves "ial", which matches none of these forms, so it is
  // treated as an ordinary function name.
  if (rest.empty() || rest == ".ializers") return true;
  if (rest[0] == '.') return AllDigits(rest.substr(1));
  constexpr std::string_view kMiddleDot = "\xc2\xb7";
  if (rest.starts_with(kMiddleDot)) return AllDigits(rest.substr(kMiddleDot.size()));
  return false;
}

std::string ChooseName(std::span<const std::string> frames) {
  if (frames.empty()) return kUnknown;
  frames = frames.first(std::min(frames.size(), kMaxFrames));
  if (frames[0].find('/') == std::string::npos) {
    for (size_t i = 1; i < frames.size(); ++i) {
      if (IsEncoded(frames[i])) return frames[i];
    }
  }
  return frames[0];
}

std::string DecodeEncoded(std::string_view name) {
  // IsEncoded accepts this name as well, so it has to be answered here before the demangler sees
  // it.
  if (name == kAltMainInitName) return "main";
  return pathdemangle::DemanglePackagePath(name);
}

// Matches are taken left to right and the output is not scanned again: with ".." to ".", "a...b"
// becomes "a..b". `from` must not be empty, or the search would match at i forever without
// advancing.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t i = 0;
  while (true) {
    size_t j = s.find(from, i);
    if (j == std::string_view::npos) break;
    out.append(s.substr(i, j - i));
    out.append(to);
    i = j + from.size();
  }
  out.append(s.substr(i));
  return out;
}

// Index of the last '(' not nested in <> or (), or npos.
size_t LastTopLevelParen(std::string_view s) {
  int depth = 0;
  size_t last = std::string_view::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Tested before depth goes up, so the opening parenthesis itself counts as top level. In "void
    // f(int (*)(char))" only the one after f qualifies. Later matches replace earlier ones, which
    // passes over a parenthesised part in front of the name.
    if (c == '(' && depth == 0) last = i;
    if (c == '(' || c == '<' || c == '{' || c == '[') ++depth;
    if ((c == ')' || c == '>' || c == '}' || c == ']') && depth > 0) --depth;
  }
  return last;
}

// Splits a C++ qualified name at "::" outside brackets and drops what every
// component carries in brackets (template and parameter lists).
std::vector<std::string> Components(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  bool special = false;  // the component is a closure or anonymous namespace
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (depth == 0 && c == ':' && i + 1 < s.size() && s[i + 1] == ':') {
      if (!special && !cur.empty()) out.push_back(cur);
      cur.clear();
      special = false;
      ++i;
      continue;
    }
    if (c == '(' || c == '<' || c == '{' || c == '[') {
      // A component that opens with < or { has no name of its own, as in "<lambda()>" or
      // "{anonymous}", and is dropped. In "Set<int>" cur already holds "Set", so only the brackets
      // go.
      if (depth == 0 && cur.empty() && (c == '<' || c == '{')) special = true;
      ++depth;
      continue;
    }
    if ((c == ')' || c == '>' || c == '}' || c == ']') && depth > 0) {
      --depth;
      continue;
    }
    if (depth == 0) cur.push_back(c);
  }
  if (!special && !cur.empty()) out.push_back(cur);
  return out;
}

// The function's name within its package, from the compiler's text of it.
std::string LocalName(std::string_view fn) {
  // GCC appends the template arguments this way, as in "Make(T) [with T = double]". Cutting them
  // first keeps their blanks and parentheses out of the searches below.
  if (size_t w = fn.find(" [with "); w != std::string_view::npos) fn = fn.substr(0, w);
  std::string_view head = fn;
  if (size_t p = LastTopLevelParen(fn); p != std::string_view::npos) head = fn.substr(0, p);
  // Drop the return type and specifiers: the name follows the last blank
  // outside brackets.
  int depth = 0;
  // For "std::map<int, char> zb::log::Find" the blank inside <> is skipped and start lands on
  // "zb", so the parts are zb, log and Find.
  size_t start = 0;
  for (size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if (c == '(' || c == '<' || c == '{' || c == '[') ++depth;
    if ((c == ')' || c == '>' || c == '}' || c == ']') && depth > 0) --depth;
    if (c == ' ' && depth == 0) start = i + 1;
  }
  // What follows the parameter list is closures, which belong to the
  // enclosing function, or qualifiers.
  std::vector<std::string> parts = Components(head.substr(start));
  // Drops "zb" and the one namespace below it, since the file's directory already supplies the
  // package. Deeper namespaces stay in the name, and the size check keeps the erase within bounds.
  if (parts.size() >= 2 && parts[0] == "zb") parts.erase(parts.begin(), parts.begin() + 2);
  if (parts.empty()) return "init";
  // Holds only for a free function: a method named Init still has its class as a first part and
  // keeps its spelling.
  if (parts.size() == 1 && parts[0] == "Init") return "init";
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out.push_back('.');
    out += p;
  }
  return out;
}

}  // namespace

std::string SourcePath(std::string_view file) {
  // The generated tree may lie inside the source tree: try it first.
  for (std::string_view dir : {std::string_view(kGenDir), std::string_view(kSourceDir)}) {
    // The "/" must follow the directory exactly, so "/r/src" does not claim "/r/src2/a.cc". The
    // size test comes first to keep that index in range.
    if (file.size() > dir.size() && file.starts_with(dir) && file[dir.size()] == '/') {
      return platform::CleanPath(file.substr(dir.size() + 1));
    }
  }
  return platform::CleanPath(file);
}

std::string PackageOf(std::string_view file) {
  std::string dir = platform::DirPath(SourcePath(file));
  if (dir == kMainPackageDir) return "main";
  if (dir.empty() || dir == ".") return pathdemangle::kRepoRootName;
  // An absolute directory, from a file outside both trees, brings its own "/", so none is added.
  if (dir[0] == '/') return std::string(pathdemangle::kRepoRootName) + dir;
  return std::string(pathdemangle::kRepoRootName) + "/" + dir;
}

std::string QualifiedName(const std::source_location& site) {
  return PackageOf(site.file_name()) + "." + LocalName(site.function_name());
}

bool IsEncoded(std::string_view name) {
  const std::string_view root = pathdemangle::kRepoRootName;
  if (name.starts_with(root)) {
    std::string_view rest = name.substr(root.size());
    // The encoded separator sits directly behind the root name, where a plain path has "/". A name
    // that is just the root fails here and goes on to the suffix test.
    if (rest.starts_with("_1") || rest.starts_with("..z2f") || rest.starts_with("_")) return true;
  }
  return EndsWith(name, "..import") || name == kAltMainInitName;
}

std::string ImportPath(std::span<const std::string> frames) {
  std::string name = ChooseName(frames);
  if (IsEncoded(name)) {
    std::string decoded = DecodeEncoded(name);
    size_t dot = decoded.find('.');
    return dot == std::string::npos ? decoded : decoded.substr(0, dot);
  }
  // Tried before the plain cut, because "a/b.init.0" would otherwise lose only ".0" and give
  // "a/b.init". The 5 is the length of ".init".
  size_t init = name.rfind(".init");
  if (init != std::string::npos && IsInitSuffix(std::string_view(name).substr(init + 5))) {
    return name.substr(0, init);
  }
  // Only the last part goes, so for a method the class remains: "a/b.T.M" gives "a/b.T".
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return kUnknown;
  return name.substr(0, dot);
}

std::string FunctionName(std::span<const std::string> frames) {
  std::string name = ChooseName(frames);
  // Decoding must come before the dots are collapsed, since encoded names use ".." as part of
  // their markers, as in "..z2f".
  if (IsEncoded(name)) name = DecodeEncoded(name);
  return ReplaceAll(name, "..", ".");
}

std::string ImportPath(const std::source_location& site) {
  const std::string frames[] = {QualifiedName(site)};
  return ImportPath(frames);
}

std::string FunctionName(const std::source_location& site) {
  const std::string frames[] = {QualifiedName(site)};
  return FunctionName(frames);
}

// Builds nothing of its own; it brings up the platform layer first and then the demangler that
// encoded names go through.
void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    pathdemangle::Init();
  });
}

}  // namespace zb::importpath
