// PSP client support: what a dial asks when the channel allows PSP. A
// security package may install the factory; without one there is no
// support and the dial goes on without PSP data.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "platform/error.h"

namespace zb::rpcpsp {

class ClientSupport {
 public:
  virtual ~ClientSupport() = default;
  virtual std::pair<bool, platform::Error> HasPSPRoute(int fd) = 0;
};

struct ClientData {
  int PSPVersion = 0;
  std::shared_ptr<ClientSupport> support;

  // What the support answers for `fd`; false with the error when it fails.
  std::pair<bool, platform::Error> CheckPSPRoute(int fd) const;
};

using ClientSupportFactory =
    std::function<std::pair<std::shared_ptr<ClientSupport>, platform::Error>()>;

// Installs the factory; start-up only.
void SetClientSupportFactory(ClientSupportFactory f);
// The factory's support, or "psp client support not registered".
std::pair<std::shared_ptr<ClientSupport>, platform::Error> NewClientSupport();

void Init();

}  // namespace zb::rpcpsp
