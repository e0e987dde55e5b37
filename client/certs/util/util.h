// File helpers of the certificate-signer client: where the signer
// configuration lives and which signer program it names.
//
//   std::string path = GetDefaultConfigFilePath();
//   Result<std::string> signer = LoadSignerBinaryPath(path);
//
// The configuration file is JSON: {"libs": {"ecp": "<signer program>"}};
// other members are ignored.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace zb::certs::util {

// The home directory of the current user from the user database, ignoring
// $HOME. Fails with "user: unknown userid <uid>" when the database has no
// entry for the real user id.
platform::Result<std::string> UserDatabaseHomeDir();

// $HOME when set and not empty, else the user database's home directory,
// else "".
std::string GuessHomeDir();

// The signer configuration file below `home`:
// <home>/.config/plovet/certificate_config.json.
std::string ConfigFilePathUnder(std::string_view home);

// ConfigFilePathUnder(GuessHomeDir()).
std::string GetDefaultConfigFilePath();

// The "ecp" member of the file's "libs" object. Open, read and JSON errors
// are returned unchanged (a missing file keeps its errno cause, so callers
// can tell absence from damage); an empty or missing "ecp" gives
// "signer binary path is missing".
platform::Result<std::string> LoadSignerBinaryPath(std::string_view config_file_path);

}  // namespace zb::certs::util
