// The server side of the RPC stack: registration of service descriptions
// onto a gRPC server, and the process-wide table of services that a server
// can serve without an implementation of its own.
//
//   rpcstack::Server srv;
//   srv.RegisterService(desc, std::make_shared<MyEcho>());
//   auto port = srv.Start("127.0.0.1:0", grpc::InsecureServerCredentials());
//   ...
//   srv.Stop();
//
// Calls on paths no description names answer kUnimplemented ("unknown
// service pkg.Svc", "unknown method M for service pkg.Svc"). A handler's
// error reaches the client as its status (StatusFromError, status.h).
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/security/server_credentials.h>

#include "platform/error.h"
#include "platform/grpc/desc.h"
#include "platform/result.h"

namespace zb::rpcstack {

// Where bindings register implementations.
class ServiceRegistrar {
 public:
  virtual ~ServiceRegistrar() = default;
  // Registers `impl` for every method of `desc`. A description whose
  // handler type `impl` does not offer, a second registration of one
  // service name, and a registration after the server started are
  // programming errors that stop the process.
  virtual void RegisterService(const ServiceDesc& desc, std::shared_ptr<Service> impl) = 0;
};

struct ServerOptions {
  UnaryServerInterceptor unary_interceptor;    // empty: none
  StreamServerInterceptor stream_interceptor;  // empty: none
};

// A gRPC server that serves registered descriptions. Each call runs its
// handler on a task of its own.
class Server final : public ServiceRegistrar {
 public:
  explicit Server(ServerOptions opts = {});
  ~Server() override;  // stops the server
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void RegisterService(const ServiceDesc& desc, std::shared_ptr<Service> impl) override;

  // Listens on `address` ("127.0.0.1:0" picks a free port) and starts
  // serving; gives the port. At most once.
  platform::Result<int> Start(const std::string& address,
                              std::shared_ptr<grpc::ServerCredentials> creds);

  // Stops accepting calls, cancels those in flight after `grace` and waits
  // until every handler has returned. Idempotent.
  void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A service served without an implementation of its own: its methods are
// supplied one at a time at run time.
class UnimplementedService : public virtual Service {
 public:
  // Stores `fn` as the function of `method`; `fn` holds a function value of
  // exactly that method's shape.
  virtual platform::Error SetMethodHandler(std::string_view method, std::any fn) = 0;
};

using NewUnimplementedFunc = std::function<std::shared_ptr<UnimplementedService>()>;
// Registers a server made by the entry's NewUnimplementedFunc under a full
// service name.
using RegisterUnimplementedFunc = std::function<void(
    ServiceRegistrar& registrar, std::shared_ptr<UnimplementedService> srv, std::string_view name)>;

struct UnimplementedServiceEntry {
  std::string name;
  NewUnimplementedFunc make;
  RegisterUnimplementedFunc register_as;
  // register_as under the entry's own name.
  std::function<void(ServiceRegistrar&, std::shared_ptr<UnimplementedService>)> register_default;
};

// Files an entry under its full service name; a later entry for one name
// replaces the earlier.
void RegisterUnimplementedService(std::string full_name, NewUnimplementedFunc make,
                                  RegisterUnimplementedFunc register_as);
// The entry filed under `full_name`.
std::optional<UnimplementedServiceEntry> LookupUnimplementedService(std::string_view full_name);

}  // namespace zb::rpcstack
