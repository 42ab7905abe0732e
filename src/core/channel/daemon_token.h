// The daemon token file (`daemon.token` in the run folder): 32 random characters the daemon
// writes at each start and every request line must begin with.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pelk {

inline constexpr std::size_t kDaemonTokenLength = 32;

// The file's text with surrounding white space removed; none when it is missing, unreadable or
// not UTF-8. Length and characters are not checked.
std::optional<std::string> read_daemon_token(const std::filesystem::path& token_path);

}  // namespace pelk
