/*
 * Matches a whole text against a wildcard pattern without recursion, by returning to the latest
 * star whenever a later character fails to match.
 */
#include "store/wildcard.h"

namespace pelk {

bool wildcard_match_code_points(std::u32string_view pattern, std::u32string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star_p = std::u32string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == U'*') {
      star_p = ++p;
      star_t = t;
    } else if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star_p != std::u32string_view::npos) {
      // Lets that star take one more character and tries again.
      p = star_p;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

}  // namespace pelk
