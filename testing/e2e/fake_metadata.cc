#include "testing/e2e/fake_metadata.h"

#include <httplib.h>

#include "platform/error.h"

namespace zb::e2e {

FakeMetadataServer::FakeMetadataServer(std::string token, std::string project)
    : token_(std::move(token)), project_(std::move(project)), srv_(std::make_unique<httplib::Server>()) {}

FakeMetadataServer::~FakeMetadataServer() { Stop(); }

platform::Result<int> FakeMetadataServer::Start() {
  auto record = [this](const httplib::Request& req) {
    std::lock_guard<std::mutex> l(mu_);
    requests_.push_back({req.path, req.get_param_value("scopes"), req.get_header_value("Metadata-Flavor")});
    return req.get_header_value("Metadata-Flavor") == "Zunderby";
  };
  srv_->Get("/", [record](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_header("Metadata-Flavor", "Zunderby");
  });
  srv_->Get("/computeMetadata/v1/project/project-id",
            [this, record](const httplib::Request& req, httplib::Response& res) {
              if (!record(req)) {
                res.status = 403;
                return;
              }
              res.set_header("Metadata-Flavor", "Zunderby");
              res.set_content(project_, "text/plain");
            });
  srv_->Get("/computeMetadata/v1/instance/service-accounts/default/token",
            [this, record](const httplib::Request& req, httplib::Response& res) {
              if (!record(req)) {
                res.status = 403;
                return;
              }
              res.set_header("Metadata-Flavor", "Zunderby");
              res.set_content("{\"access_token\":\"" + token_ +
                                  "\",\"expires_in\":3600,\"token_type\":\"Bearer\"}",
                              "application/json");
            });
  int port = srv_->bind_to_any_port("127.0.0.1");
  if (port <= 0) return platform::NewError("fake metadata server: cannot listen");
  thread_ = std::thread([this] { srv_->listen_after_bind(); });
  return port;
}

void FakeMetadataServer::Stop() {
  if (thread_.joinable()) {
    srv_->stop();
    thread_.join();
  }
}

std::vector<MetadataRequest> FakeMetadataServer::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

}  // namespace zb::e2e
