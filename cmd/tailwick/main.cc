// tailwick follows, live, the log entries that the logging service receives
// for one project and prints each one as it arrives.
//
//   tailwick -projectId my-project [-filter F] [-format tess] [-process-up-time 1m30s]
//
// The main task opens the tail stream and sends the one request; a reader
// thread prints the responses; the main task waits for a signal, the running
// time or the first receive error, then half-closes the stream, closes the
// client and ends the process through platform::Exit.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/detach/detach.h"
#include "client/logging/logging.h"
#include "cmd/tailwick/tessfold.h"
#include "cmd/tailwick/tesswire.h"
#include "platform/chan.h"
#include "platform/context.h"
#include "platform/duration.h"
#include "platform/error.h"
#include "platform/exit.h"
#include "platform/fmt.h"
#include "platform/grpc/status.h"
#include "platform/options.h"
#include "platform/prototext/codec.h"
#include "platform/prototext/text.h"
#include "platform/prototext/wire.h"
#include "platform/prototext/wiretext.h"
#include "platform/write.h"
#include "zunderby/logging/v2/logging.pb.h"

void zb_tool_init_roots();

namespace zb::tailwick {
namespace {

using platform::ContextPtr;
using platform::Duration;
using platform::Error;

// The command's four options; filled by Parse.
struct Options {
  platform::Locked<std::string>* project_id = nullptr;
  platform::Locked<std::string>* filter = nullptr;
  platform::Locked<std::string>* format = nullptr;
  platform::Locked<std::string>* process_up_time = nullptr;
};

Options DeclareOptions(platform::OptionSet& set) {
  Options o;
  o.project_id = set.String("projectId", "", "Project Id for which to tail logs.");
  o.filter = set.String("filter", "", "Filter rules to be apply during log tailing.");
  o.format = set.String("format", "", "Format of log to be presented.");
  o.process_up_time = set.String(
      "process-up-time", "",
      "Time duration the log tailing will run. For example, 1h, 1m30s. Empty means forever.");
  return o;
}

// Output goes straight to the descriptors, one write of whole lines at a
// time (a response's), so the reader thread and the main task never
// interleave inside a line. A
// failed write to standard output has nowhere to be reported.
void Out(std::string_view text) { (void)platform::WriteAll(STDOUT_FILENO, text); }
void ErrOut(std::string_view text) { (void)platform::WriteAll(STDERR_FILENO, text); }

using ErrChan = platform::Chan<Error>;
using namespace std::chrono_literals;

// How long the shutdown waits, after the half-close, for the service to end
// the stream in answer. Closing the client cancels the call, and a
// cancellation that arrives right behind the half-close can reach the
// service's handler first, so the service would never learn that the tool
// was done.
constexpr Duration kHalfCloseAnswerWait = 500ms;

// Checks and prints responses in the text form on a few threads at once
// and writes them in the order they were received: checking and printing a
// response cost several times its receive, so one thread doing both would
// hold the stream back. The bytes are copied in, as the receive's buffer is
// only lent for the call. A response that the decoder would reject ends the
// output before it, and its error ends the stream: at the next receive, or,
// as the receive may be waiting for a response that never comes, through
// `on_failure`, which cancels the stream so that the error replaces the
// stream's own end. The printing threads share the object and keep it for
// the process.
class TextPrinters {
 public:
  static std::shared_ptr<TextPrinters> Start(const prototext::WireSchema* schema,
                                             const prototext::WireText* text, int threads,
                                             std::function<void()> on_failure) {
    auto p = std::shared_ptr<TextPrinters>(new TextPrinters(schema, text, std::move(on_failure)));
    for (int i = 0; i < threads; ++i) std::thread([p] { p->Work(); }).detach();
    return p;
  }

  // Queues a response; waits while kQueued responses are waiting, so the
  // stream's flow control holds the service back rather than memory
  // growing. The error of an earlier response that does not decode, if
  // any, is the receive's.
  Error Submit(std::string_view wire) {
    std::unique_lock<std::mutex> l(mu_);
    room_cv_.wait(l, [&] { return queued_.size() < kQueued; });
    if (failed_) {
      failure_told_ = true;
      return failed_;
    }
    Job job;
    job.seq = submitted_++;
    if (!spare_.empty()) {
      job.bytes = std::move(spare_.back());
      spare_.pop_back();
    }
    job.bytes.assign(wire.data(), wire.size());
    queued_.push_back(std::move(job));
    jobs_cv_.notify_one();
    return Error();
  }

  // Waits until every queued response has been written; the error of one
  // that does not decode, if no receive has had it yet.
  Error Drain() {
    std::unique_lock<std::mutex> l(mu_);
    room_cv_.wait(l, [&] { return written_ == submitted_; });
    return failure_told_ ? Error() : failed_;
  }

 private:
  TextPrinters(const prototext::WireSchema* schema, const prototext::WireText* text,
               std::function<void()> on_failure)
      : schema_(schema), text_(text), on_failure_(std::move(on_failure)) {}

  struct Job {
    uint64_t seq = 0;
    std::string bytes;
  };
  static constexpr size_t kQueued = 4;

  void Work() {
    zunderby::logging::v2::TailLogEntriesResponse resp;
    std::string out;
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> l(mu_);
        jobs_cv_.wait(l, [&] { return !queued_.empty(); });
        job = std::move(queued_.front());
        queued_.pop_front();
        room_cv_.notify_one();
      }
      out.clear();
      // One walk checks the bytes and prints them; where it cannot tell,
      // the check gives the error and the text comes as it would after
      // the check.
      Error err;
      if (!text_->AppendChecked(job.bytes, &out)) {
        err = schema_->Check(job.bytes);
        if (!err && !text_->Append(job.bytes, &out)) {
          err = prototext::Unmarshal(job.bytes, &resp);
          if (!err) prototext::AppendText(&out, resp);
        }
      }
      out.push_back('\n');
      std::unique_lock<std::mutex> l(mu_);
      turn_cv_.wait(l, [&] { return written_ == job.seq; });
      const bool first_failure = err && !failed_;
      if (first_failure) failed_ = err;
      const bool write = !failed_;
      // Only the job whose turn it is writes, and the next waits for the
      // count below, so the lock need not be held across the write.
      l.unlock();
      if (write) Out(out);
      if (first_failure && on_failure_) on_failure_();
      l.lock();
      ++written_;
      spare_.push_back(std::move(job.bytes));
      turn_cv_.notify_all();
      room_cv_.notify_one();
    }
  }

  const prototext::WireSchema* const schema_;
  const prototext::WireText* const text_;
  const std::function<void()> on_failure_;
  std::mutex mu_;
  std::condition_variable jobs_cv_;  // a job is queued
  std::condition_variable turn_cv_;  // written_ has moved on
  std::condition_variable room_cv_;  // the queue has room, or everything is written
  std::deque<Job> queued_;
  std::vector<std::string> spare_;  // byte buffers of written responses, for reuse
  uint64_t submitted_ = 0, written_ = 0;
  Error failed_;               // a response that does not decode: nothing from it on is written
  bool failure_told_ = false;  // Submit has returned failed_
};

// The reader thread's body. It owns a share of the stream and of the client,
// so neither goes away while a receive is still running, whatever the main
// task has done in the meantime.
void streamLog(std::shared_ptr<logging::TailLogEntriesStream> stream,
               std::shared_ptr<logging::Client> client, std::shared_ptr<ErrChan> errs,
               std::shared_ptr<platform::Event> ended, std::string project_id, bool tess) {
  (void)client;
  Out(platform::Sprintf("streaming logs from %v\n", project_id));
  zunderby::logging::v2::TailLogEntriesResponse resp;
  // Each response is taken as wire bytes: tess lines are read straight out
  // of them, and so is the text form, after the same check; the one message
  // kept for the stream is decoded and printed by reflection only where the
  // bytes leave the text open.
  const TessWireDecoder* tess_wire = tess ? TessWireDecoder::Get() : nullptr;
  const prototext::WireSchema* schema = prototext::WireSchema::For(resp.GetDescriptor());
  const prototext::WireText* text_wire =
      tess || schema == nullptr ? nullptr : prototext::WireText::For(resp.GetDescriptor());
  std::vector<TessEntry> entries;
  TessLines lines;
  std::string out;
  // A quarter of the machine's threads print, between one and three.
  std::shared_ptr<TextPrinters> printers;
  if (text_wire != nullptr) {
    // Weakly: the printers outlive the stream.
    std::weak_ptr<logging::TailLogEntriesStream> weak = stream;
    printers = TextPrinters::Start(
        schema, text_wire,
        static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 4, 1u, 3u)), [weak] {
          if (auto s = weak.lock()) s->Cancel();
        });
  }
  for (;;) {
    Error err;
    if (tess_wire != nullptr) {
      err = stream->RecvWire([&](std::string_view wire) {
        if (Error e = tess_wire->Decode(wire, &entries)) return e;
        // The lines of one response go out together, in one write of
        // whole lines.
        out.clear();
        for (const TessEntry& e : entries) lines.Append(e, &out);
        if (!out.empty()) Out(out);
        return Error();
      });
    } else if (text_wire != nullptr) {
      // Whatever ends the stream, everything received before is written
      // first.
      err = stream->RecvWire([&](std::string_view wire) { return printers->Submit(wire); });
      if (err) {
        // A response that does not decode, found after the stream ended:
        // its error as the receive would have given it, had it been found
        // there.
        if (Error e = printers->Drain()) {
          err = rpcstack::UnmarshalError(e.message());
        }
      }
    } else {
      err = stream->RecvWire(
          [&](std::string_view wire) { return prototext::Unmarshal(wire, &resp); });
      if (!err) {
        if (tess) {
          for (std::string& line : formatLogForTessfold(&resp)) {
            line.push_back('\n');
            Out(line);
          }
        } else {
          out.clear();
          prototext::AppendText(&out, resp);
          out.push_back('\n');
          Out(out);
        }
      }
    }
    if (err) {
      if (err.Is(platform::ErrEOF())) {
        ended->Notify();
        return;
      }
      // Waits while the slot is taken; the main task takes only the first.
      errs->Send(err);
    }
  }
}

// The shutdown owed on every way out once the stream is open: half-close
// first, then the client.
void CloseStream(logging::TailLogEntriesStream& stream) {
  if (stream.CloseSend()) ErrOut("\n failed to shutdown stream ...\n");
}
void CloseClient(logging::Client& client) {
  if (client.Close()) ErrOut("\n failed to shutdown client.\n");
}

Error logTail(ContextPtr ctx, const Options& opts, Duration up_time) {
  auto client = logging::NewClient(ctx, {});
  if (!client.ok()) return platform::Errorf("failed to create client: %v", client.error());
  std::shared_ptr<logging::Client> c = std::move(*client);

  // A signal ends stream creation and its retries at once, but must not
  // cancel the open stream: the shutdown half-closes it, which a cancelled
  // stream could no longer do. So the stream lives under a context of its
  // own that the signal ends only while the stream is being created.
  auto [stream_ctx, end_stream] = platform::WithCancel(detach::IgnoreCancel(ctx));
  platform::CallbackHandle creating = ctx->OnDone(end_stream);
  auto opened = c->TailLogEntries(stream_ctx, {});
  creating.Remove();
  if (!opened.ok()) {
    CloseClient(*c);
    return platform::Errorf("failed to create TailLogEntries: %v", opened.error());
  }
  std::shared_ptr<logging::TailLogEntriesStream> stream = std::move(*opened);

  zunderby::logging::v2::TailLogEntriesRequest req;
  req.add_resource_names("projects/" + opts.project_id->load());
  req.set_filter(opts.filter->load());
  if (Error err = stream->Send(req)) {
    CloseStream(*stream);
    CloseClient(*c);
    return platform::Errorf("failed to send stream request: %v", err);
  }

  auto errs = platform::make_chan<Error>(1);
  auto ended = std::make_shared<platform::Event>();
  std::thread(streamLog, stream, c, errs, ended, opts.project_id->load(),
              opts.format->load() == "tess")
      .detach();

  Error received;
  bool shutdown = false;
  platform::Select sel;
  sel.Recv(errs, [&](std::optional<Error> e) { received = e.value_or(Error()); });
  sel.Done(ctx, [&] { shutdown = true; });
  if (!opts.process_up_time->load().empty()) sel.After(up_time, [&] { shutdown = true; });
  sel.Run();

  if (shutdown) {
    Out("\n tailwick is shutting down...\n");
    CloseStream(*stream);
    platform::Select answer;
    answer.Recv(errs).Notified(*ended).After(kHalfCloseAnswerWait);
    answer.Run();
    CloseClient(*c);
    return Error();
  }
  CloseStream(*stream);
  CloseClient(*c);
  return platform::Errorf("error receiving response: %v", received);
}

[[noreturn]] void Main(int argc, char** argv) {
  auto [ctx, stop] = platform::NotifyContext(platform::Background(), {SIGINT, SIGTERM});

  // The process-wide set, so the framework's flag set can import the options.
  platform::OptionSet& set = platform::CommandLineOptions();
  Options opts = DeclareOptions(set);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  (void)set.Parse(args);  // exits 0 after help, 2 after an error

  if (opts.project_id->load().empty()) {
    Out("missing -projectId");
    platform::Exit(1);
  }

  Duration up_time{0};
  if (!opts.process_up_time->load().empty()) {
    auto d = platform::ParseDuration(opts.process_up_time->load());
    if (d.ok()) {
      up_time = *d;
    } else {
      Out("error parsing -server-up-time");
    }
  }

  Error err = logTail(ctx, opts, up_time);
  stop();
  if (err) {
    ErrOut(err.message() + "\n");
    platform::Exit(1);
  }
  platform::Exit(0);
}

}  // namespace
}  // namespace zb::tailwick

int main(int argc, char** argv) {
  zb_tool_init_roots();
  zb::tailwick::Main(argc, argv);
}
