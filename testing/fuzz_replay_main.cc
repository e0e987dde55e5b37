// Replays a fuzz target's seed corpus (every regular file under the given
// directories or the given files) so that every input that once crashed
// stays fixed in the normal build.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/testutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
void zb_test_init_roots();

namespace {
int RunFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return 1;
}
}  // namespace

int main(int argc, char** argv) {
  zb::testutil::OwnTempDirWhenRunByHand(argv[0]);
  zb_test_init_roots();
  int n = 0;
  LLVMFuzzerTestOneInput(nullptr, 0);
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path root(argv[i]);
    if (std::filesystem::is_directory(root)) {
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file()) files.push_back(e.path());
      std::sort(files.begin(), files.end());
      for (const auto& f : files) n += RunFile(f);
    } else if (std::filesystem::is_regular_file(root)) {
      n += RunFile(root);
    } else {
      std::fprintf(stderr, "fuzz replay: no such corpus: %s\n", argv[i]);
      zb::testutil::EndProgram(1);
    }
  }
  std::printf("replayed %d inputs\n", n);
  zb::testutil::EndProgram(0);
}
