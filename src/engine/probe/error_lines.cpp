#include "engine/probe/error_lines.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/probe/probe_text.h"

namespace pelk {

// The kernel log is the fallback where the journal gave nothing (no journal, or no error in the
// hour): its last lines as they stand, of any level, from any dmesg (busybox's has no level filter).
const std::string_view kRecentErrorsScript =
    R"PELK(T=; timeout 5 true 2>/dev/null && T='timeout 20'; { J=$($T journalctl -p err --since=-1h --no-pager -q -o short-iso -n 20 2>/dev/null); if [ -n "$J" ]; then printf '%s\n' "$J"; else $T dmesg 2>/dev/null | tail -n 20; fi; } | cut -c1-300)PELK";

std::vector<std::string> collapse_error_lines(std::string_view text) {
  struct Group {
    std::string key;
    std::string first;
    std::string last_time;
    std::size_t count = 0;
  };
  std::vector<Group> groups;
  for (std::string_view raw : probe_lines(text)) {
    std::string_view line = probe_trim(raw);
    if (line.empty()) continue;
    std::string_view key_text = line;
    std::string_view time;
    if (std::size_t first = line.find(' '); first != std::string_view::npos) {
      if (std::size_t second = line.find(' ', first + 1); second != std::string_view::npos) {
        key_text = line.substr(second + 1);
        time = line.substr(0, first);
      }
    }
    std::string key(key_text);
    for (char& c : key) {
      if (c >= '0' && c <= '9') c = '0';
    }
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.key == key; });
    if (it == groups.end()) {
      groups.push_back(Group{std::move(key), std::string(line), std::string(time), 1});
    } else {
      ++it->count;
      it->last_time = std::string(time);
    }
  }
  std::vector<std::string> out;
  out.reserve(groups.size());
  for (const Group& g : groups) {
    if (g.count == 1) out.push_back(g.first);
    else out.push_back(fmt::format("{}  [\u00d7{}, last {}]", g.first, g.count, g.last_time));
  }
  return out;
}

}  // namespace pelk
