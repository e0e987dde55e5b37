// The server side of the benchmarks' gRPC reference (grpcref_testutil.h) in
// a process of its own: it prints "port N" once it listens on loopback and
// serves until its parent ends.
#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "rpc/rpctesting/grpcref_testutil.h"

int main() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) return 1;  // the parent is already gone
  zb::rpctesting::grpcref::service svc;
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&svc);
  std::unique_ptr<grpc::Server> server = b.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "rpc_grpcref_server: cannot listen on loopback\n");
    return 1;
  }
  std::printf("port %d\n", port);
  std::fflush(stdout);
  server->Wait();
  return 0;
}
