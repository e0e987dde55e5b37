/*
 * Implements the bitmap on a vector of 64-bit words whose size is the capacity. Resize obtains
 * room through grow, which hands a doubled size to SetApproxCap, where the words are moved. Both
 * ways of shortening go through clearFrom, which keeps everything beyond the length zero. Resize
 * relies on that when it lengthens the bitmap, since it writes no zeros itself. The range methods
 * work word by word, with masks for the two ends.
 */
#include "rpc/bitmap/bitmap.h"

#include <algorithm>
#include <bit>

#include "base/log/log.h"
#include "platform/init.h"

namespace zb::bitmap {

namespace {

// ceil(n / 64) without overflowing near the top of the range.
int64_t wordsFor(int64_t n) { return n / 64 + (n % 64 != 0 ? 1 : 0); }

}  // namespace

Bitmap Bitmap::New(int64_t n) {
  Bitmap b;
  // Reserving first gives an exact fit: 70 bits take 2 words, where Resize alone would grow the
  // empty storage to 4.
  b.SetApproxCap(n);
  b.Resize(n);
  return b;
}

void Bitmap::clearFrom(int64_t n) {
  for (size_t w = static_cast<size_t>(wordsFor(n)); w < storage_.size(); w++) storage_[w] = 0;
  // At a multiple of 64 there is no partial word, and word n / 64 may lie past the storage. For n
  // = 65, word 1 keeps only its lowest bit.
  if (n % 64 != 0) storage_[static_cast<size_t>(n / 64)] &= (uint64_t{1} << (n % 64)) - 1;
}

void Bitmap::SetApproxCap(int64_t n) {
  if (n < 0) log::Fatalf("Bitmap.SetApproxCap: negative capacity %v", n);
  const int64_t words = wordsFor(n);
  // Cutting comes before the move, so that words_ never exceeds the new size in the copy below.
  if (n < length_) {
    length_ = n;
    words_ = static_cast<size_t>(words);
    clearFrom(n);
  }
  if (CapWords() != words) {
    // The new vector starts out zeroed, which keeps the words not copied into at zero.
    std::vector<uint64_t> moved(static_cast<size_t>(words));
    std::copy_n(storage_.begin(), words_, moved.begin());
    storage_ = std::move(moved);
  }
}

void Bitmap::grow(int64_t w) {
  if (CapWords() >= w) return;
  int64_t c = std::max<int64_t>(CapWords(), 1);
  while (c < 2 * w) c *= 2;
  SetApproxCap(c * 64);
}

void Bitmap::Resize(int64_t n) {
  if (n < 0) log::Fatalf("Bitmap.Resize: negative length %v", n);
  const int64_t w = wordsFor(n);
  grow(w);
  if (CapWords() < w) {
    log::Fatalf("Bitmap.Resize: slice does not have enough capacity: %v < %v", CapWords(), w);
  }
  if (n < length_) clearFrom(n);
  words_ = static_cast<size_t>(w);
  length_ = n;
}

bool Bitmap::Get(int64_t i) const {
  if (i < 0 || i >= length_)
    log::Fatalf("Bitmap.Get: index %v not in bitmap range [0, %v)", i, length_);
  return (storage_[static_cast<size_t>(i / 64)] >> (i % 64)) & 1;
}

void Bitmap::Set(int64_t i) {
  if (i < 0 || i >= length_)
    log::Fatalf("Bitmap.Set: index %v not in bitmap range [0, %v)", i, length_);
  storage_[static_cast<size_t>(i / 64)] |= uint64_t{1} << (i % 64);
}

void Bitmap::Clear(int64_t i) {
  if (i < 0 || i >= length_) {
    log::Fatalf("Bitmap.Clear: index %v not in bitmap range [0, %v)", i, length_);
  }
  storage_[static_cast<size_t>(i / 64)] &= ~(uint64_t{1} << (i % 64));
}

void Bitmap::SetRange(int64_t a, int64_t b) {
  // Tested before the bounds, so an empty or inverted range is accepted wherever it lies.
  if (a >= b) return;
  if (a < 0 || b > length_) {
    log::Fatalf("Bitmap.SetRange: range [%v, %v) is not in bitmap range [0, %v)", a, b, length_);
  }
  // The last word is that of bit b - 1, as b itself may be the first bit of a word past the end.
  // For [3, 67), first is 0 and last is 1; head drops bits 0 to 2 and tail keeps bits 0 to 2,
  // which are bits 64 to 66.
  const int64_t first = a / 64, last = (b - 1) / 64;
  const uint64_t head = ~uint64_t{0} << (a % 64);
  const uint64_t tail = ~uint64_t{0} >> (63 - (b - 1) % 64);
  if (first == last) {
    storage_[static_cast<size_t>(first)] |= head & tail;
    return;
  }
  storage_[static_cast<size_t>(first)] |= head;
  for (int64_t w = first + 1; w < last; w++) storage_[static_cast<size_t>(w)] = ~uint64_t{0};
  storage_[static_cast<size_t>(last)] |= tail;
}

int64_t Bitmap::NextSetInRange(int64_t a, int64_t b) const {
  if (a >= b) return -1;
  if (a < 0 || b > length_) {
    log::Fatalf("Bitmap.NextSetInRange: range [%v, %v) is not in bitmap range [0, %v)", a, b,
                length_);
  }
  const int64_t first = a / 64, last = (b - 1) / 64;
  for (int64_t w = first; w <= last; w++) {
    uint64_t word = storage_[static_cast<size_t>(w)];
    // Both masks apply when the range lies within one word.
    if (w == first) word &= ~uint64_t{0} << (a % 64);
    if (w == last) word &= ~uint64_t{0} >> (63 - (b - 1) % 64);
    if (word != 0) return w * 64 + std::countr_zero(word);
  }
  return -1;
}

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    log::Init();
  });
}

}  // namespace zb::bitmap
