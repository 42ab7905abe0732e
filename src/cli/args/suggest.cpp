/*
 * Scores how alike a mistyped word is to each known name and returns the close ones as owned
 * strings. similar_names runs jaro_similarity once per candidate, drops the low scores and sorts
 * the rest. No state is kept between calls.
 */
#include "cli/args/suggest.h"

#include <algorithm>
#include <utility>

namespace pelk::cli {

double jaro_similarity(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  std::size_t window = std::max(a.size(), b.size()) / 2;
  // The sizes are unsigned, so without this guard two one-character texts would wrap 0 - 1 to a
  // huge window.
  window = window > 0 ? window - 1 : 0;
  std::vector<bool> a_hit(a.size(), false), b_hit(b.size(), false);
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::size_t lo = i > window ? i - window : 0;
    std::size_t hi = std::min(i + window + 1, b.size());
    for (std::size_t j = lo; j < hi; ++j) {
      if (!b_hit[j] && a[i] == b[j]) {
        a_hit[i] = b_hit[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  std::size_t transpositions = 0;
  std::size_t j = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Both texts have the same number of hits, so the search for b's next hit stops before its
    // end.
    if (!a_hit[i]) continue;
    while (!b_hit[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  double m = static_cast<double>(matches);
  double t = static_cast<double>(transpositions) / 2.0;
  // For "stats" and "status" all 5 characters match in order, giving (5/5 + 5/6 + 5/5) / 3, about
  // 0.94.
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - t) / m) / 3.0;
}

std::vector<std::string> similar_names(std::string_view typed, std::span<const std::string_view> candidates) {
  std::vector<std::pair<double, std::string_view>> scored;
  for (std::string_view c : candidates) {
    double score = jaro_similarity(typed, c);
    if (score > 0.7) scored.emplace_back(score, c);
  }
  // Stable, so candidates with equal scores keep the order they came in.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::string> out;
  for (const auto& [score, name] : scored) out.emplace_back(name);
  return out;
}

}  // namespace pelk::cli
