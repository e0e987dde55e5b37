// The RPC client the signer is spoken to with: requests numbered by a
// sequence, answers matched to them by number, so that several callers can
// wait at once, each on its own one-slot queue. Messages use the record
// codec of codec.h.
//
//   RPCClient rpc(std::make_unique<Connection>(proc.out_fd, proc.in_fd));
//   Result<std::string> body = rpc.Call("EnterpriseCertSigner.Public", "");
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/chan.h"
#include "platform/result.h"

namespace zb::certs::client {

// The signer's pipes as one stream: reads come from its standard output,
// writes go to its standard input.
class Connection {
 public:
  Connection(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int read_fd() const { return read_fd_; }
  platform::Error Write(std::string_view data);
  // Closes the read side, then the write side; the read side's error if
  // there was one, else the write side's. A second Close gives
  // "close |0: file already closed".
  platform::Error Close();

 private:
  std::mutex mu_;
  int read_fd_;
  int write_fd_;
};

// "connection is shut down": calls after the client closed or after the
// answer stream ended.
const platform::Error& ErrShutdown();

class RPCClient {
 public:
  // Starts the answer reader.
  explicit RPCClient(std::unique_ptr<Connection> conn);
  // Closes the client if Close was not called.
  ~RPCClient();
  RPCClient(const RPCClient&) = delete;
  RPCClient& operator=(const RPCClient&) = delete;

  // Sends one request and waits for its answer. Gives the answer's body
  // payload, or the server's error text as an error, or the stream's error:
  // ErrUnexpectedEOF when the peer ended with the call pending,
  // ErrShutdown when the client is closed.
  platform::Result<std::string> Call(std::string_view method, std::string_view body);

  // Stops the reader, fails pending calls with ErrShutdown and closes the
  // connection; the connection's close error, or ErrShutdown when already
  // closed.
  platform::Error Close();

 private:
  struct Reply {
    platform::Error err;
    std::string body;
  };
  void ReadLoop();
  void FailPending(const platform::Error& err);

  std::unique_ptr<Connection> conn_;
  int wake_[2] = {-1, -1};  // a pipe that ends the reader's wait

  std::mutex send_mu_;  // one request on the wire at a time
  std::mutex mu_;       // guards the fields below
  uint64_t seq_ = 0;
  std::map<uint64_t, std::shared_ptr<platform::Chan<Reply>>> pending_;
  bool closing_ = false;
  bool shutdown_ = false;
  bool closed_ = false;

  std::thread reader_;
};

}  // namespace zb::certs::client
