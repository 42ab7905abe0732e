/*
 * Formats a 1-based, inclusive range of lines as display rows.
 */
#include "core/text/numbered_lines.h"

#include <fmt/format.h>

namespace pelk {

std::vector<std::string> numbered_lines(const std::vector<std::string_view>& lines, std::size_t first,
                                        std::size_t last) {
  std::vector<std::string> out;
  // With 3 lines, first 0 and last 9 give rows 1 to 3; first 5 gives none.
  for (std::size_t i = first == 0 ? 1 : first; i <= last && i <= lines.size(); ++i) {
    std::string_view line = lines[i - 1];
    while (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(fmt::format("{:>6}\t{}", i, line));
  }
  return out;
}

}  // namespace pelk
