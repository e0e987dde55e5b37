#include "rpc/rpc/clientconn.h"

#include "base/log/log.h"
#include "rpc/rpc/conn.h"

namespace zb::rpc {

void ClientConn::setConnectionFailureStatus(const std::string& address, bool flag,
                                            std::shared_ptr<RPC_ConnectionFailureStatus> status) {
  std::lock_guard<std::mutex> l(mu);
  auto it = infos.find(address);
  if (it != infos.end() && it->second) {
    it->second->isConnectionFailureStatus = flag;
    it->second->connectionFailureStatus = std::move(status);
  }
  cv.notify_all();
}

std::string netAddrConn::String() const { return rpc::String(this); }

std::string String(const netAddrConn* nc) {
  if (nc == nullptr) return "<nil rpc.netAddrConn>";
  if (nc->cc == nullptr || nc->addr == nc->cc->addr) return "rpc.netAddrConn(" + nc->addr + ")";
  return "rpc.netAddrConn(" + nc->addr + ", " + nc->cc->addr + ")";
}

std::string String(const ClientConn* cc) {
  return cc == nullptr ? "<nil rpc.ClientConn>" : cc->String();
}

bool netAddrConn::duck(bool state) {
  if (auto v = log::V(2)) v.Infof("%v: lame duck = %t", String(), state);
  bool changed = false;
  {
    std::unique_lock<std::shared_mutex> l(mu);
    if (closing) return false;
    changed = lameduck != state;
    lameduck = state;
  }
  if (connStatus) connStatus->SetLameduck(state);
  return changed;
}

std::optional<rpcstats::TCPInfo> netAddrConn::listenTCP() {
  std::unique_lock<std::shared_mutex> l(mu);
  if (!conn) return std::nullopt;
  auto fd = connfd::FromConn(conn->socketConn());
  if (!fd.ok()) return std::nullopt;
  return tcpInfoOf(*fd);
}

}  // namespace zb::rpc
