// What a host test learned about a host; every field may be unknown. Kept in hosts.toml with the host
// and carried in host test results.
#pragma once

#include <optional>
#include <string>

namespace pelk {

struct Facts {
  std::optional<std::string> os;
  std::optional<std::string> os_pretty;
  std::optional<std::string> kernel;
  std::optional<std::string> arch;
  std::optional<std::string> hostname;
  std::optional<std::string> last_ok;
  std::optional<std::string> last_addr;
  std::optional<std::string> charmap;
  std::optional<std::string> utf8_locale;

  bool operator==(const Facts&) const = default;
};

}  // namespace pelk
