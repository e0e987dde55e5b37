// Small fixtures shared by the tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os.h"

namespace zb::testutil {

// A fresh directory under $TMPDIR (else /tmp), removed with everything in it
// when the fixture goes.
class TempDir {
 public:
  TempDir() {
    std::string base = platform::Getenv("TMPDIR");
    std::string tmpl = (base.empty() ? std::string("/tmp") : base) + "/zbtest.XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the directory could not be made.
  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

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
