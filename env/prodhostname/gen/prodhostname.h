// The recogniser of production host names: a deterministic automaton over
// seven byte classes, walked once over the name, that records where each
// component begins and ends.
//
// Grammar (ASCII letters in either case):
//   base    = 3+ letters, or 6..10 letters "-" 1+ letters
//   number  = "0" | [1-9][0-9]*
//   suffix  = ("-" | letter) (letter | digit | "-")*      optional
//   domain  = "." (letter | digit | "-" | ".")*           optional
//   port    = ":" ("0" | [1-9][0-9]*)                      optional
//   name    = base number [suffix] [domain] [port]
//
// The 18 positions form nine (start, end) pairs, -1 where not set:
//   (0, 1) domain        (2, 3) base of the dashed form  (4, 5) letters before the dash
//   (6, 7) number        (8, 9) port                     (10, 11) base of the plain form
//   (12, 13) first two letters  (14, 15) base with suffix  (16, 17) suffix
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/error.h"
#include "platform/result.h"

namespace zb::prodhostname::gen {

using Positions = std::array<int16_t, 18>;

inline constexpr size_t kMaxNameLength = 32767;

// Where recognition failed: "parse error at offset <offset>".
class ParseError : public platform::ErrorValue {
 public:
  explicit ParseError(int16_t offset) : offset(offset) {}
  std::string Message() const override;
  int16_t offset;
};

// The positions of the name's components. Fails with "input too big" for a
// name longer than kMaxNameLength bytes and with a ParseError for a name
// outside the grammar.
platform::Result<Positions> Parse(std::string_view name);

}  // namespace zb::prodhostname::gen
