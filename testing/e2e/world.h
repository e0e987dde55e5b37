// The files and environment of one end-to-end run of the tool, made at test
// time in a private temporary directory that is removed afterwards:
//   ca.pem     a fresh test CA (GRPC_DEFAULT_SSL_ROOTS_FILE_PATH)
//   sa.json    a service-account credentials file with a fresh RSA key
//   home/      an empty home directory (no well-known credentials file)
// and a server certificate for the service host signed by that CA.
//
//   auto w = TestWorld::Create("logging.example.test");
//   RunTool(tool, args, (*w)->FileEnv(proxy_port));
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/result.h"
#include "testing/e2e/testca.h"
#include "testing/testutil.h"

namespace zb::e2e {

class TestWorld {
 public:
  static platform::Result<std::unique_ptr<TestWorld>> Create(const std::string& service_host);
  ~TestWorld();
  TestWorld(const TestWorld&) = delete;
  TestWorld& operator=(const TestWorld&) = delete;

  const std::string& Dir() const { return dir_.path(); }
  const std::string& CAFile() const { return ca_file_; }
  const std::string& CredentialsFile() const { return sa_file_; }
  const std::string& Home() const { return home_; }
  const KeyPair& CA() const { return ca_; }
  // The server certificate for the service host, signed by CA().
  const KeyPair& ServerCert() const { return server_; }
  // A certificate for the same host signed by a CA the tool does not trust.
  const KeyPair& UntrustedServerCert() const { return untrusted_; }
  // The service account's key and identity, to check the tokens it signs.
  const RsaKey& AccountKey() const { return sa_key_; }
  static constexpr const char* kAccountEmail = "tail-reader@demo-project.iam.example.test";
  static constexpr const char* kAccountKeyId = "e2e-key-1";
  static constexpr const char* kQuotaProject = "demo-quota";

  // The environment of a run that finds its credentials through the file
  // named by ZUNDERBY_APPLICATION_CREDENTIALS.
  std::map<std::string, std::string> FileEnv(int proxy_port) const;
  // The environment of a run whose credentials come from the metadata
  // server at 127.0.0.1:<metadata_port>.
  std::map<std::string, std::string> MetadataEnv(int proxy_port, int metadata_port) const;

 private:
  TestWorld() = default;
  std::map<std::string, std::string> BaseEnv(int proxy_port) const;

  // Under the tests' temporary directory; gone with the world, or at the
  // latest when a test program ends.
  testutil::TempDir dir_{"tailwick-e2e-"};
  std::string ca_file_, sa_file_, home_;
  KeyPair ca_, server_, untrusted_;
  RsaKey sa_key_;
};

}  // namespace zb::e2e
