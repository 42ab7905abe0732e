// Reading the user's OpenSSH configuration files, the one named and every file its Include lines
// name, only as OpenSSH's client takes them: a regular file that nobody but its owner (the user
// or root) can change, since whoever can write it can set a ProxyCommand that runs as the user.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace pelk {

// The file's bytes, as they are (OpenSSH reads bytes: a Latin-1 comment is no reason to drop the
// file); none when nothing has that name. Fails with IO naming the file and what it is when it
// is not a regular file ("a named pipe", "a folder"), or with IO "bad owner or permissions on
// {path}: ..." when others can change it; any other failure to read it is `failure_code` with
// "{path}: {system text}".
Result<std::optional<std::string>> read_ssh_config_file(const std::filesystem::path& path,
                                                        ErrorCode failure_code = ErrorCode::Io);

}  // namespace pelk
