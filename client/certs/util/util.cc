/*
 * Locates the signer configuration below the user's home directory and reads the signer program's
 * path from it. The default path is built from $HOME, with the user database as the fallback, and
 * a failed lookup there becomes an empty home rather than an error. Loading is a separate step
 * that takes the path as an argument, so callers may pass a file of their own. The functions share
 * no state.
 */
#include "client/certs/util/util.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "platform/deployment.h"
#include "platform/fmt.h"
#include "platform/os.h"

namespace zb::certs::util {

using platform::Errorf;
using platform::NewError;
using platform::Result;

Result<std::string> UserDatabaseHomeDir() {
  uid_t uid = ::getuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit; 16 KiB is the starting size then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  for (;;) {
    struct passwd pw;
    struct passwd* res = nullptr;
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
    // ERANGE means the entry did not fit. The buffer doubles until it reaches 1 MiB, for example
    // 16384 to 1048576 in six steps; an ERANGE at that size falls through to the error below.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // A user without an entry is reported as rc 0 with a null result, so both have to be tested.
    if (rc != 0 || res == nullptr) return Errorf("user: unknown userid %d", int64_t(uid));
    // pw_dir points into buf, so the text is copied out before the buffer goes away.
    return std::string(pw.pw_dir ? pw.pw_dir : "");
  }
}

std::string GuessHomeDir() {
  std::string home = platform::Getenv("HOME");
  if (!home.empty()) return home;
  return UserDatabaseHomeDir().value_or("");
}

std::string ConfigFilePathUnder(std::string_view home) {
  return platform::JoinPath(home, platform::deployment::kConfigDir, "certificate_config.json");
}

std::string GetDefaultConfigFilePath() { return ConfigFilePathUnder(GuessHomeDir()); }

Result<std::string> LoadSignerBinaryPath(std::string_view config_file_path) {
  Result<std::string> data = platform::ReadFile(config_file_path);
  if (!data.ok()) return data.error();
  // With exceptions off, a syntax error yields a discarded value, which the next line turns into
  // an error result.
  nlohmann::json j = nlohmann::json::parse(*data, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return NewError("invalid JSON in signer configuration");
  if (!j.is_object()) return NewError("signer configuration is not a JSON object");
  std::string ecp;
  // A null "libs" or "ecp" counts as absent and ends in the missing-path error, while a value of
  // the wrong type gets an error of its own.
  if (auto libs = j.find("libs"); libs != j.end() && !libs->is_null()) {
    if (!libs->is_object())
      return NewError("signer configuration member \"libs\" is not an object");
    if (auto e = libs->find("ecp"); e != libs->end() && !e->is_null()) {
      if (!e->is_string())
        return NewError("signer configuration member \"libs.ecp\" is not a string");
      ecp = e->get<std::string>();
    }
  }
  if (ecp.empty()) return NewError("signer binary path is missing");
  return ecp;
}

}  // namespace zb::certs::util
