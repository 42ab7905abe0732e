/*
 * Applies one algorithm-list expression to a default preference list. The leading character picks
 * the operation, the rest is split at commas and checked as a whole, and only then is the result
 * built, so a malformed item is reported before an unsupported one. Order matters throughout,
 * because the result is itself a preference list.
 */
#include "store/algorithm_list.h"

#include <algorithm>

#include "store/host_text.h"
#include "store/wildcard.h"

namespace pelk {

bool algorithm_pattern_matches(std::string_view pattern, std::string_view name) {
  return wildcard_match_code_points(utf8_to_code_points(pattern), utf8_to_code_points(name));
}

Result<std::vector<std::string>> apply_algorithm_expression(std::span<const std::string> defaults,
                                                            std::string_view expression,
                                                            std::span<const std::string> supported) {
  // Stays 0 for a plain list, which replaces the defaults entirely.
  char op = 0;
  std::string_view list = expression;
  if (!expression.empty() && (expression[0] == '+' || expression[0] == '-' || expression[0] == '^')) {
    op = expression[0];
    list.remove_prefix(1);
  }
  std::vector<std::string_view> items;
  // Runs at least once, so an empty list yields one empty item. That is how "", "+" and "a," all
  // reach the error below.
  for (std::size_t start = 0;;) {
    auto comma = list.find(',', start);
    items.push_back(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  for (auto item : items) {
    if (item.empty() || contains_unicode_white_space(item)) {
      return fail(ErrorCode::Usage, "invalid algorithm expression '" + std::string(expression) + "'");
    }
  }

  auto holds = [](const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  std::vector<std::string> result;
  // Items are patterns only for removal. They are not checked against `supported`, and one that
  // matches nothing is no error.
  if (op == '-') {
    for (const auto& d : defaults) {
      bool removed = std::any_of(items.begin(), items.end(), [&](auto item) { return algorithm_pattern_matches(item, d); });
      if (!removed) result.push_back(d);
    }
  } else {
    // Defaults go in first, so an added name already among them keeps its place.
    if (op == '+') result.assign(defaults.begin(), defaults.end());
    for (auto item : items) {
      // Compared literally: a wildcard is not expanded here.
      if (std::find(supported.begin(), supported.end(), item) == supported.end()) {
        return fail(ErrorCode::Usage, "unsupported algorithm '" + std::string(item) + "'");
      }
      // Repeats are dropped, the first place winning: "b,a,b" gives b, a.
      if (!holds(result, item)) result.emplace_back(item);
    }
    // With defaults a, b, c, "^c" gives c, a, b.
    if (op == '^') {
      // Items of the expression first, then each default not yet offered, once, in their order.
      for (const auto& d : defaults) {
        if (!holds(result, d)) result.push_back(d);
      }
    }
  }
  // Reached when removal takes out every default, as "-*" does.
  if (result.empty()) return fail(ErrorCode::Usage, "algorithm expression leaves no usable algorithms");
  return result;
}

}  // namespace pelk
