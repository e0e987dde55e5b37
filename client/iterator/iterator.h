// Paging state shared by the list iterators of API clients.
//
//   auto [pi, next] = iterator::newPageInfo(fetch, bufLen, takeBuf);
//   for (;;) {
//     platform::Error err = next();      // ensures an item is buffered
//     if (err == iterator::Done()) break;
//     if (err) return err;
//     ... take the first buffered item ...
//   }
//
// A fetch error, and the end, are latched: every later step returns them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/result.h"

namespace zb::iterator {

// "no more items in iterator": the end of an iteration. Compare by identity.
const platform::Error& Done();
// "iterator: Next and NextPage called on same iterator".
const platform::Error& ErrMixedStepping();

// Fetches one page into the iterator's buffer: (page size, page token) to
// the next-page token.
using FetchFunc =
    std::function<platform::Result<std::string>(int64_t max_size, const std::string& token)>;

class PageInfo {
 public:
  // The page token of the next fetch; set it before the first step to start
  // at a given page. After each fetch, the next-page token of the response.
  std::string Token;
  // The page size asked of the service; 0 lets the service decide.
  int64_t MaxSize = 0;

  // The number of buffered items.
  int Remaining() const { return bufLen_ ? bufLen_() : 0; }
  // Marks page-wise stepping as used; item-wise steps then fail.
  void UsePageStepping() { nextPageCalled_ = true; }

 private:
  friend std::pair<std::unique_ptr<PageInfo>, std::function<platform::Error()>> newPageInfo(
      FetchFunc fetch, std::function<int()> bufLen, std::function<void()> takeBuf);
  platform::Error next();

  platform::Error err_;
  bool atEnd_ = false;
  FetchFunc fetch_;
  std::function<int()> bufLen_;
  std::function<void()> takeBuf_;  // empties the buffer
  bool nextCalled_ = false;
  bool nextPageCalled_ = false;
};

// A paging state and its item-wise step function. The step function keeps
// a pointer to the state, which must outlive it.
std::pair<std::unique_ptr<PageInfo>, std::function<platform::Error()>> newPageInfo(
    FetchFunc fetch, std::function<int()> bufLen, std::function<void()> takeBuf);

}  // namespace zb::iterator
