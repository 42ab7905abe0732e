// The OpenSSH client configuration reader: which directives apply to a host and which names the
// text declares. The first input line is the host name looked up; the rest is the file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "store/ssh_config_reader.h"

namespace {

// Include lines would read this machine's files: only relative ones stay, against a folder that
// does not exist, so the reader's handling of the line is still reached.
bool includes_absolute_path(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower.find("include") != std::string::npos &&
         (lower.find('/') != std::string::npos || lower.find('~') != std::string::npos ||
          lower.find('$') != std::string::npos || lower.find('%') != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pelk::fuzz::FuzzInput input(data, size);
  const std::string host(input.line());
  const std::string_view text = input.rest();
  if (includes_absolute_path(text)) return 0;
  const std::filesystem::path base = "/nonexistent-pelk-fuzz";
  auto resolved = pelk::resolve_ssh_host(text, base, host, std::optional<std::string>("fuzz"));
  if (resolved) (void)resolved->first("hostname");
  (void)pelk::list_concrete_host_names(text, base);
  return 0;
}
