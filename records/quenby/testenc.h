// A small quenby encoder for tests and benchmarks: it writes the commands
// and literals it is given, in raw or coded blocks, without searching for
// matches itself.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace zb::quenby::testenc {

// Taking int lets callers list values above 0x7f without casts; only the low 8 bits are kept.
inline std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// Mirror of the decoder's bit reader: fields fill 64-bit words from the top bit down, and the
// words are stored low byte first.
class BitWriter {
 public:
  // Writes the low `k` bits of `v`, highest first. Going bit by bit lets a field run over into the
  // next word.
  void Put(uint32_t v, int k) {
    for (int i = k - 1; i >= 0; --i) {
      if (used_ == 64) {
        words_.push_back(0);
        used_ = 0;
      }
      if (v >> i & 1) words_.back() |= uint64_t{1} << (63 - used_);
      ++used_;
    }
  }
  std::string Bytes() const {
    std::string s;
    // With nothing written it still returns one zero word, because the decoder wants a whole word
    // even for a block without literals.
    for (uint64_t w : words_.empty() ? std::vector<uint64_t>{0} : words_) {
      for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(w >> (8 * i)));
    }
    return s;
  }

 private:
  std::vector<uint64_t> words_;
  // Starting at 64, as if a word were full, makes the first Put add one.
  int used_ = 64;
};

struct Cmd {
  uint32_t len;
  int kind = 0;  // 0: literal run; 2-7: copy of that kind
  uint32_t off = 0;
};

inline Cmd Lit(uint32_t len) { return {len}; }
inline Cmd Copy(int kind, uint32_t len, uint32_t off) { return {len, kind, off}; }

// Values are not checked: lengths and offsets must fit their kind, and the list must fit the
// 16-bit count.
inline std::string Commands(const std::vector<Cmd>& cmds) {
  static const int kLenBits[8] = {0, 0, 2, 2, 2, 3, 3, 6};
  static const int kLenBase[8] = {0, 0, 4, 4, 4, 8, 8, 4};
  static const int kOffBits[8] = {0, 0, 10, 13, 16, 10, 16, 16};
  BitWriter w;
  for (const Cmd& c : cmds) {
    if (c.kind == 0) {
      if (c.len <= 53) {
        // Lengths 1 to 53 become 0 to 52, so the top three bits are 0 or 1, which mark a literal
        // run.
        w.Put(c.len - 1, 8);
      } else {
        // A length of 1000 stores 999, which needs 10 bits, so the first byte is 57. The byte's
        // limit of 63 allows 16 bits, a run of 65536.
        int bits = 6;
        while ((c.len - 1) >> bits) ++bits;
        w.Put(bits + 47, 8);
        w.Put(c.len - 1, bits);
      }
    } else {
      w.Put(c.kind, 3);
      w.Put(c.len - kLenBase[c.kind], kLenBits[c.kind]);
      w.Put(c.off - 1, kOffBits[c.kind]);
    }
  }
  std::string s;
  s.push_back(static_cast<char>(cmds.size()));
  s.push_back(static_cast<char>(cmds.size() >> 8));
  return s + w.Bytes();
}

// A block whose literals are stored raw (M = 0).
inline std::string RawBlock(const std::vector<Cmd>& cmds, const std::string& literals) {
  return Commands(cmds) + std::string(4, '\0') + literals;
}

// The literal code of the standard table: values 0-95 present, 0-31 short,
// 32-95 long.
inline const std::string kMask = Bytes({0xff, 0xf0, 0x00, 0x00});
inline const std::string kPresence(12, '\xff');
// One bit for each present value in ascending order; a set bit means short.
inline const std::string kClasses = Bytes({0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0});

// Codes follow the standard table only: 65 becomes 32 + 33 / 4 = 40, then 33 % 4 = 1. Values from
// 96 up are spelled out in 10 bits.
inline std::string CodedLiterals(const std::string& lits) {
  BitWriter w;
  for (unsigned char b : lits) {
    if (b < 32) {
      w.Put(b, 6);
    } else if (b < 96) {
      w.Put(32 + (b - 32) / 4, 6);
      w.Put((b - 32) % 4, 2);
    } else {
      w.Put(48 + b / 16, 6);
      w.Put(b % 16, 4);
    }
  }
  return w.Bytes();
}

// Other tables change what the block declares, not how its literals are coded.
inline std::string CodedBlock(const std::vector<Cmd>& cmds, const std::string& literals,
                              const std::string& presence = kPresence,
                              const std::string& classes = kClasses,
                              const std::string& mask = kMask) {
  return Commands(cmds) + mask + presence + classes + CodedLiterals(literals);
}

// Writes all four length bytes even for small values, so the prefix is 5 bytes long.
inline std::string Prefix(uint32_t len) {
  std::string s(1, '\4');
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(len >> (8 * i)));
  return s;
}

}  // namespace zb::quenby::testenc
