// What OpenSSH config values mean in this process: the home folder, the config file's place,
// the local user, and the expansion of '~/' and '%' tokens in configured values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace pelk {

// The user's home folder: $HOME (Windows: %USERPROFILE%) when set and not empty, else the
// account's home folder (Windows: its profile folder); may be none. Default keys, known_hosts,
// ~ and %d all take it.
std::optional<std::filesystem::path> user_home_dir();

// $PELK_SSH_CONFIG when set (even empty), else ~/.ssh/config; none without a home folder.
std::optional<std::filesystem::path> ssh_config_path();

// $USER when set and valid UTF-8 (empty counts as set), else $USERNAME, else "root".
std::string default_ssh_user();

// "~/rest" (on Windows also "~\rest") becomes the home folder joined with the rest by the
// system's separator; anything else (a lone "~", "~user/x") comes back unchanged, as does
// everything when there is no home folder.
std::string expand_home_path(std::string_view text);

// Replaces %% %d %h %n %p %r %u in one left-to-right pass; other '%' sequences stay as written.
std::string expand_ssh_tokens(std::string_view text, std::string_view host, std::uint16_t port,
                              std::string_view user, std::string_view name);

// The ProxyCommand form of expand_ssh_tokens: the command goes to a shell, so the host, user
// and name put into it must pass OpenSSH's own rules (no shell metacharacters, control
// characters or blanks in a host name, no leading '-'). Fails with USAGE before expanding.
Result<std::string> expand_proxy_command(std::string_view command, std::string_view host, std::uint16_t port,
                                         std::string_view user, std::string_view name);

// OpenSSH's checks of a host name and a remote user name that go into a '%' expansion.
bool is_valid_ssh_host_token(std::string_view host);
bool is_valid_ssh_user_token(std::string_view user);

}  // namespace pelk
