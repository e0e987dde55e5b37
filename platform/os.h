// Small operating-system helpers: process arguments, environment, paths,
// identities and whole-file reads and writes.
//
// Path helpers follow the platform's slash-separated path semantics:
//   CleanPath("a/../..") == ".."     CleanPath("//a/") == "/a"
//   DirPath("a/b/") == "a/b"         BasePath("a/b/") == "b"
//   JoinPath({"a", "", "b/"}) == "a/b"
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/result.h"

namespace zb::platform {

// The process's command line as the kernel holds it (/proc/self/cmdline),
// read once. Usable before main runs; empty if it cannot be read.
const std::vector<std::string>& ProcessArgs();

// Environment access. All of these take one process-wide lock so that a
// lookup never races a change made through Setenv/Unsetenv.
std::optional<std::string> LookupEnv(std::string_view name);
// The value, or "" when the variable is unset.
std::string Getenv(std::string_view name);
// Fails with "setenv: invalid argument" for an empty name or one holding '='
// or a NUL byte (also for a value holding NUL).
Error Setenv(std::string_view name, std::string_view value);
Error Unsetenv(std::string_view name);
// A copy of the whole environment, "NAME=value" entries in the process's own
// order (a name may appear more than once when the process was started so).
std::vector<std::string> Environ();

// Paths.
// The shortest path equivalent to `path` by purely lexical processing:
// repeated slashes collapse, "." elements go, ".." removes the element before
// it (never above the root: "/.." is "/"), trailing slashes go; "" is ".".
std::string CleanPath(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result; "" when every
// element is empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);
template <class... Parts>
std::string JoinPath(const Parts&... parts) {
  return JoinPath({std::string_view(parts)...});
}
// Everything but the last element, cleaned ("." when there is no slash).
std::string DirPath(std::string_view path);
// The last element after trailing slashes are removed; "." for "", "/" for
// a path of slashes only.
std::string BasePath(std::string_view path);
// The extension of the last element, from its last dot ("" when none).
std::string ExtPath(std::string_view path);
bool IsAbsPath(std::string_view path);
// Splits just after the last slash: dir + file == path.
std::pair<std::string, std::string> SplitPath(std::string_view path);

// Identities.
Result<std::string> Hostname();
int Getpid();
int Gettid();
uid_t Getuid();
// The login name of the real user id from the user database; when the
// database has no entry, $USER; else "user: unknown userid <uid>".
Result<std::string> CurrentUserName();
// $HOME, else the home directory from the user database; else
// "$HOME is not defined".
Result<std::string> HomeDir();

// Whole files, through the file checkpoint (see checkpoint.h). Errors read
// like "open /x: no such file or directory".
Result<std::string> ReadFile(std::string_view path);
// Creates or truncates `path` (permission bits `mode` for a new file).
Error WriteFile(std::string_view path, std::string_view data, mode_t mode = 0666);

}  // namespace zb::platform
