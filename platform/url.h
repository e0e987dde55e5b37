// URL and HTML text helpers with the platform's semantics.
//
//   QueryEscape("a b&c") == "a+b%26c"
//   QueryUnescape("a+b%26c") -> "a b&c"
//   HtmlEscape("<a href='x'>") == "&lt;a href=&#39;x&#39;&gt;"
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/result.h"

namespace zb::platform {

// Escapes <, >, &, ' and " for HTML text and attribute values.
std::string HtmlEscape(std::string_view s);

// Escapes for a query component: letters, digits and "-_.~" stay, a blank
// becomes "+", every other byte "%XX" (upper-case hex).
std::string QueryEscape(std::string_view s);
// The inverse: "+" is a blank, "%XX" a byte. A bad escape fails with
// `invalid URL escape "%zz"`.
Result<std::string> QueryUnescape(std::string_view s);
// Like QueryUnescape, but "+" stays "+" (URL paths).
Result<std::string> PathUnescape(std::string_view s);

// Query values: key -> values in the order they appeared.
using UrlValues = std::map<std::string, std::vector<std::string>>;

// Adds the pairs of "a=1&b=2&a=3" to `*out` (values of a key in order).
// Empty pairs are skipped; a pair holding ';' or a bad escape is skipped and
// the first such problem is returned, while the other pairs are still added.
Error ParseQuery(std::string_view query, UrlValues* out);

}  // namespace zb::platform
