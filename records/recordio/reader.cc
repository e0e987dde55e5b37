/*
 * Turns the bytes of a record file into its list of records. SplitBlocks walks the headers and
 * verifies both checks of a block before passing its payload on; DecodeBlock then unpacks that
 * payload in one of four layouts chosen by the type. ReadRecords joins the two and keeps file
 * order. The first defect ends the whole read with an error, and records decoded before it are not
 * returned.
 */
#include "records/recordio/reader.h"

#include <snappy.h>

#include <algorithm>
#include <cstdint>

#include "base/hash/hash.h"
#include "platform/fmt.h"
#include "records/recordio/recordio.h"

namespace zb::recordio {
namespace {

using platform::Error;
using platform::NewError;
using platform::Result;

// Assembles the value byte by byte, so neither alignment nor host byte order matters. The caller
// must make sure 4 bytes are there.
uint32_t GetU32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{u[0]} | uint32_t{u[1]} << 8 | uint32_t{u[2]} << 16 | uint32_t{u[3]} << 24;
}

Error Corrupt(std::string_view what) {
  return NewError(platform::Sprintf("recordio: corrupt block: %s", what));
}

// Reads a varint from the front of `s`; false when it is cut off or longer
// than ten bytes.
bool ReadVarint(std::string_view* s, uint64_t* v) {
  *v = 0;
  // Each byte adds 7 bits, lowest first: 0xAC 0x02 gives 44 + (2 << 7) = 300. On failure `s` is
  // left unmoved, but `*v` may hold a partial value.
  for (int i = 0; i < 10 && i < static_cast<int>(s->size()); ++i) {
    const auto b = static_cast<unsigned char>((*s)[i]);
    *v |= uint64_t{b & 0x7Fu} << (7 * i);
    if (b < 0x80) {
      s->remove_prefix(i + 1);
      return true;
    }
  }
  return false;
}

// The uncompressed content is the record bodies, then a 4-byte size for each record, then a 4-byte
// record count.
Result<std::vector<std::string>> DecodeCompressed(std::string_view payload) {
  std::string_view p = payload;
  uint64_t tag = 0, ulen = 0, clen = 0;
  if (!ReadVarint(&p, &tag)) return Corrupt("bad compressor tag");
  if (tag != kSnappyTypeTag) {
    return NewError(platform::Sprintf("recordio: unknown compressor type %d", tag));
  }
  if (!ReadVarint(&p, &ulen) || !ReadVarint(&p, &clen)) return Corrupt("bad compressor header");
  if (clen > p.size()) return Corrupt("compressed data cut off");
  std::string_view padding = p.substr(clen);
  if (std::any_of(padding.begin(), padding.end(), [](char c) { return c != 'p'; })) {
    return Corrupt("bad padding");
  }
  size_t got = 0;
  // The length inside the snappy data must match the header before anything is uncompressed.
  if (!snappy::GetUncompressedLength(p.data(), clen, &got) || got != ulen) {
    return Corrupt("bad compressed length");
  }
  std::string content;
  if (!snappy::Uncompress(p.data(), clen, &content)) return Corrupt("bad compressed data");
  if (content.size() < 4) return Corrupt("no record count");
  const uint64_t n = GetU32(content.data() + content.size() - 4);
  // The sizes must fit before the count, or `sizes_at` would wrap below zero. With 18 bytes and 2
  // records, 14 / 4 = 3 is enough and the sizes start at 18 - 4 - 8 = 6.
  if (n == 0 || (content.size() - 4) / 4 < n) return Corrupt("bad record count");
  // A payload has at least one byte per record; when compression gets below that, the 'p' padding
  // makes up the difference.
  if (payload.size() < n) return Corrupt("padding missing");
  const size_t sizes_at = content.size() - 4 - 4 * n;
  uint64_t sum = 0;
  std::vector<std::string> out;
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) sum += GetU32(content.data() + sizes_at + 4 * i);
  // The bodies must fill the space before the sizes exactly, which keeps every substr below in
  // range.
  if (sum != sizes_at) return Corrupt("record sizes do not add up");
  size_t at = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t len = GetU32(content.data() + sizes_at + 4 * i);
    out.emplace_back(content.substr(at, len));
    at += len;
  }
  return out;
}

}  // namespace

// Empty input is valid and gives no blocks.
Result<std::vector<Block>> SplitBlocks(std::string_view data) {
  std::vector<Block> blocks;
  while (!data.empty()) {
    if (data.size() < kHeaderSize) return Corrupt("file ends inside a header");
    const uint32_t word0 = GetU32(data.data());
    // The check comes before the length is used, so a damaged length is reported as a header
    // error.
    if (GetU32(data.data() + 4) != hash::HashUInt32To32(word0)) {
      return Corrupt("header check mismatch");
    }
    // The low two bits are the type and the rest the length: 45 is a payload of 11 bytes of type
    // 1.
    const size_t len = word0 >> 2;
    if (data.size() - kHeaderSize < len) return Corrupt("file ends inside a payload");
    std::string_view payload = data.substr(kHeaderSize, len);
    if (GetU32(data.data() + 8) != PayloadCheck(payload)) {
      return Corrupt("payload check mismatch");
    }
    blocks.push_back(Block{static_cast<int>(word0 & 3), payload});
    data.remove_prefix(kHeaderSize + len);
  }
  return blocks;
}

Result<std::vector<std::string>> DecodeBlock(const Block& block) {
  std::string_view p = block.payload;
  std::vector<std::string> out;
  switch (block.type) {
    case 0: out.emplace_back(p); return out;
    // The last byte is the size shared by all records: "abcdef" followed by 3 gives "abc" and
    // "def".
    case 1: {
      if (p.size() < 2) return Corrupt("short packed block");
      const size_t each = static_cast<unsigned char>(p.back());
      const size_t bodies = p.size() - 1;
      if (each == 0 || bodies % each != 0) return Corrupt("bad common size");
      for (size_t at = 0; at < bodies; at += each) out.emplace_back(p.substr(at, each));
      return out;
    }
    case 2: {
      // The count N is the one for which the last N bytes plus N make up the
      // payload length.
      size_t sum = 0, n = 0;
      while (true) {
        // Only an empty payload gets here: each pass raises sum + n by at least 1, so otherwise
        // the total reaches the payload length first.
        if (n == p.size()) return Corrupt("sizes do not add up");
        sum += static_cast<unsigned char>(p[p.size() - 1 - n]);
        ++n;
        // For "abcd" followed by sizes 1 and 3 the length is 6: one size gives 3 + 1 = 4, two give
        // 4 + 2 = 6. The total only grows, so no second count can match.
        if (sum + n == p.size()) break;
        if (sum + n > p.size()) return Corrupt("sizes do not add up");
      }
      const size_t sizes_at = p.size() - n;
      size_t at = 0;
      for (size_t i = 0; i < n; ++i) {
        const size_t len = static_cast<unsigned char>(p[sizes_at + i]);
        out.emplace_back(p.substr(at, len));
        at += len;
      }
      return out;
    }
    // Type 3 from SplitBlocks ends up here, as would any other value a caller sets.
    default: return DecodeCompressed(p);
  }
}

Result<std::vector<std::string>> ReadRecords(std::string_view data) {
  Result<std::vector<Block>> blocks = SplitBlocks(data);
  if (!blocks.ok()) return blocks.error();
  std::vector<std::string> out;
  for (const Block& b : *blocks) {
    Result<std::vector<std::string>> recs = DecodeBlock(b);
    if (!recs.ok()) return recs.error();
    for (std::string& r : *recs) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace zb::recordio
