// Decoding of package paths that an alternative compiler of the framework's
// source language writes into its symbol names. Three encodings exist; the
// name itself tells which one was used.
#pragma once

#include <string>
#include <string_view>

namespace zb::pathdemangle {

// Decodes `name`: names starting with the repository root name and "_1" are
// third-version names, names starting with the root name and "..z2f" are
// second-version names, everything else is a first-version name.
std::string DemanglePackagePath(std::string_view name);

// Every "_" becomes "/".
std::string V1Demangle(std::string_view name);
// "..z" + 2, "..u" + 4 or "..U" + 8 hexadecimal digits stand for a code point;
// every other byte stands for the code point of its value. A malformed escape
// returns the name unchanged.
std::string V2Demangle(std::string_view name);
// "_" escapes the next character through a fixed table, or introduces "x",
// "u" or "U" with 2, 4 or 8 hexadecimal digits. Any malformed escape returns
// the name unchanged.
std::string V3Demangle(std::string_view name);

void Init();

}  // namespace zb::pathdemangle
