// Hosts that are not saved: a `user@host[:port]` target, an IP address, or a name from the
// user's OpenSSH config, built for one request and never written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/host.h"

namespace pelk {

struct SshTarget {
  std::string host;  // may be empty
  std::optional<std::string> user;
  std::optional<std::uint16_t> port;

  bool operator==(const SshTarget&) const = default;
};

// "ssh://user@host:port/", "user@[v6]:port", "host"; never fails.
SshTarget parse_ssh_target(std::string_view text);

// A Host marked `unsaved` whose alias is `target` as passed, or nothing when the target is not
// usable: an empty host part, one with blanks or a leading '-', or a bare name (no user, no
// port, not an IP address) that the config does not declare.
std::optional<Host> parse_unsaved_host(std::string_view target, std::string_view config_text,
                                       const std::filesystem::path& include_base);

// parse_unsaved_host against the user's own config (ssh_config_path; unreadable counts as
// empty), with ~/.ssh as the include base.
std::optional<Host> find_unsaved_host(std::string_view target);

}  // namespace pelk
