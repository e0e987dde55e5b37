// The binary RPC log: every request and response of an internal RPC, made
// or served, as an RPC_LogEntry record in the process's INFO binary log.
//
// The hook turns a call event into a marshalled record on the task that
// raised it and hands the record to a queue bounded at 16 MiB; one writer
// thread moves queued records into the binary log, so records of a process
// reach the log in queue order. When the queue is full new records are
// dropped and counted ("rpc-binary-log-entries-dropped"); every other
// failure is counted in "rpc-binary-log-errors". The call is never
// affected. flushBinaryLog, run at exit, drains the queue and flushes the
// file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/rpc/rpc.pb.h"
#include "observe/varz/varz.h"
#include "platform/chan.h"
#include "platform/error.h"
#include "rpc/rpc/hooks.h"
#include "rpc/rpc/payload.h"

namespace zb::rpc {

void binaryLogHook(hookEvent ev, Call* c, const Payload& p);
// (limit, true), or (0, false) when the payload is logged whole.
std::pair<int64_t, bool> logSize(const MethodDesc* m, const StreamDesc* s, int32_t type);
// Returns once every record queued before it is written and the log is
// flushed; at once while rpc_binarylog is off.
void flushBinaryLog();

namespace internal {

// Reused while a record is built, so that building allocates nothing once
// the buffers have grown. One per thread that builds records rather than
// one per entry: entries pass from thread to thread through the spares,
// and a record built in another thread's scratch would first wait for that
// thread's cache lines. Cleared after every record, so it keeps no
// reference to a call.
struct scratchSpace {
  ::RPC_LogEntry entry;
  ::RPC_Request req;  // a header copy the entry logs instead of the call's own
  ::RPC_Response resp;
};

// One cache line: entries pass between threads, and each pass costs a
// fetch per line.
struct alignas(64) logEntry {
  uint64_t traceID = 0;
  uint64_t callID = 0;
  std::chrono::system_clock::time_point ts;
  std::string buf;  // the marshalled RPC_LogEntry
  // The queue's own: what the entry is charged while the queue holds it,
  // and its link while it waits for the writer.
  int64_t charge = 0;
  logEntry* next = nullptr;
};

// What every held entry is charged beyond its buffer's capacity.
inline constexpr int64_t kEntryOverhead = 280;
// Below this much room a record is not even built.
inline constexpr int64_t kMinRoom = 11264;
inline constexpr size_t kInitialBuffer = 10240;
inline constexpr int64_t kQueueBytes = 16 << 20;
// How long the writer stays awake after a pass before it waits for a
// wake-up: long enough that a busy process's records are written a few
// dozen to a pass (at 100 us the writer woke for two or three, and its
// wake-ups cost more CPU per call than the writing), short enough that
// few gather meanwhile (the queue holds about 1,600 of the initial size;
// 64 callers make about 40 a millisecond).
inline constexpr std::chrono::microseconds kWriterLinger{1000};
// How many written entries the writer makes spares at a time, and how many
// spares a producer moves to its own cache at a time.
inline constexpr size_t kSparesReturned = 64;
inline constexpr size_t kSparesTaken = 16;
inline constexpr size_t kPrefetchedBuffer = 512;

// The queue of records waiting for the writer, and the spares.
//
// Producers share nothing but two words on one cache line: the byte charge,
// kept in an atomic so that the room rule needs no lock, and the head of
// the intake, a list that every record joins with one compare-and-swap and
// that the writer takes whole with one exchange. Spares come to each
// producer thread through a cache of its own, refilled a few at a time from
// the shared list that the writer returns written entries to; a thread's
// cache is locked only by its owner, except when another producer short of
// room discards spares wherever they are, or when spares are counted.
class logQueue {
 public:
  // Fills an entry; a spare's buffer still holds its last record, which
  // the fill step replaces.
  using fillFunc = std::function<platform::Error(logEntry*)>;
  using writeFunc = std::function<void(logEntry&)>;
  // Starts the detached writer thread, which lives as long as the process:
  // a queue is never destroyed.
  logQueue(int64_t bytesMax, writeFunc write, varz::Int* errors, varz::Int* dropped);
  logQueue(const logQueue&) = delete;
  logQueue& operator=(const logQueue&) = delete;

  // Reserves an entry, runs `fill` on it without any lock and queues it.
  void Log(const fillFunc& fill);
  // Waits until the writer has written every entry queued before.
  void drain();

  // For tests.
  int64_t bytesUsed() const;
  size_t spares() const;
  void setBytesUsed(int64_t n);

 private:
  // A spare with its charge: read from the list, not the entry, whose line
  // another thread wrote or read last.
  struct spare {
    logEntry* e = nullptr;
    int64_t charge = 0;
  };
  // A thread's own spares, made for its first record and handed on to
  // another thread once it ends.
  struct alignas(64) spareCache {
    std::mutex mu;
    std::vector<spare> spares;  // newest last
  };
  // Each thread's caches, one per queue; gives them back when it ends.
  struct threadCaches;

  static int64_t charge(const logEntry& e) {
    return static_cast<int64_t>(e.buf.capacity()) + kEntryOverhead;
  }

  spareCache* threadCache();
  // An ended thread's cache: its spares join the shared list.
  void releaseCache(spareCache* c);
  // Takes the newest spare of the thread's cache, refilling the cache from
  // the shared list when it is empty; none when there is none.
  spare takeSpare(spareCache* own);
  // Keeps an entry, already charged, among the spares.
  void keepSpare(spareCache* own, spare s);
  // Gives back a charge; the bytes used afterwards.
  int64_t giveBack(int64_t charge);
  // Adds `c` to the bytes used if it fits in the room; `used` is what the
  // caller last saw of them.
  bool tryCharge(int64_t c, int64_t used);
  // Discards one spare, the thread's own first, and gives back its charge;
  // false when no spare is left anywhere.
  bool discardSpare(spareCache* own);
  void push(logEntry* e);

  void writer();
  // Writes the entries of one pass, oldest first, and makes them spares.
  void writeTaken(std::vector<logEntry*>& taken);

  // A request is a reply channel, or none for a bare wake-up.
  platform::Chan<std::shared_ptr<platform::Chan<bool>>> flush_{0};
  writeFunc write_;
  varz::Int* errors_;
  varz::Int* dropped_;
  const int64_t bytesMax_;
  // What every producer writes, twice per record: together, so that
  // queueing a record fetches one line.
  alignas(64) std::atomic<int64_t> bytesUsed_{0};
  std::atomic<logEntry*> intake_{nullptr};  // newest first
  // Read by every producer, written only when the writer starts or ends a
  // run of passes: a line of its own, so that it stays in every reader's
  // cache.
  alignas(64) std::atomic<bool> writing_{false};
  alignas(64) mutable std::mutex freeMu_;
  std::vector<spare> free_;  // newest last
  mutable std::mutex cachesMu_;
  std::vector<std::unique_ptr<spareCache>> caches_;  // never shrinks
  std::vector<spareCache*> unowned_;                 // of ended threads
};

// The process-wide queue and counters, made in the package's first start-up
// step.
void MakeBinaryLogValues();
logQueue& BinaryLogQueue();
varz::Int& BinaryLogErrors();
varz::Int& BinaryLogDropped();
// The binary log's file name, "" before the first write or without a file.
std::string BinaryLogFilename();

// The error path: a verbose line and the errors counter.
void binaryLogErr(const platform::Error& err);

// Builds and marshals the record of a call event into `e`; false when the
// event logs nothing. `err` is a marshalling error.
bool buildLogEntry(hookEvent ev, Call* c, const Payload& p, logEntry* e, platform::Error* err);

// The start-up steps: the flush handler; the size and call hooks with the
// periodic flush.
void RegisterBinaryLogFlush();
void AddBinaryLogHooks();

}  // namespace internal

}  // namespace zb::rpc
