/*
 * Prepares the directory, certificates, account key and credentials file of one run, then builds
 * environments that point a tool at them. Create writes the two files last, and a failed step
 * returns its error and destroys the partly built world. FileEnv and MetadataEnv each extend
 * BaseEnv by the one variable that says where credentials come from.
 */
#include "testing/e2e/world.h"

#include <errno.h>
#include <stdlib.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "platform/os.h"

namespace zb::e2e {

using platform::Error;
using platform::Result;

Result<std::unique_ptr<TestWorld>> TestWorld::Create(const std::string& service_host) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<TestWorld> w(new TestWorld);
  if (w->dir_.path().empty())
    return platform::NewError("mkdtemp under " + testutil::TempBase() + ": " +
                              platform::ErrnoError(errno).message());
  const std::string& base = w->dir_.path();
  w->home_ = base + "/home";
  w->ca_file_ = base + "/ca.pem";
  w->sa_file_ = base + "/sa.json";
  std::error_code ec;
  std::filesystem::create_directory(w->home_, ec);
  if (ec) return platform::NewError("mkdir " + w->home_ + ": " + ec.message());

  auto ca = MakeCA("tailwick e2e root");
  if (!ca.ok()) return ca.error();
  w->ca_ = *ca;
  auto server = MakeServerCert(w->ca_, {service_host});
  if (!server.ok()) return server.error();
  w->server_ = *server;
  // This second root is not kept or written to ca_file_, so its server certificate matches the
  // host name but has no trusted chain.
  auto other = MakeCA("unknown root");
  if (!other.ok()) return other.error();
  auto untrusted = MakeServerCert(*other, {service_host});
  if (!untrusted.ok()) return untrusted.error();
  w->untrusted_ = *untrusted;
  auto key = MakeRSAKey();
  if (!key.ok()) return key.error();
  w->sa_key_ = *key;

  nlohmann::ordered_json sa = {
      {"type", "service_account"},         {"project_id", "demo-project"},
      {"private_key_id", kAccountKeyId},   {"private_key", w->sa_key_.private_pem},
      {"client_email", kAccountEmail},     {"client_id", "1000001"},
      {"quota_project_id", kQuotaProject},
  };
  // Only the CA's certificate is written, readable by all; the credentials file holds a private
  // key and is for the owner alone.
  if (Error e = platform::WriteFile(w->ca_file_, w->ca_.cert_pem, 0644)) return e;
  if (Error e = platform::WriteFile(w->sa_file_, sa.dump(), 0600)) return e;
  return w;
}

TestWorld::~TestWorld() = default;

// HOME is the empty directory, so a run does not pick up the credentials of whoever starts the
// test.
std::map<std::string, std::string> TestWorld::BaseEnv(int proxy_port) const {
  return {
      {"https_proxy", "http://127.0.0.1:" + std::to_string(proxy_port)},
      {"GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", ca_file_},
      {"HOME", home_},
  };
}

std::map<std::string, std::string> TestWorld::FileEnv(int proxy_port) const {
  auto env = BaseEnv(proxy_port);
  env["ZUNDERBY_APPLICATION_CREDENTIALS"] = sa_file_;
  return env;
}

std::map<std::string, std::string> TestWorld::MetadataEnv(int proxy_port, int metadata_port) const {
  auto env = BaseEnv(proxy_port);
  env["BRASTOW_METADATA_HOST"] = "127.0.0.1:" + std::to_string(metadata_port);
  return env;
}

}  // namespace zb::e2e
