// The process-wide list of status-page help entries, served as /helpz.
// Every page adds its entries at start-up, beside its registration on the
// HTTP handler table:
//
//   help::Add("/varz", "prints exported variables in HTML format.");
#pragma once

#include <string>
#include <vector>

namespace zb::help {

struct Entry {
  std::string URL;
  std::string Doc;
};

// Adds an entry; the list stays sorted by URL in byte order. The same URL
// may be added again and is then listed again.
void Add(std::string url, std::string doc);

// A copy of the list as it stands.
std::vector<Entry> Entries();

// Parses the page, registers /helpz on the process-wide handler table and
// adds its own entry.
void Init();

}  // namespace zb::help
