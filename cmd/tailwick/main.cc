// tailwick: follows, live, the log entries a logging service receives for one
// project. Until the tail command lands this only runs the framework's
// start-up and prints its usage.
#include <unistd.h>

#include <cstring>
#include <string>

void zb_tool_init_roots();

int main(int argc, char** argv) {
  zb_tool_init_roots();
  const std::string usage = std::string("Usage of ") + argv[0] + ":\n";
  if (argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "-help") == 0 ||
                   std::strcmp(argv[1], "--help") == 0)) {
    (void)!write(2, usage.data(), usage.size());
    return 0;
  }
  (void)!write(2, usage.data(), usage.size());
  return 0;
}
