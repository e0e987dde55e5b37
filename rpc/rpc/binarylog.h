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

#include <pthread.h>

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
};
using logEntryRef = std::unique_ptr<logEntry>;

// What every held entry is charged beyond its buffer's capacity.
inline constexpr int64_t kEntryOverhead = 280;
// Below this much room a record is not even built.
inline constexpr int64_t kMinRoom = 11264;
inline constexpr size_t kInitialBuffer = 10240;
inline constexpr int64_t kQueueBytes = 16 << 20;
// How long the writer stays awake after a pass before it waits for a
// wake-up: short, so that few records gather meanwhile (the queue holds
// about 1,600 of the initial size).
inline constexpr std::chrono::microseconds kWriterLinger{100};
// How many written entries the writer makes spares at a time.
inline constexpr size_t kSparesReturned = 16;

// The queue's lock is held only for a few list operations at a time, by
// every producer twice per record and by the writer once per pass and per
// few records written: a waiter spins briefly before it sleeps, because
// sleeping and being woken costs far more than the wait itself.
class spinThenSleepMutex {
 public:
  spinThenSleepMutex() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_, &a);
    pthread_mutexattr_destroy(&a);
  }
  ~spinThenSleepMutex() { pthread_mutex_destroy(&m_); }
  spinThenSleepMutex(const spinThenSleepMutex&) = delete;
  spinThenSleepMutex& operator=(const spinThenSleepMutex&) = delete;
  void lock() { pthread_mutex_lock(&m_); }
  bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
  void unlock() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_;
};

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

  // Reserves an entry, runs `fill` on it without the lock and queues it.
  void Log(const fillFunc& fill);
  // Waits until the writer has written every entry queued before.
  void drain();

  // For tests.
  int64_t bytesUsed() const;
  size_t spares() const;
  void setBytesUsed(int64_t n);

 private:
  static int64_t charge(const logEntry& e) {
    return static_cast<int64_t>(e.buf.capacity()) + kEntryOverhead;
  }
  // A held entry with the charge it carries.
  struct heldEntry {
    logEntryRef e;
    int64_t charge;
  };

  void writer();
  // Writes the entries of one pass, oldest first, and makes them spares.
  void writeTaken(std::vector<heldEntry>& taken);
  void giveBackLocked(int64_t charge);
  // Discards spares, newest first, until `room` is free or none is left.
  void discardSparesLocked(int64_t room, std::vector<logEntryRef>* discarded);

  // A request is a reply channel, or none for a bare wake-up.
  platform::Chan<std::shared_ptr<platform::Chan<bool>>> flush_{0};
  writeFunc write_;
  varz::Int* errors_;
  varz::Int* dropped_;
  // The lock and what it guards sit on cache lines of their own, which
  // every producer takes in turn; nothing else should share them.
  alignas(64) mutable spinThenSleepMutex mu_;
  const int64_t bytesMax_;
  int64_t bytesUsed_ = 0;
  bool writing_ = false;  // the writer is in a pass and will look at queue_ again
  std::vector<heldEntry> queue_;
  std::vector<heldEntry> free_;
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
