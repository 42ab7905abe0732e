// A saved object-storage remote of the sibling tool, kept in remotes.toml. This program only
// carries the records over; the fields mean what the sibling tool says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelk {

struct RemoteFacts {
  std::optional<std::string> last_ok;
  std::optional<std::string> last_endpoint;
  std::optional<bool> conditional_write;
  std::optional<std::int64_t> clock_skew_secs;

  bool operator==(const RemoteFacts&) const = default;
};

struct Remote {
  std::string alias;
  std::string provider;
  std::optional<std::string> endpoint;
  std::optional<std::string> region;
  std::optional<std::string> account_id;
  std::string access_key_id;
  std::optional<std::string> bucket;
  std::optional<bool> path_style;
  std::optional<std::string> public_url;
  bool read_only = false;
  std::vector<std::string> protect;
  std::optional<std::string> group;
  std::vector<std::string> tags;
  std::optional<std::string> note;
  std::optional<std::string> expires;
  std::optional<RemoteFacts> facts;

  bool operator==(const Remote&) const = default;
};

inline constexpr std::size_t kRemoteFieldCount = 16;

}  // namespace pelk
