// The status pages as a person sees them: each page of the process-wide
// handler table, filled with sample data, is rendered by headless Chromium
// once as a screenshot (kept in the build directory) and once as its DOM.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "base/flag/flag.h"
#include "observe/logz/logz.h"
#include "observe/requestz/requestz.h"
#include "observe/rpcstats/rpcstats.h"
#include "observe/varz/varz.h"
#include "platform/http.h"
#include "platform/httpserver.h"
#include "testing/e2e/tool_process.h"

// Declared here by hand, outside namespace zb, because the definition it links to is a global
// function.
void zb_tool_init_roots();

namespace zb {
namespace {

namespace fs = std::filesystem;

// The window size given to Chromium and also the exact screenshot size that the test expects, so
// both uses must share these constants.
constexpr int kWidth = 1024;
constexpr int kHeight = 768;
constexpr char kChromium[] = "/usr/bin/chromium";

// Decodes an 8-bit, non-interlaced RGB or RGBA PNG far enough to tell its
// size and how many distinct colours it holds (up to `limit`).
struct PngInfo {
  // Stays false on each early return, with the reason in error; the size and colour count are
  // meant to be read only when it is true.
  bool ok = false;
  std::string error;
  int width = 0, height = 0;
  size_t colours = 0;
};

// Reads a big-endian number. Each char goes through uint8_t first, because a signed char such as
// 0x89 would otherwise spread its sign over the upper bits. The caller must make sure that four
// bytes exist at this offset.
uint32_t Be32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

// The PNG Paeth predictor: picks whichever of left, above and upper left is nearest to a + b - c,
// with ties going to a, then b. For a=10, b=20, c=12 the estimate is 18, the distances are 8, 2
// and 6, and the result is 20.
int Paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Walks the chunks to gather the header and the joined IDAT data, inflates that in one call, then
// undoes the row filters from top to bottom while counting colours.
PngInfo DecodePng(const std::string& png, size_t limit) {
  PngInfo info;
  // 33 bytes is the least that holds the 8-byte signature and a whole IHDR chunk: 4 for length, 4
  // for type, 13 of data and 4 of checksum.
  if (png.size() < 33 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
    info.error = "not a PNG";
    return info;
  }
  std::string idat;
  int depth = 0, type = 0, interlace = 0;
  // Each chunk has 12 bytes around its data: length and type before, checksum after. The checksum
  // is stepped over, not verified.
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t len = Be32(png, at);
    const std::string kind = png.substr(at + 4, 4);
    // A chunk that runs past the end stops the walk; the incomplete image data then fails in the
    // inflate step below.
    if (at + 12 + len > png.size()) break;
    if (kind == "IHDR") {
      info.width = int(Be32(png, at + 8));
      info.height = int(Be32(png, at + 12));
      depth = uint8_t(png[at + 16]);
      type = uint8_t(png[at + 17]);
      interlace = uint8_t(png[at + 20]);
    } else if (kind == "IDAT") {
      // An encoder may split one zlib stream over several IDAT chunks, so the pieces are joined
      // before inflating.
      idat += png.substr(at + 8, len);
    }
    at += 12 + len;
  }
  // Bytes per pixel: colour type 6 is RGBA and 2 is RGB. Anything else gives 0 and is rejected
  // below, as is a file without IHDR, where depth is still 0.
  const int bpp = type == 6 ? 4 : type == 2 ? 3 : 0;
  if (depth != 8 || bpp == 0 || interlace != 0) {
    info.error = "unsupported PNG layout";
    return info;
  }
  const size_t stride = size_t(info.width) * bpp;
  // Each row is stored as one filter byte followed by its pixels. At 1024 by 768 in RGB the stride
  // is 3072, so the buffer holds 3073 * 768 = 2360064 bytes.
  std::string raw((stride + 1) * info.height, '\0');
  uLongf raw_len = raw.size();
  // The inflated size must match exactly; a shorter result would leave zero bytes that pass for
  // black pixels.
  if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_len,
                 reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
      raw_len != raw.size()) {
    info.error = "bad image data";
    return info;
  }
  // PNG defines the row above the first one as all zeros, which is why prev starts that way.
  std::vector<uint8_t> prev(stride, 0), cur(stride);
  std::set<uint32_t> colours;
  for (int y = 0; y < info.height; ++y) {
    const uint8_t filter = uint8_t(raw[y * (stride + 1)]);
    const auto* in = reinterpret_cast<const uint8_t*>(raw.data()) + y * (stride + 1) + 1;
    for (size_t x = 0; x < stride; ++x) {
      // The filters work on bytes, not pixels: a is the same channel one pixel to the left, b the
      // byte above, c the one above and to the left. Off the left edge, a and c count as 0.
      const int a = x >= size_t(bpp) ? cur[x - bpp] : 0, b = prev[x],
                c = x >= size_t(bpp) ? prev[x - bpp] : 0;
      int v = in[x];
      switch (filter) {
        case 1: v += a; break;
        case 2: v += b; break;
        case 3: v += (a + b) / 2; break;
        case 4: v += Paeth(a, b, c); break;
        default: break;
      }
      // Filter sums wrap modulo 256: 200 + 100 = 300 is stored as 44. The sum is kept in an int
      // until here so that the average in filter 3 keeps its ninth bit.
      cur[x] = uint8_t(v);
    }
    // Counting stops at the limit, so info.colours means "at least this many" once it is reached.
    // Alpha is ignored.
    for (int x = 0; x < info.width && colours.size() < limit; ++x) {
      const uint8_t* p = &cur[size_t(x) * bpp];
      colours.insert((uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]);
    }
    // The finished row becomes the row above for the next pass; the old buffer is fully
    // overwritten, so it needs no clearing.
    std::swap(prev, cur);
  }
  info.colours = colours.size();
  info.ok = true;
  return info;
}

// Request traces of two families, finished at a few latencies so that each
// family's minute histogram has more than one bar, and one left active.
void FillRequestTraces() {
  using namespace std::chrono_literals;
  // Three timed traces and one failed one per family make the "Count: 4" that PagesRender looks
  // for, so a change here must be matched there.
  for (const char* family : {"Sent.BrowserTestService", "Recv.BrowserTestService"}) {
    for (auto latency : {0ms, 3ms, 12ms}) {
      requestz::Trace* tr = requestz::New(family, "Fetch");
      tr->Printf("asked for %d entries", 10);
      std::this_thread::sleep_for(latency);
      tr->LazyPrintf("answered after %v", latency.count());
      tr->Finish();
    }
    requestz::Trace* failed = requestz::New(family, "Fetch");
    failed->Printf("backend unavailable");
    failed->SetError();
    failed->Finish();
  }
  // Stays active for the whole run, so the page shows an active count.
  requestz::New("Sent.BrowserTestService", "Watch")->Printf("waiting");
}

// Calls of two services, sent and received, and one client channel.
void FillRpcStats() {
  rpcstats::Manager& m = *rpcstats::DefaultManager();
  // Builds the record of a single call, so minimum and maximum equal its elapsed time. The
  // response is counted as twice the request: 512 bytes sent gives 1024 back.
  const auto call = [](rpcstats::Legacy status, int64_t us, int64_t bytes) {
    rpcstats::Stat s;
    s.Status = status;
    s.Elapsed = s.MinElapsed = s.MaxElapsed = std::chrono::microseconds(us);
    s.RequestBytes = bytes;
    s.ResponseBytes = 2 * bytes;
    return s;
  };
  const absl::Time now = absl::Now();
  // Five calls per service, the first one's latencies running from 1500 to 1900 microseconds; the
  // last call of the second carries a non-zero status, so the page has an error to show.
  for (int i = 0; i < 5; ++i) {
    m.Add(now, rpcstats::Key{"S", "BrowserTestLogService", "127.0.0.1:9", "Tail", ""},
          call(0, 1500 + 100 * i, 512));
    m.Add(now, rpcstats::Key{"R", "BrowserTestAdminService", "127.0.0.1:7", "Status", ""},
          call(i == 4 ? 2 : 0, 300, 64));
  }
  // Static, so that this reference keeps the channel alive until the pages are rendered, long
  // after this function has returned.
  static std::shared_ptr<rpcstats::ClientConnStatus> channel =
      m.NewClientConnStatus("browser-test-backend");
  channel->SetAddrs("127.0.0.1:40000", "127.0.0.1:9");
}

// A file that cannot be opened gives an empty string, which DecodePng then reports as "not a PNG".
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Fills the process-wide pages and starts one server for the whole suite; the tests only read from
// it through base_.
class BrowserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zb_tool_init_roots();
    // The server's thread and the browser are started after this, so they
    // see only this namespace's loopback.
    e2e::EnterPrivateNetwork();
    // Static because their addresses are published and the page reads them after this function has
    // returned.
    static varz::Int requests, errors;
    requests.Set(1234);
    errors.Set(7);
    varz::Publish("browser-test-requests", &requests);
    varz::Publish("browser-test-errors", &errors);
    logz::Trace* conn = logz::New("connection", "backend:443");
    conn->Printf("dialled");
    conn->Errorf("read: %s", "connection reset");
    logz::New("client", "logging")->Printf("started");
    FillRequestTraces();
    // FillRpcStats dereferences the manager without a check. A failed assertion returns from the
    // set-up here, with server_ still null.
    ASSERT_NE(rpcstats::DefaultManager(), nullptr);
    FillRpcStats();

    // Where the start-up already registers the RPC pages, its own handlers
    // are the ones to show.
    platform::ServeMux& mux = platform::DefaultServeMux();
    // Taken once, before anything is added below, so it lists just what start-up registered.
    const std::vector<std::string> patterns = mux.Patterns();
    const auto lacks = [&patterns](const std::string& p) {
      return std::find(patterns.begin(), patterns.end(), p) == patterns.end();
    };
    if (lacks("/rpcz")) {
      mux.HandleFunc("/rpcz", [](platform::HttpResponseWriter& w, const platform::HttpRequest&) {
        rpcstats::DefaultManager()->RenderStatsPage(w, true);
      });
    }
    if (lacks("/rpcz/client")) {
      mux.HandleFunc("/rpcz/client",
                     [](platform::HttpResponseWriter& w, const platform::HttpRequest& r) {
                       rpcstats::DefaultManager()->RenderStatusTable(w, r, "client", true);
                     });
    }

    server_ = new platform::LoopbackHttpServer(platform::DefaultServeMux());
    auto port = server_->Start();
    ASSERT_TRUE(port.ok()) << port.error().message();
    // Has no trailing slash, since each page path brings its own leading one.
    base_ = "http://127.0.0.1:" + std::to_string(*port);
  }
  static void TearDownTestSuite() {
    // Null when the set-up stopped early.
    if (server_ != nullptr) server_->Stop();
    delete server_;
    server_ = nullptr;
  }

  // Runs Chromium on `url` with `mode_args`; its standard output.
  static std::string Chromium(const std::string& url, const std::vector<std::string>& mode_args) {
    // mkdtemp replaces the X characters in place, so this must be a writable array, and dir points
    // into it. A new directory for each run means that no profile, cache or lock is shared between
    // runs.
    char tmpl[] = "/tmp/zb-browser-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    EXPECT_NE(dir, nullptr);
    if (dir == nullptr) return "";
    std::vector<std::string> args = {
        "--headless",
        "--disable-gpu",
        "--disable-background-networking",
        "--no-first-run",
        "--disable-dev-shm-usage",
        "--hide-scrollbars",
        std::string("--user-data-dir=") + dir + "/profile",
        "--window-size=" + std::to_string(kWidth) + "," + std::to_string(kHeight)};
    // Chromium refuses to start as root while its sandbox is on.
    if (geteuid() == 0) args.push_back("--no-sandbox");
    args.insert(args.end(), mode_args.begin(), mode_args.end());
    args.push_back(url);
    const e2e::ToolResult r = e2e::RunTool(
        kChromium, args, {{"HOME", dir}, {"PATH", "/usr/bin:/bin"}}, std::chrono::seconds(90));
    // The error_code form keeps a failed clean-up from throwing and so hiding the browser's own
    // result, which is checked next.
    std::error_code ec;
    fs::remove_all(dir, ec);
    EXPECT_FALSE(r.timed_out) << url;
    EXPECT_EQ(r.exit_code, 0) << url << "\n" << r.err;
    return r.out;
  }

  static platform::LoopbackHttpServer* server_;
  static std::string base_;
};

platform::LoopbackHttpServer* BrowserTest::server_ = nullptr;
std::string BrowserTest::base_;

TEST_F(BrowserTest, PagesRender) {
  // A machine without the browser skips the test instead of failing it.
  if (!fs::exists(kChromium)) GTEST_SKIP() << "chromium is not installed (scripts/setup)";
  // The texts are searched for in serialised HTML, so markup characters must be written escaped,
  // as in "errs&lt;10s".
  const struct {
    const char* path;
    std::vector<std::string> texts;  // each must be in the dumped page
  } pages[] = {
      {"/rpcz", {"Sent", "Received", "BrowserTestLogService", "BrowserTestAdminService"}},
      {"/rpcz/client", {"browser-test-backend", "127.0.0.1:9"}},
      {"/rpcz/server", {"0 server channel"}},
      {"/requestz", {"Sent.BrowserTestService", "Recv.BrowserTestService", "1 active"}},
      {"/requestz?fam=Sent.BrowserTestService&b=9",
       {"Latency", "of Sent.BrowserTestService over last minute", "Count: 4"}},
      {"/varz", {"browser-test-requests", "1234"}},
      {"/varz?output=text", {"browser-test-errors 7"}},
      // The per-call trace declares the length flag; without it the policy
      // flags stand for the listing.
      {"/flagz",
       {flag::Lookup("rpc_max_proto_print_length") != nullptr
            ? "--rpc_max_proto_print_length=1024"
            : "--flagz_can_set_cmdline_flags=false"}},
      {"/logz", {"connection", "errs&lt;10s"}},
      {"/logz?fam=connection&b=6&exp=1", {"backend:443", "connection reset"}},
      {"/helpz", {"Help", "/varz", "/logz"}},
  };
  const fs::path shots = fs::path(e2e::BuildDir()) / "browser_screenshots";
  fs::create_directories(shots);
  for (const auto& page : pages) {
    // Drops the leading slash and turns each remaining character that is not a letter or digit
    // into an underscore: "/varz?output=text" is saved as varz_output_text.png.
    std::string name = page.path + 1;
    std::replace_if(
        name.begin(), name.end(), [](char c) { return !std::isalnum(uint8_t(c)); }, '_');
    const fs::path shot = shots / (name + ".png");
    // Without this, a screenshot left by an earlier run would pass if Chromium wrote nothing this
    // time.
    fs::remove(shot);
    Chromium(base_ + page.path, {"--screenshot=" + shot.string()});
    // Two is limit enough, because the check below only has to tell a blank, single-colour picture
    // from one with content.
    const PngInfo png = DecodePng(ReadFile(shot), 2);
    ASSERT_TRUE(png.ok) << page.path << ": " << png.error;
    EXPECT_EQ(png.width, kWidth) << page.path;
    EXPECT_EQ(png.height, kHeight) << page.path;
    EXPECT_GT(png.colours, 1u) << page.path;

    // A second browser run that loads the page afresh, so the DOM and the screenshot come from
    // separate requests.
    const std::string dom = Chromium(base_ + page.path, {"--dump-dom"});
    for (const std::string& text : page.texts) {
      EXPECT_NE(dom.find(text), std::string::npos) << page.path << " lacks " << text << "\n" << dom;
    }
  }
}

}  // namespace
}  // namespace zb
