// A saved SSH host and the facts learned about it: one element of `hosts` in hosts.toml.
// Field order is the order of the file, of positional reading and of the JSON form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol/host_facts.h"

namespace pelk {

struct Host {
  std::string alias;
  std::string host;
  std::uint16_t port = 22;
  std::string user;
  std::optional<std::string> key;
  std::optional<std::string> key_name;
  std::optional<std::string> jump;
  std::optional<std::string> group;  // absent: the group "default"
  std::vector<std::string> tags;
  std::optional<std::string> note;
  std::optional<std::string> encoding;
  std::optional<Facts> facts;
  std::optional<std::string> proxy_command;
  std::vector<std::string> identity_files;
  std::optional<std::string> certificate;
  std::optional<bool> identities_only;
  std::optional<std::string> host_key_alias;
  std::optional<std::string> host_key_policy;
  std::vector<std::string> known_hosts_files;
  bool legacy_algos = false;
  // Option keyword (kexalgorithms, ciphers, macs, hostkeyalgorithms) to its OpenSSH list
  // expression; std::string orders by unsigned bytes, the order the file is written in.
  std::map<std::string, std::string> algorithms;
  std::vector<std::string> config_errors;
  std::vector<std::string> config_warnings;
  std::optional<bool> compression;
  std::optional<std::string> expires;
  // Built in memory for one request from a target or an OpenSSH config name; never stored.
  bool unsaved = false;

  bool operator==(const Host&) const = default;
};

inline constexpr std::size_t kHostFieldCount = 25;

// An independent copy of every field, `unsaved` included.
inline Host clone_host_record(const Host& host) { return host; }

// The group a host counts in: its own, or "default".
inline const std::string& effective_group(const Host& host) {
  static const std::string kDefault = "default";
  return host.group ? *host.group : kDefault;
}

}  // namespace pelk
