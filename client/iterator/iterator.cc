/*
 * Hands out a paged listing item by item: the step function calls the fetch callback only while
 * the owner's buffer is empty and carries the page token from one fetch to the next. The first
 * error, or the end, is kept in err_ and ends the stepping.
 */
#include "client/iterator/iterator.h"

namespace zb::iterator {

const platform::Error& Done() {
  static const platform::Error* e =
      new platform::Error(platform::NewError("no more items in iterator"));
  return *e;
}

const platform::Error& ErrMixedStepping() {
  static const platform::Error* e = new platform::Error(
      platform::NewError("iterator: Next and NextPage called on same iterator"));
  return *e;
}

std::pair<std::unique_ptr<PageInfo>, std::function<platform::Error()>> newPageInfo(
    FetchFunc fetch, std::function<int()> bufLen, std::function<void()> takeBuf) {
  auto pi = std::make_unique<PageInfo>();
  pi->fetch_ = std::move(fetch);
  pi->bufLen_ = std::move(bufLen);
  pi->takeBuf_ = std::move(takeBuf);
  PageInfo* p = pi.get();
  return {std::move(pi), [p] { return p->next(); }};
}

platform::Error PageInfo::next() {
  nextCalled_ = true;
  if (err_) return err_;
  if (nextPageCalled_) {
    err_ = ErrMixedStepping();
    return err_;
  }
  // A page that comes back empty with a next-page token is followed at once.
  while (bufLen_() == 0 && !atEnd_) {
    auto tok = fetch_(MaxSize, Token);
    if (!tok.ok()) {
      takeBuf_();
      err_ = tok.error();
      return err_;
    }
    // An empty token stops fetching, yet the items that came with it are still handed out: Done is
    // set only once the buffer is empty too.
    Token = *tok;
    if (Token.empty()) atEnd_ = true;
  }
  if (bufLen_() == 0) err_ = Done();
  return err_;
}

}  // namespace zb::iterator
