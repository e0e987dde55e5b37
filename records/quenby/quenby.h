// Decoder of quenby, the framework's block compression format: a length
// prefix (a count byte 0-4, then that many little-endian length bytes), then
// blocks of commands (literal runs and back-references into the output)
// whose literals are stored raw or coded over a per-block set of 96 byte
// values.
//
//   auto n = quenby::DecompressedSize(in);
//   if (!n.ok()) return n.error();
//   std::string out(*n, '\0');
//   quenby::DecodeResult r = quenby::Decompress(std::span(out), in);
//   if (r.err) return r.err;
//   out.resize(r.n);
//
// Every defect of the input is ErrCorruptInput(); an output buffer shorter
// than the stated length gives "quenby: too little space to decompress: want
// %d have %d". A stream whose blocks produce fewer or more bytes than the
// prefix states is accepted with the count actually produced: stored data
// relies on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/error.h"
#include "platform/result.h"

namespace zb::quenby {

// "quenby: corrupt input"
const platform::Error& ErrCorruptInput();

// The decoded length stated by the prefix.
platform::Result<size_t> DecompressedSize(std::string_view in);

struct DecodeResult {
  size_t n = 0;  // bytes produced, also on failure
  platform::Error err;
};

// Decodes `in` into `out` from its first byte on. Writes nothing beyond the
// bytes it produces; on failure the buffer's content is not to be used.
DecodeResult Decompress(std::span<char> out, std::string_view in);

void Init();

}  // namespace zb::quenby
