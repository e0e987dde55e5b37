/*
 * Declares a string-list flag with twelve default service names and publishes a pointer to its
 * locked value. Init stores that pointer and IgnoredServices hands it out, so Init has to run
 * before a caller may dereference the result.
 */
#include "security/ignoredservices/ignoredservices.h"

#include <atomic>

#include "platform/init.h"

namespace zb::ignoredservices {

namespace {
std::atomic<flag::Locked<std::vector<std::string>>*> ignored{nullptr};
}  // namespace

flag::Locked<std::vector<std::string>>* IgnoredServices() {
  // Pairs with the release store in Init: a thread that sees the pointer also sees the list behind
  // it.
  return ignored.load(std::memory_order_acquire);
}

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    flag::Init();
    ignored.store(flag::StringList(
                      "rpc_security_policy_ignored_services",
                      {"BackendRPC", "ByteStreamService", "VeltrumService", "ErrorReportService",
                       "FrontEndStreamService", "HealthCheckService", "HTTPOverRPC", "HTTPService",
                       "ServerStatus", "Drassel", "DrasselQuery", "WebChannelService"},
                      "Services ignored when applying RpcSecurityPolicy. Requests are processed "
                      "without a ValidatedSecurity, as if RpcSecurityPolicy were not enabled."),
                  std::memory_order_release);
  });
}

}  // namespace zb::ignoredservices
