// A growable set of bits numbered from 0, stored 64 to a word (bit i is bit
// i mod 64, counted from the least significant, of word i / 64). Every bit
// at or beyond the length is zero. Indexes or ranges outside the bitmap are
// fatal errors: they are bugs of the caller. Not synchronised.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zb::bitmap {

class Bitmap {
 public:
  Bitmap() = default;
  // n bits, all zero.
  static Bitmap New(int64_t n);

  // Room for about n bits without a move. Below the length it also cuts
  // the bitmap to n bits.
  void SetApproxCap(int64_t n);
  // Exactly n bits: new bits are zero, bits from n on are dropped.
  void Resize(int64_t n);

  int64_t Len() const { return length_; }
  bool Get(int64_t i) const;
  void Set(int64_t i);
  void Clear(int64_t i);
  // Sets bits a to b-1; nothing when a >= b.
  void SetRange(int64_t a, int64_t b);
  // The smallest set bit in [a, b), or -1 (also when a >= b).
  int64_t NextSetInRange(int64_t a, int64_t b) const;

  // The words in use.
  std::span<const uint64_t> Uint64s() const { return {storage_.data(), words_}; }
  // The words the storage holds.
  int64_t CapWords() const { return static_cast<int64_t>(storage_.size()); }

 private:
  // Grows the storage, by doubling, to at least twice w words when it holds
  // fewer than w.
  void grow(int64_t w);
  // Zeroes bits n and above of the words in use.
  void clearFrom(int64_t n);

  int64_t length_ = 0;
  size_t words_ = 0;               // words in use
  std::vector<uint64_t> storage_;  // its size is the capacity; unused words are zero
};

void Init();

}  // namespace zb::bitmap
