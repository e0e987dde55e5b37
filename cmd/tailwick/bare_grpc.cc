// The start-up reference for `tailwick -h`: a program linked against gRPC
// C++ the way a plain client is, which answers --help and exits.
#include <unistd.h>

#include <cstring>
#include <string>

#include <grpcpp/grpcpp.h>

int main(int argc, char** argv) {
  // Touch the library so that it is loaded and started as a client's is.
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(1 << 20);
  std::string text =
      "usage: " + std::string(argv[0]) + " [--help]  (gRPC " + grpc::Version() + ")\n";
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
    (void)!::write(STDOUT_FILENO, text.data(), text.size());
    return 0;
  }
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  return 2;
}
