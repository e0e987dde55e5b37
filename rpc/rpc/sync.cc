#include "rpc/rpc/sync.h"

#include <thread>

namespace zb::rpc {

const platform::Error& ErrTimeoutWaitingToWrite() {
  static const platform::Error* e =
      new platform::Error(platform::NewError("timeout waiting to write"));
  return *e;
}

const platform::Error& ErrTimeoutWhileWriting() {
  static const platform::Error* e =
      new platform::Error(platform::NewError("timeout while writing"));
  return *e;
}

writerList::~writerList() {
  std::lock_guard<std::mutex> l(mu_);
  while (free_) {
    writeTicket* t = free_;
    free_ = t->next;
    delete t;
  }
}

writerList::writeTicket* writerList::newTicket(std::unique_lock<std::mutex>& l, Buf pkt) {
  writeTicket* t = free_;
  if (t) {
    free_ = t->next;
    t->next = nullptr;
  } else {
    l.unlock();
    t = new writeTicket;
    l.lock();
  }
  t->done = std::make_shared<platform::Event>();
  t->pkt = std::move(pkt);
  return t;
}

void writerList::unref(writeTicket* t) {
  if (--t->refcnt > 0) return;
  t->done.reset();
  t->pkt.reset();
  t->err = platform::Error();
  t->ctx.reset();
  t->started = false;
  t->timeout = false;
  t->next = free_;
  free_ = t;
}

platform::Error writerList::write(const platform::ContextPtr& ctx, frameWriter* writer, Buf pkt,
                                  const platform::Event* stop, bool enqueueOnly) {
  if (pkt.empty()) return platform::Error();
  if ((stop && stop->Notified()) || (ctx && ctx->Done())) return ErrTimeoutWaitingToWrite();

  std::unique_lock<std::mutex> l(mu_);
  writeTicket* t = newTicket(l, std::move(pkt));
  t->ctx = ctx;
  t->refcnt += 2;
  if (tail_) {
    tail_->next = t;
  } else {
    head_ = t;
  }
  tail_ = t;
  if (head_ == t) {
    batches_.fetch_add(1, std::memory_order_relaxed);
    std::thread([this, writer] { writeBatch(writer); }).detach();
  }
  if (enqueueOnly) {
    unref(t);
    return platform::Error();
  }
  std::shared_ptr<platform::Event> done = t->done;
  l.unlock();

  bool written = false;
  if (!stop && (!ctx || ctx == platform::Background())) {
    // Nothing can end the wait but the write itself.
    done->Wait();
    written = true;
  } else {
    platform::Select sel;
    sel.Notified(*done, [&] { written = true; });
    if (ctx) sel.Done(ctx);
    if (stop) sel.Notified(*stop);
    sel.Run();
  }

  l.lock();
  if (written) {
    platform::Error err = t->err;
    unref(t);
    return err;
  }
  t->timeout = true;
  bool started = t->started;
  t->pkt.reset();
  unref(t);
  return started ? ErrTimeoutWhileWriting() : ErrTimeoutWaitingToWrite();
}

void writerList::writeBatch(frameWriter* writer) {
  std::unique_lock<std::mutex> l(mu_);
  auto writeOne = [&](writeTicket* t) {
    Buf pkt = std::move(t->pkt);
    t->pkt.reset();
    if (t->timeout) return;
    t->started = true;
    l.unlock();
    platform::Error err = writer->Write(pkt.span());
    l.lock();
    if (!t->timeout) {
      t->err = std::move(err);
      t->done->Notify();
    }
  };
  writeTicket* head = head_;
  writeOne(head);
  while (head->next) {
    writeTicket* t = head->next;
    head->next = t->next;
    if (tail_ == t) tail_ = head;
    writeOne(t);
    unref(t);
  }
  head_ = tail_ = nullptr;
  unref(head);
}

}  // namespace zb::rpc
