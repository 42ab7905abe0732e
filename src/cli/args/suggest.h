// "Did you mean" for mistyped command names, options and values.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelk::cli {

// Jaro similarity of two texts, 0 (nothing alike) to 1 (equal).
double jaro_similarity(std::string_view a, std::string_view b);

// The candidates more than 0.7 alike to the typed text, least alike first.
std::vector<std::string> similar_names(std::string_view typed, std::span<const std::string_view> candidates);

}  // namespace pelk::cli
