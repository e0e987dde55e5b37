/*
 * Recognises a production host name in one pass over its bytes with a table-driven automaton.
 * ClassOf and kTransitions are expanded at compile time into kTable, which Parse indexes by state
 * and byte. When the state changes, Leave writes the current offset into the positions that kLeave
 * lists for the state being left, so a later write replaces an earlier one. The per-state tables
 * must agree on the numbering of the states.
 */
#include "env/prodhostname/gen/prodhostname.h"

#include "platform/fmt.h"

namespace zb::prodhostname::gen {
namespace {

// Byte classes.
enum : uint8_t { kLetter, kZero, kDigit, kDash, kDot, kColon, kOther, kClasses };

constexpr uint8_t kStates = 24;

// Next state by state and byte class; 0 is the dead state, 1 the start.
constexpr uint8_t kTransitions[kStates][kClasses] = {
    //  L   0   1-9  -   .   :  other
    {0, 0, 0, 0, 0, 0, 0},        // 0
    {2, 0, 0, 0, 0, 0, 0},        // 1
    {3, 0, 0, 0, 0, 0, 0},        // 2
    {4, 0, 0, 0, 0, 0, 0},        // 3
    {5, 18, 17, 0, 0, 0, 0},      // 4
    {6, 18, 17, 0, 0, 0, 0},      // 5
    {7, 18, 17, 0, 0, 0, 0},      // 6
    {8, 18, 17, 13, 0, 0, 0},     // 7
    {9, 18, 17, 13, 0, 0, 0},     // 8
    {10, 18, 17, 13, 0, 0, 0},    // 9
    {11, 18, 17, 13, 0, 0, 0},    // 10
    {12, 18, 17, 13, 0, 0, 0},    // 11
    {12, 18, 17, 0, 0, 0, 0},     // 12
    {14, 0, 0, 0, 0, 0, 0},       // 13
    {14, 16, 15, 0, 0, 0, 0},     // 14
    {19, 15, 15, 19, 20, 21, 0},  // 15
    {19, 0, 0, 19, 20, 21, 0},    // 16
    {19, 17, 17, 19, 20, 21, 0},  // 17
    {19, 0, 0, 19, 20, 21, 0},    // 18
    {19, 19, 19, 19, 20, 21, 0},  // 19
    {20, 20, 20, 20, 20, 21, 0},  // 20
    {0, 23, 22, 0, 0, 0, 0},      // 21
    {0, 22, 22, 0, 0, 0, 0},      // 22
    {0, 0, 0, 0, 0, 0, 0},        // 23
};

// A name may end in a number, suffix, domain or port. State 21, just after the colon, is not
// accepting, so "abc1:" fails at its length, 5.
constexpr bool kAccepting[kStates] = {
    false, false, false, false, false, false, false, false, false, false, false, false,
    false, false, false, true,  true,  true,  true,  true,  true,  false, true,  true,
};

// Bits({6, 5}) is 0x60; positions run from 0 to 17, so 32 bits are enough.
constexpr uint32_t Bits(std::initializer_list<int> positions) {
  uint32_t m = 0;
  for (int p : positions) m |= 1u << p;
  return m;
}

// The positions set to the current offset when the automaton leaves a state.
constexpr uint32_t kLeave[kStates] = {
    0,                            // 0
    Bits({2, 4, 10, 12, 14}),     // 1
    0,                            // 2
    Bits({13}),                   // 3
    Bits({6}),                    // 4
    Bits({6}),                    // 5
    Bits({6}),                    // 6
    Bits({6, 5}),                 // 7
    Bits({6, 5}),                 // 8
    Bits({6, 5}),                 // 9
    Bits({6, 5}),                 // 10
    Bits({6, 5}),                 // 11
    Bits({6}),                    // 12
    0,                            // 13
    Bits({6}),                    // 14
    Bits({0, 3, 7, 8, 15, 16}),   // 15
    Bits({0, 3, 7, 8, 15, 16}),   // 16
    Bits({0, 7, 8, 11, 15, 16}),  // 17
    Bits({0, 7, 8, 11, 15, 16}),  // 18
    Bits({0, 8, 15, 17}),         // 19
    Bits({1, 8}),                 // 20
    0,                            // 21
    Bits({9}),                    // 22
    Bits({9}),                    // 23
};

constexpr uint8_t ClassOf(unsigned b) {
  if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) return kLetter;
  if (b == '0') return kZero;
  if (b >= '1' && b <= '9') return kDigit;
  if (b == '-') return kDash;
  if (b == '.') return kDot;
  if (b == ':') return kColon;
  return kOther;
}

struct Table {
  uint8_t next[kStates][256];
};

// The 24 x 256 table of next states, generated from the class table at
// compile time.
constexpr Table MakeTable() {
  Table t{};
  for (unsigned s = 0; s < kStates; ++s) {
    for (unsigned b = 0; b < 256; ++b) {
      const uint8_t c = ClassOf(b);
      t.next[s][b] = c == kOther ? 0 : kTransitions[s][c];
    }
  }
  return t;
}

constexpr Table kTable = MakeTable();

// m &= m - 1 clears the lowest set bit, so each pass handles one position, and the loop ends
// before __builtin_ctz sees 0, for which it is undefined.
inline void Leave(uint8_t state, int16_t value, Positions* pos) {
  for (uint32_t m = kLeave[state]; m != 0; m &= m - 1) {
    (*pos)[static_cast<size_t>(__builtin_ctz(m))] = value;
  }
}

}  // namespace

std::string ParseError::Message() const {
  return platform::Sprintf("parse error at offset %d", offset);
}

platform::Result<Positions> Parse(std::string_view name) {
  if (name.size() > kMaxNameLength) return platform::NewError("input too big");
  Positions pos;
  pos.fill(-1);
  uint8_t s = 1;
  const size_t n = name.size();
  for (size_t i = 0; i < n; ++i) {
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    const uint8_t next = kTable.next[s][static_cast<unsigned char>(name[i])];
    // Staying in a state records nothing, so a run of digits or suffix bytes gets its end only
    // when it is over.
    if (next == s) continue;
    if (next == 0) return platform::MakeError<ParseError>(static_cast<int16_t>(i));
    Leave(s, static_cast<int16_t>(i), &pos);
    s = next;
  }
  if (!kAccepting[s]) return platform::MakeError<ParseError>(static_cast<int16_t>(n));
  // The end of the name also leaves a state, which closes the last component: "abc1" leaves state
  // 17 at 4, setting the number's end. The size limit makes n fit int16_t.
  Leave(s, static_cast<int16_t>(n), &pos);
  return pos;
}

}  // namespace zb::prodhostname::gen
