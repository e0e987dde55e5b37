// Reading record files back: the writers' counterpart for tests, tools and
// fuzzing. Strict: a block whose checks do not match, a file that ends inside
// a block, a packed block whose sizes do not add up, an unknown compressor
// or padding other than 'p' are errors.
//
//   Result<std::vector<std::string>> recs = recordio::ReadRecords(file_bytes);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/result.h"

namespace zb::recordio {

struct Block {
  int type = 0;
  std::string_view payload;
};

// Cuts the stream into blocks, checking both check values of each.
platform::Result<std::vector<Block>> SplitBlocks(std::string_view data);
// The records of one block, in order.
platform::Result<std::vector<std::string>> DecodeBlock(const Block& block);
// Every record of the stream, in order.
platform::Result<std::vector<std::string>> ReadRecords(std::string_view data);

}  // namespace zb::recordio
