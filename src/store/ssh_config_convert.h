// Turns what an OpenSSH config says about one host name into a Host record, and imports every
// concrete host of a config text that way. The conversion never fails: settings the system cannot
// honour go into `config_errors` (such a host refuses to connect), ignored ones into
// `config_warnings`. A record holds text only: a value it would use whose bytes are not UTF-8 is
// such an error, naming the file and line, and its field holds the repaired text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "store/host.h"
#include "store/ssh_config_reader.h"

namespace pelk {

// A decimal port, optionally with a leading '+'; none when it does not fit 16 bits.
std::optional<std::uint16_t> parse_port_number(std::string_view text);

// `explicit_user` and `explicit_port` (from a user@host:port target) win over the config.
Host convert_ssh_config_host(std::string_view name, const ResolvedSshHost& resolved,
                             const std::optional<std::string>& explicit_user,
                             const std::optional<std::uint16_t>& explicit_port, std::string_view default_user);

// One Host per concrete host name that is a valid alias, in text order, tagged "imported"; a name
// that is not UTF-8 text comes with a config error naming its place instead of being left out.
// Fails as resolve_ssh_host does (an included file that cannot be taken); `file` names the text.
Result<std::vector<Host>> import_ssh_config_hosts(std::string_view text, const std::filesystem::path& include_base,
                                                  std::string_view default_user,
                                                  const std::filesystem::path& file = {});

}  // namespace pelk
