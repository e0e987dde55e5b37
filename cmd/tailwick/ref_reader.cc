// The reference readers that the tool's throughput is measured against: a
// plain gRPC C++ client of the tail stream, written the way gRPC's own
// performance guidance recommends (one channel, the generic stub on a
// completion queue driven by the reading thread itself, no per-message
// copies), so that nothing but the transport stands between it and the
// service.
//
//   cmd_tailwick_ref_reader discard|tess <expected entries> <entries per response>
//
// `discard` drops every response as it arrives; `tess` picks the fields
// tess prints out of the bytes by hand, checking nothing else, and writes
// each line to standard output with one write(2). The channel takes its
// proxy (https_proxy) and its roots (GRPC_DEFAULT_SSL_ROOTS_FILE_PATH) from
// the environment, as the tool does. Exits 0 when it saw the expected
// number of entries.
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>

#include "platform/deployment.h"

namespace {

// The printed fields where they lie; nothing checked, no other field
// looked at.
struct HandEntry {
  std::string_view name, text, method, url;
  int64_t seconds = 0;
  int64_t status = 0;
};

bool HandVarint(const char*& p, const char* end, uint64_t* v) {
  *v = 0;
  for (int shift = 0; p < end && shift < 64; shift += 7) {
    uint8_t b = static_cast<uint8_t>(*p++);
    *v |= uint64_t{b & 0x7Fu} << shift;
    if (b < 0x80) return true;
  }
  return false;
}

// Calls f(field, value bytes, varint) for each field of a body.
template <class F>
bool HandFields(std::string_view body, F f) {
  const char *p = body.data(), *end = p + body.size();
  while (p < end) {
    uint64_t tag, v = 0;
    if (!HandVarint(p, end, &tag)) return false;
    std::string_view bytes;
    switch (tag & 7) {
      case 0:
        if (!HandVarint(p, end, &v)) return false;
        break;
      case 1: p += 8; break;
      case 5: p += 4; break;
      case 2:
        if (!HandVarint(p, end, &v) || v > static_cast<uint64_t>(end - p)) return false;
        bytes = std::string_view(p, v);
        p += v;
        break;
      default: return false;
    }
    if (p > end) return false;
    f(static_cast<uint32_t>(tag >> 3), bytes, v);
  }
  return true;
}

void TwoDigits(char* p, int64_t v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// One tess line per qualifying entry, each with its own write(2).
void HandTess(std::string_view resp, std::string* line) {
  HandFields(resp, [&](uint32_t field, std::string_view entry, uint64_t) {
    if (field != 1) return;
    HandEntry e;
    HandFields(entry, [&](uint32_t f, std::string_view b, uint64_t) {
      if (f == 12)
        e.name = b;
      else if (f == 3)
        e.text = b;
      else if (f == 9)
        HandFields(b, [&](uint32_t tf, std::string_view, uint64_t v) {
          if (tf == 1) e.seconds = static_cast<int64_t>(v);
        });
      else if (f == 7)
        HandFields(b, [&](uint32_t hf, std::string_view hb, uint64_t v) {
          if (hf == 1)
            e.method = hb;
          else if (hf == 2)
            e.url = hb;
          else if (hf == 4)
            e.status = static_cast<int32_t>(v);
        });
    });
    size_t sep = e.name.find("%2F");
    if (sep == std::string_view::npos) return;
    std::string_view id = e.name.substr(sep + 3);
    id = id.substr(0, id.find("%2F"));
    bool req = id == "requests";
    if (!req && id != "stdout" && id != "stderr") return;
    time_t t = static_cast<time_t>(e.seconds);
    struct tm tm;
    gmtime_r(&t, &tm);
    char ts[64];
    std::snprintf(ts, sizeof ts, "%04d-%02d-%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    TwoDigits(ts + 11, tm.tm_hour);
    ts[13] = ':';
    TwoDigits(ts + 14, tm.tm_min);
    ts[16] = ':';
    TwoDigits(ts + 17, tm.tm_sec);
    line->assign(ts, 19);
    line->push_back(' ');
    if (req) {
      line->append(e.method);
      line->push_back(' ');
      line->append(std::to_string(e.status));
      line->push_back(' ');
      line->append(e.url);
    } else {
      line->append(e.text);
    }
    line->push_back('\n');
    (void)!::write(STDOUT_FILENO, line->data(), line->size());
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s discard|tess <expected entries> <entries per response>\n",
                 argv[0]);
    return 2;
  }
  const bool tess = std::strcmp(argv[1], "tess") == 0;
  const int64_t expected = std::atoll(argv[2]);
  const int64_t per_response = std::atoll(argv[3]);

  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(INT_MAX);
  auto ch = grpc::CreateCustomChannel(std::string(zb::platform::deployment::kLoggingEndpoint),
                                      grpc::SslCredentials(grpc::SslCredentialsOptions()), args);
  grpc::GenericStub stub(ch);
  grpc::ClientContext ctx;
  grpc::CompletionQueue cq;
  auto call = stub.PrepareCall(&ctx, "/zunderby.logging.v2.LoggingServiceV2/TailLogEntries", &cq);
  void* tag;
  bool ok;
  call->StartCall(reinterpret_cast<void*>(1));
  cq.Next(&tag, &ok);
  // The request, encoded by hand: resource_names = ["projects/bench"].
  static constexpr char kRequest[] = "\x0a\x0eprojects/bench";
  grpc::Slice slice(kRequest, sizeof kRequest - 1);
  grpc::ByteBuffer out(&slice, 1);
  call->Write(out, reinterpret_cast<void*>(2));
  cq.Next(&tag, &ok);
  int64_t n = 0;
  std::string flat, line;
  std::vector<grpc::Slice> slices;
  grpc::ByteBuffer in;
  for (;;) {
    call->Read(&in, reinterpret_cast<void*>(3));
    cq.Next(&tag, &ok);
    if (!ok) break;
    n += per_response;
    if (!tess) continue;
    (void)in.Dump(&slices);
    std::string_view data;
    if (slices.size() == 1) {
      data = std::string_view(reinterpret_cast<const char*>(slices[0].begin()), slices[0].size());
    } else {
      flat.clear();
      for (const auto& s : slices) flat.append(reinterpret_cast<const char*>(s.begin()), s.size());
      data = flat;
    }
    HandTess(data, &line);
  }
  grpc::Status st;
  call->Finish(&st, reinterpret_cast<void*>(4));
  cq.Next(&tag, &ok);
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return n == expected ? 0 : 1;
}
