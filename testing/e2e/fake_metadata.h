// A loopback stand-in for the metadata server of the provider's machines: it
// serves the project id and the default account's token, and records what it
// was asked. Point the tool at it with BRASTOW_METADATA_HOST=127.0.0.1:<port>.
// The token path can be made to fail, to show how callers live through an
// outage of it:
//
//   FakeMetadataServer md("tok", "proj");
//   md.FailTokens(TokenFailure::kStatus500, 2);  // two 500s, then the token
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/result.h"

namespace httplib {
class Server;
}

namespace zb::e2e {

struct MetadataRequest {
  std::string path;    // "/computeMetadata/v1/..."
  std::string scopes;  // the "scopes" query parameter, decoded
  std::string flavor;  // the Metadata-Flavor header
};

enum class TokenFailure {
  kStatus500,  // an HTTP 500 with a short text body
  kReset,      // the connection is reset before any answer
};

class FakeMetadataServer {
 public:
  // `token` is the access token handed out; `project` the project id.
  FakeMetadataServer(std::string token, std::string project);
  ~FakeMetadataServer();
  FakeMetadataServer(const FakeMetadataServer&) = delete;
  FakeMetadataServer& operator=(const FakeMetadataServer&) = delete;

  // Listens on 127.0.0.1 with an ephemeral port and returns it.
  platform::Result<int> Start();
  void Stop();

  // The next `times` token requests fail with `how` (every one when
  // `times` is negative); later ones get the token again.
  void FailTokens(TokenFailure how, int times);
  // How many token requests arrived, failed ones included.
  int TokenRequests() const;

  std::vector<MetadataRequest> Requests() const;

 private:
  std::string token_, project_;
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<MetadataRequest> requests_;
  TokenFailure failure_ = TokenFailure::kStatus500;
  int failures_left_ = 0;
  int token_requests_ = 0;
  int port_ = 0;
};

}  // namespace zb::e2e
