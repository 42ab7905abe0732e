// known_hosts text, whatever its bytes: the entries that match a host (plain and negated
// patterns, hashed names, [host]:port). The first input line is the host's lookup name.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/ssh/known_hosts.h"
#include "engine/ssh/public_key_line.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pelk::fuzz::FuzzInput input(data, size);
  const std::string name(input.line());
  const std::string_view text = input.rest();
  for (const auto& entry : pelk::matching_known_host_entries(text, name)) {
    (void)pelk::key_type_name(entry.key.algorithm);
  }
  (void)pelk::matching_known_host_entries(text, pelk::known_hosts_lookup_name(name, 2222));
  (void)pelk::parse_public_key_line(name);
  return 0;
}
