#include "records/quenby/quenby.h"

#include <bit>
#include <cstring>
#include <vector>

#include "platform/fmt.h"
#include "platform/init.h"

namespace zb::quenby {
namespace {

using platform::Error;

// Bits are taken from the most significant end of 64-bit little-endian
// words. A read past the last whole word yields 0 and marks the stream
// exhausted for good.
class BitReader {
 public:
  BitReader(const unsigned char* p, size_t n) : p_(p), n_(n) {}

  // Loads the first word; false when there is none.
  bool Start() {
    if (n_ < 8) {
      exhausted_ = true;
      return false;
    }
    cur_ = Load(p_);
    loaded_ = 8;
    left_ = 64;
    return true;
  }

  uint32_t Read(int k) {
    if (k == 0 || exhausted_) return 0;
    if (k <= left_) {
      const uint64_t v = (cur_ >> (left_ - k)) & Mask(k);
      left_ -= k;
      return static_cast<uint32_t>(v);
    }
    if (n_ - loaded_ < 8) {
      exhausted_ = true;
      return 0;
    }
    const uint64_t hi = cur_ & Mask(left_);
    const int need = k - left_;
    cur_ = Load(p_ + loaded_);
    loaded_ += 8;
    left_ = 64 - need;
    return static_cast<uint32_t>((hi << need) | (cur_ >> (64 - need)));
  }

  bool exhausted() const { return exhausted_; }
  // Bytes of the words loaded so far.
  size_t length() const { return loaded_; }

 private:
  static uint64_t Mask(int k) { return k >= 64 ? ~uint64_t{0} : (uint64_t{1} << k) - 1; }
  static uint64_t Load(const unsigned char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
  }

  const unsigned char* p_;
  size_t n_;
  uint64_t cur_ = 0;
  size_t loaded_ = 0;
  int left_ = 0;
  bool exhausted_ = false;
};

// A decoded command: a literal run is its length; a copy has bit 23 set,
// its length in bits 24-31 and its offset in bits 0-16.
constexpr uint32_t kCopyBit = uint32_t{1} << 23;
inline bool IsCopy(uint32_t c) { return (c & kCopyBit) != 0; }
inline uint32_t LiteralLength(uint32_t c) { return c; }
inline uint32_t CopyLength(uint32_t c) { return c >> 24; }
inline uint32_t CopyOffset(uint32_t c) { return c & 0x1FFFF; }

struct CopyKind {
  int length_bits;
  uint32_t length_base;
  int offset_bits;
};
constexpr CopyKind kCopyKinds[8] = {
    {0, 0, 0}, {0, 0, 0}, {2, 4, 10}, {2, 4, 13}, {2, 4, 16}, {3, 8, 10}, {3, 8, 16}, {6, 4, 16},
};

// Fills `cmds` from the command stream at the front of `in`; the stream's
// length in bytes, or 0 for corrupt input.
size_t DecompressCommands(const unsigned char* in, size_t n, std::vector<uint32_t>* cmds) {
  BitReader br(in, n);
  if (!br.Start()) return 0;
  for (uint32_t& cmd : *cmds) {
    const uint32_t a = br.Read(3);
    if (a < 2) {
      const uint32_t v = a * 32 + br.Read(5);
      cmd = v <= 52 ? v + 1 : br.Read(static_cast<int>(v) - 47) + 1;
    } else {
      const CopyKind& k = kCopyKinds[a];
      const uint32_t len = k.length_base + br.Read(k.length_bits);
      const uint32_t off = br.Read(k.offset_bits) + 1;
      cmd = kCopyBit | len << 24 | off;
    }
  }
  if (br.exhausted()) return 0;
  return br.length();
}

// Builds the short (32) and long (64) literal tables from the presence and
// class bytes at `p`, which has at least popcount(m) + 12 bytes.
bool DecompressMask(uint32_t m, const unsigned char* p, unsigned char* shorts,
                    unsigned char* longs) {
  unsigned char values[96];
  int count = 0;
  int j = 0;
  for (int g = 0; g < 32; ++g) {
    if ((m >> (31 - g) & 1) == 0) continue;
    const unsigned char present = p[j++];
    for (int b = 7; b >= 0; --b) {
      if ((present >> b & 1) == 0) continue;
      if (count == 96) return false;
      values[count++] = static_cast<unsigned char>(8 * g + (7 - b));
    }
  }
  if (count < 96) return false;
  const unsigned char* cls = p + j;
  int ns = 0, nl = 0;
  for (int i = 0; i < 96; ++i) {
    if (cls[i / 8] >> (7 - i % 8) & 1) {
      if (ns == 32) return false;
      shorts[ns++] = values[i];
    } else {
      if (nl == 64) return false;
      longs[nl++] = values[i];
    }
  }
  return ns == 32 && nl == 64;
}

// Reads the prefix; false for a bad one.
bool ReadPrefix(std::string_view in, size_t* len, size_t* prefix_len) {
  if (in.empty()) return false;
  const auto n = static_cast<unsigned char>(in[0]);
  if (n > 4 || in.size() < size_t{1} + n) return false;
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint64_t{static_cast<unsigned char>(in[1 + i])} << (8 * i);
  if (v >= (uint64_t{1} << 31)) return false;
  *len = static_cast<size_t>(v);
  *prefix_len = size_t{1} + n;
  return true;
}

}  // namespace

const Error& ErrCorruptInput() {
  static const Error* e = new Error(platform::NewError("quenby: corrupt input"));
  return *e;
}

platform::Result<size_t> DecompressedSize(std::string_view in) {
  size_t len = 0, prefix = 0;
  if (!ReadPrefix(in, &len, &prefix)) return ErrCorruptInput();
  return len;
}

DecodeResult Decompress(std::span<char> out, std::string_view input) {
  size_t len = 0, pos = 0;
  if (!ReadPrefix(input, &len, &pos)) return {0, ErrCorruptInput()};
  if (out.size() < len) {
    return {0, platform::NewError(platform::Sprintf(
                   "quenby: too little space to decompress: want %d have %d", len, out.size()))};
  }
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  const size_t end = input.size();
  const size_t cap = out.size();
  char* dst = out.data();
  size_t o = 0;
  std::vector<uint32_t> cmds;

  // A copy reads what the output already holds, byte by byte, so an offset
  // below the length repeats the last bytes.
  auto copy = [&](uint32_t cmd) {
    const size_t l = CopyLength(cmd), d = CopyOffset(cmd);
    if (d > o || l > cap - o) return false;
    if (d >= l) {
      std::memcpy(dst + o, dst + o - d, l);  // source and target do not overlap
    } else {
      for (size_t i = 0; i < l; ++i) dst[o + i] = dst[o + i - d];
    }
    o += l;
    return true;
  };

  while (true) {
    if (pos == end) return {o, Error()};
    if (end - pos < 10) return {o, ErrCorruptInput()};
    cmds.assign(size_t{in[pos]} | size_t{in[pos + 1]} << 8, 0);
    const size_t k = DecompressCommands(in + pos + 2, end - pos - 2, &cmds);
    if (k == 0) return {o, ErrCorruptInput()};
    const size_t after = pos + 2 + k;
    if (end - after < 4) return {o, ErrCorruptInput()};
    const uint32_t m = uint32_t{in[after]} << 24 | uint32_t{in[after + 1]} << 16 |
                       uint32_t{in[after + 2]} << 8 | uint32_t{in[after + 3]};
    size_t lit = after + 4;
    if (m == 0) {
      for (uint32_t cmd : cmds) {
        if (IsCopy(cmd)) {
          if (!copy(cmd)) return {o, ErrCorruptInput()};
          continue;
        }
        const size_t l = LiteralLength(cmd);
        if (l > cap - o || l > end - lit) return {o, ErrCorruptInput()};
        std::memcpy(dst + o, in + lit, l);
        o += l;
        lit += l;
      }
      pos = lit;
      continue;
    }
    const size_t table_bytes = static_cast<size_t>(std::popcount(m)) + 12;
    if (end - lit < table_bytes) return {o, ErrCorruptInput()};
    unsigned char shorts[32], longs[64];
    if (!DecompressMask(m, in + lit, shorts, longs)) return {o, ErrCorruptInput()};
    const size_t s = lit + table_bytes;
    if (end - s < 8) return {o, ErrCorruptInput()};
    BitReader lr(in + s, end - s);
    lr.Start();
    for (uint32_t cmd : cmds) {
      if (IsCopy(cmd)) {
        if (!copy(cmd)) return {o, ErrCorruptInput()};
        continue;
      }
      const size_t l = LiteralLength(cmd);
      if (l > cap - o) return {o, ErrCorruptInput()};
      for (size_t i = 0; i < l; ++i) {
        const uint32_t c = lr.Read(6);
        unsigned char b;
        if (c < 32) {
          b = shorts[c];
        } else if (c < 48) {
          b = longs[(c - 32) * 4 + lr.Read(2)];
        } else {
          b = static_cast<unsigned char>((c - 48) * 16 + lr.Read(4));
        }
        dst[o++] = static_cast<char>(b);
      }
    }
    if (lr.exhausted()) return {o, ErrCorruptInput()};
    pos = s + lr.length();
  }
}

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    ErrCorruptInput();
  });
}

}  // namespace zb::quenby
