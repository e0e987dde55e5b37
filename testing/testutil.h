// Small fixtures shared by the tests.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/os.h"
#include "testing/end_program.h"

namespace zb::testutil {

// Where tests put what they write: $TEST_TMPDIR (the build tree's testtmp
// under CTest), else $TMPDIR, else /tmp.
inline std::string TempBase() {
  std::string base = platform::Getenv("TEST_TMPDIR");
  if (base.empty()) base = platform::Getenv("TMPDIR");
  return base.empty() ? std::string("/tmp") : base;
}

// A fresh directory "<prefix>XXXXXX" under TempBase(), removed with
// everything in it when the fixture goes, or at the latest when the program
// ends through EndProgram: benchmarks, fuzz targets and test programs keep
// theirs in objects that are never destroyed.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "zbtest.") {
    std::string tmpl = TempBase() + "/" + std::string(prefix) + "XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) {
      path_ = tmpl;
      Live().Add(path_);
    }
  }
  ~TempDir() {
    if (path_.empty()) return;
    Live().Remove(path_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the directory could not be made.
  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  // The directories not yet removed; what is left goes at the program's
  // end, and only in the process that made them (a forked child that ends
  // must not take its parent's directories away).
  class Registry {
   public:
    Registry() : owner_(::getpid()) {
      AtProgramEnd([] { Live().RemoveAll(); });
    }
    void Add(const std::string& p) {
      std::lock_guard<std::mutex> l(mu_);
      paths_.insert(p);
    }
    void Remove(const std::string& p) {
      std::lock_guard<std::mutex> l(mu_);
      paths_.erase(p);
    }
    void RemoveAll() {
      if (::getpid() != owner_) return;
      std::set<std::string> left;
      {
        std::lock_guard<std::mutex> l(mu_);
        left.swap(paths_);
      }
      for (const std::string& p : left) {
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
      }
    }

   private:
    const pid_t owner_;
    std::mutex mu_;
    std::set<std::string> paths_;
  };
  // Never destroyed: exit handlers and late destructors still reach it.
  static Registry& Live() {
    static Registry* r = new Registry;
    return *r;
  }

  std::string path_;
};

// A test, benchmark or fuzz-replay program run by hand has no $TEST_TMPDIR.
// It then makes a directory of its own under $TMPDIR (else /tmp) and names
// it in $TEST_TMPDIR, so that its logs, its temporary directories and the
// processes it starts all stay there; the directory goes when the program
// ends through EndProgram. Called by the mains before package start-up,
// which opens the log files.
inline void OwnTempDirWhenRunByHand(std::string_view program) {
  if (!platform::Getenv("TEST_TMPDIR").empty()) return;
  const std::string name = std::filesystem::path(program).filename().string();
  static auto* own = new TempDir((name.empty() ? std::string("zbprogram") : name) + ".");
  if (!own->path().empty()) (void)platform::Setenv("TEST_TMPDIR", own->path());
}

// Sets (or, with a null value, removes) one environment variable and puts
// back what was there before when the fixture goes.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value)
      : name_(std::move(name)), old_(platform::LookupEnv(name_)) {
    Put(value ? std::optional<std::string>(value) : std::nullopt);
  }
  ~ScopedEnv() { Put(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Put(const std::optional<std::string>& v) {
    if (v) {
      (void)platform::Setenv(name_, *v);
    } else {
      (void)platform::Unsetenv(name_);
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace zb::testutil
