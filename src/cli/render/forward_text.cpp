/*
 * Builds one line per port forward, leaving out the parts that have nothing to report.
 */
#include "cli/render/forward_text.h"

#include <fmt/format.h>

namespace pelk::cli {

// A live forward with 2 connections, 1 failure and no reconnects or error ends in "connections=2
// failures=1".
std::string format_forward_line(const ForwardInfo& info) {
  std::string failures = info.failures != 0 ? fmt::format(" failures={}", info.failures) : "";
  std::string reconnects = info.reconnects != 0 ? fmt::format(" reconnects={}", info.reconnects) : "";
  std::string down = info.alive ? "" : "  [down]";
  std::string last = info.last_error ? fmt::format("  last_error: {}", *info.last_error) : "";
  return fmt::format("{}  {}  connections={}{}{}{}{}\n", info.id, info.description, info.connections, failures,
                     reconnects, down, last);
}

// An empty list yields a sentence, so the output is never blank.
std::string forward_list_text(const std::vector<ForwardInfo>& forwards) {
  if (forwards.empty()) return "no active forwards\n";
  std::string out;
  for (const auto& info : forwards) out += format_forward_line(info);
  return out;
}

}  // namespace pelk::cli
