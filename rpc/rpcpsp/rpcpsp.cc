/*
 * Keeps one process-wide factory slot, makes PSP supports from it, and turns an empty slot or a
 * missing support into an error instead of a call.
 */
#include "rpc/rpcpsp/rpcpsp.h"

#include "platform/init.h"

namespace zb::rpcpsp {

namespace {
ClientSupportFactory& Factory() {
  // Starts empty, which NewClientSupport tests for; never deleted, so it outlives static
  // destruction.
  static auto* f = new ClientSupportFactory;
  return *f;
}
}  // namespace

std::pair<bool, platform::Error> ClientData::CheckPSPRoute(int fd) const {
  if (!support) return {false, platform::NewError("psp client support not registered")};
  auto [ok, err] = support->HasPSPRoute(fd);
  if (err) return {false, err};
  return {ok, platform::Error()};
}

void SetClientSupportFactory(ClientSupportFactory f) { Factory() = std::move(f); }

std::pair<std::shared_ptr<ClientSupport>, platform::Error> NewClientSupport() {
  if (!Factory()) return {nullptr, platform::NewError("psp client support not registered")};
  return Factory()();
}

void Init() {
  ZB_INIT_ONCE({ platform::Init(); });
}

}  // namespace zb::rpcpsp
