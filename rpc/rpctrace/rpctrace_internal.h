// The package's records, for its tests.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "google/protobuf/message.h"
#include "observe/requestz/requestz.h"
#include "platform/rwmutex.h"
#include "rpc/rpctrace/rpctrace.h"
#include "tracing/trace/trace.h"

namespace zb::rpctrace::internal {

// One message in a request trace: a copy of its bytes when small enough,
// else its size. Pooled; its storage survives reuse.
class payload final : public requestz::EventValue {
 public:
  std::string String() const override;

  const google::protobuf::Message* typ = nullptr;
  mutable platform::RWMutex mu;
  std::string raw;
  int64_t len = 0;
};

std::shared_ptr<payload> newPayload(const Payload& p, const google::protobuf::Message* type);
// Resets payload records and returns them to the pool; ignores other values.
void payloadRecycler(std::shared_ptr<requestz::EventValue> v);
size_t poolSizeForTest();

// The call summary event: shares the Trace, so the page can render it after
// the call is gone.
class summary final : public requestz::EventValue {
 public:
  explicit summary(std::shared_ptr<const Trace> t) : t(std::move(t)) {}
  std::string String() const override;
  std::optional<platform::SafeHtml> HTML() const override;
  std::shared_ptr<const Trace> t;
};

// "RPC: [<status>]", holding the status by value.
class finalStatus final : public requestz::EventValue {
 public:
  std::string String() const override;
  std::optional<status::Status> s;
};

struct prologueData {
  bool Client = false;
  std::optional<rpctypes::NetAddr> RemoteAddr;
  bool LinkRemote = false;
  uint64_t ID = 0;
  std::string Deadline, FailFast, Security, User, SecurityRealm, HivaneInfo, ZTOS, PrivacyBoosted;
};

// The address of a TCP or UDP address: ip only for IPv4 (little-endian
// bytes), ip46 the 16-byte form, and the port; nothing for other networks.
void ipPort(const std::optional<rpctypes::NetAddr>& a, std::optional<int32_t>* ip,
            std::optional<std::string>* ip46, std::optional<int32_t>* port);
int32_t securityLevel(const Auth& a);
std::string remoteURL(const rpctypes::NetAddr& a);
const platform::HtmlTemplate& templates();
void storeMonitorURL(std::string url);

}  // namespace zb::rpctrace::internal
