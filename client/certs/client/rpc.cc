/*
 * Numbers each request, writes it as a header frame and a body frame, and lets one reader thread
 * hand answers to the callers waiting for them. Call registers a one-slot channel in pending_
 * before it writes; ReadLoop parses an answer, takes the channel out of the map and sends the
 * reply. Whichever side removes the entry decides how that call ends. Once reading stops,
 * FailPending turns new calls away and fails those still registered.
 */
#include "client/certs/client/rpc.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "client/certs/client/codec.h"
#include "platform/fmt.h"

namespace zb::certs::client {

using platform::Error;
using platform::NewError;
using platform::Result;

Connection::~Connection() {
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

Error Connection::Write(std::string_view data) {
  int fd;
  {
    std::lock_guard<std::mutex> lk(mu_);
    fd = write_fd_;
  }
  if (fd < 0) return NewError("write |1: file already closed");
  return WriteAll(fd, data);
}

// Both ends are closed even when the first fails, and both fields become -1 regardless, so neither
// a second Close nor the destructor closes a descriptor number again.
Error Connection::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  Error read_err, write_err;
  if (read_fd_ < 0) {
    read_err = NewError("close |0: file already closed");
  } else if (::close(read_fd_) != 0) {
    read_err = platform::PathError("close", "|0", errno);
  }
  read_fd_ = -1;
  if (write_fd_ < 0) {
    write_err = NewError("close |1: file already closed");
  } else if (::close(write_fd_) != 0) {
    write_err = platform::PathError("close", "|1", errno);
  }
  write_fd_ = -1;
  return read_err ? read_err : write_err;
}

const Error& ErrShutdown() {
  static const Error* e = new Error(NewError("connection is shut down"));
  return *e;
}

RPCClient::RPCClient(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    wake_[0] = wake_[1] = -1;
  }
  reader_ = std::thread([this] { ReadLoop(); });
}

RPCClient::~RPCClient() {
  bool closed;
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed = closed_;
  }
  if (!closed) Close();
}

// Setting shutdown_ and taking the map under one lock leaves no gap: a Call has either registered
// already and is failed here, or sees shutdown_ and returns without waiting.
void RPCClient::FailPending(const Error& err) {
  std::map<uint64_t, std::shared_ptr<platform::Chan<Reply>>> pending;
  {
    std::lock_guard<std::mutex> lk(mu_);
    shutdown_ = true;
    pending.swap(pending_);
  }
  for (auto& [seq, ch] : pending) ch->Send(Reply{err, {}});
}

void RPCClient::ReadLoop() {
  std::string buf;
  Error end;
  char chunk[64 * 1024];
  for (;;) {
    struct pollfd fds[2] = {{conn_->read_fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      end = platform::ErrnoError(errno);
      break;
    }
    // Checked before the read, so once Close has written its byte, answers still in the pipe are
    // left unread.
    if (wake_[0] >= 0 && fds[1].revents != 0) {
      end = ErrShutdown();
      break;
    }
    ssize_t r = ::read(conn_->read_fd(), chunk, sizeof chunk);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      end = platform::PathError("read", "|0", errno);
      break;
    }
    if (r == 0) {
      end = platform::ErrUnexpectedEOF();
      break;
    }
    buf.append(chunk, static_cast<size_t>(r));

    // Hand out every complete answer (header and body frames) in the buffer.
    for (;;) {
      // Sizes include the 4-byte length prefix; 0 means the frame is still incomplete. With a
      // 30-byte header and a 10-byte body, hn is 34 and bn 14: the header starts at 4, the body at
      // 38, and 48 bytes are erased.
      size_t hn = CompleteFrameSize(buf);
      size_t bn = hn == 0 || hn == SIZE_MAX ? 0 : CompleteFrameSize(buf, hn);
      if (hn == SIZE_MAX || bn == SIZE_MAX) {
        end = NewError("record: answer frame is too large");
        break;
      }
      if (hn == 0 || bn == 0) break;
      std::string header = buf.substr(4, hn - 4);
      std::string body = buf.substr(hn + 4, bn - 4);
      buf.erase(0, hn + bn);
      RecordReader h(header);
      Result<std::string> method = h.Bytes();
      // Each step passes on the first error, so the one check of err_text covers all three fields.
      // A malformed header ends the whole stream, not just one call.
      Result<uint64_t> seq = method.ok() ? h.U64() : Result<uint64_t>(method.error());
      Result<std::string> err_text = seq.ok() ? h.Bytes() : Result<std::string>(seq.error());
      if (!err_text.ok()) {
        end = err_text.error();
        break;
      }
      std::shared_ptr<platform::Chan<Reply>> ch;
      {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = pending_.find(*seq);
        if (it != pending_.end()) {
          ch = it->second;
          pending_.erase(it);
        }
      }
      // An answer nobody waits for (its request failed to send) is dropped.
      if (!ch) continue;
      Reply reply;
      if (!err_text->empty()) {
        reply.err = NewError(*err_text);
      } else {
        reply.body = std::move(body);
      }
      ch->Send(std::move(reply));
    }
    if (end) break;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Close sets closing_ before it wakes the reader, so an end of stream or read error that races
    // with it is still reported as a shutdown.
    if (closing_) end = ErrShutdown();
  }
  FailPending(end);
}

Result<std::string> RPCClient::Call(std::string_view method, std::string_view body) {
  auto ch = platform::make_chan<Reply>(1);
  uint64_t seq;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (shutdown_ || closing_) return ErrShutdown();
    seq = ++seq_;
    // Registered before the write, because the answer can arrive before Write returns.
    pending_[seq] = ch;
  }
  RecordWriter h;
  h.Bytes(method);
  h.U64(seq);
  std::string msg = Frame(h.payload());
  msg += Frame(body);
  Error werr;
  {
    // Separate from mu_, so a write blocked on a full pipe does not stop the reader from
    // delivering answers.
    std::lock_guard<std::mutex> lk(send_mu_);
    werr = conn_->Write(msg);
  }
  if (werr) {
    std::lock_guard<std::mutex> lk(mu_);
    // Still pending: nothing will answer it. Otherwise the reader already
    // handed it a reply (or a failure), which wins.
    if (pending_.erase(seq) == 1) return werr;
  }
  std::optional<Reply> reply = ch->Recv();
  if (!reply) return ErrShutdown();
  if (reply->err) return reply->err;
  return std::move(reply->body);
}

Error RPCClient::Close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return ErrShutdown();
    closed_ = true;
    closing_ = true;
  }
  if (wake_[1] >= 0) {
    char b = 1;
    while (::write(wake_[1], &b, 1) < 0 && errno == EINTR) {
    }
  }
  // Joined before any descriptor is closed, since the reader polls both the wake pipe and the
  // connection; by then the pending calls have been failed.
  if (reader_.joinable()) reader_.join();
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  return conn_->Close();
}

}  // namespace zb::certs::client
