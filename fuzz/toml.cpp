// The TOML files pelk reads: config.toml, hosts.toml and remotes.toml; what reads is written
// back and must read again.
#include <cstdint>
#include <string_view>

#include "fuzz_input.h"
#include "store/config.h"
#include "store/hosts_file.h"
#include "store/remotes_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pelk::fuzz::FuzzInput input(data, size);
  const std::uint8_t file = input.byte();
  const std::string_view text = input.rest();
  // The first byte picks the reader by remainder: 4 gives 1, the hosts file.
  switch (file % 3) {
    case 0: (void)pelk::parse_config_toml(text); break;
    case 1: {
      auto hosts = pelk::read_hosts_toml(text, "hosts.toml");
      if (!hosts) break;
      auto written = pelk::write_hosts_toml(*hosts);
      // The writer may refuse, but text it does produce has to parse. The values themselves are
      // not compared, only that reading succeeds.
      if (written && !pelk::read_hosts_toml(*written, "hosts.toml")) __builtin_trap();
      break;
    }
    default: {
      auto remotes = pelk::read_remotes_toml(text, "remotes.toml");
      if (!remotes) break;
      auto written = pelk::write_remotes_toml(*remotes);
      // Same rule as for hosts: a refused write passes, an unreadable one traps.
      if (written && !pelk::read_remotes_toml(*written, "remotes.toml")) __builtin_trap();
      break;
    }
  }
  return 0;
}
