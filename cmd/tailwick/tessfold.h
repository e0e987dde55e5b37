// The compact "tess" layout: one line per entry of a stdout, stderr or
// requests log.
#pragma once

#include <string>
#include <vector>

#include "zunderby/logging/v2/logging.pb.h"

namespace zb::tailwick {

// The lines of one response, without line ends; an absent response gives
// none. An entry qualifies when its log name, cut at every "%2F", has a
// second piece of "requests", "stdout" or "stderr":
//   "2021-03-04 05:06:07 boom"           (stdout, stderr: the text payload)
//   "2021-03-04 05:06:07 GET 200 /a"     (requests: method, status, URL)
// Every other entry is skipped.
std::vector<std::string> formatLogForTessfold(
    const zunderby::logging::v2::TailLogEntriesResponse* resp);

// The time of a timestamp as "YYYY-MM-DD hh:mm:ss" in UTC; the fraction is
// dropped.
std::string TessTime(int64_t seconds, int32_t nanos);

}  // namespace zb::tailwick
