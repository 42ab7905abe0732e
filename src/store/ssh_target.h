// Hosts that are not saved: a `user@host[:port]` target, an IP address, or a name from the
// user's OpenSSH config, built for one request and never written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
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
// port, not an IP address) that the config does not declare. Fails as the config reading does
// (an included file that cannot be taken); `config_file` names the text in messages.
Result<std::optional<Host>> parse_unsaved_host(std::string_view target, std::string_view config_text,
                                               const std::filesystem::path& include_base,
                                               const std::filesystem::path& config_file = {});

// parse_unsaved_host against the user's own config (ssh_config_path), with ~/.ssh as the include
// base. A config that is not there counts as empty; one that is there but cannot be taken (see
// read_ssh_config_file) fails the lookup, since the host would be reached without its settings.
Result<std::optional<Host>> find_unsaved_host(std::string_view target);

}  // namespace pelk
