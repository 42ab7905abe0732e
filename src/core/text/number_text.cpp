#include "core/text/number_text.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace pelk {

std::string plain_number_text(double x) {
  std::string text = fmt::format("{}", x);
  if (!std::isfinite(x) || text.find_first_of("eE") == std::string::npos) return text;
  // Very large or very small values: the fewest fixed decimals that still read back as x.
  for (int precision = 0; precision < 400; ++precision) {
    std::string candidate = fmt::format("{:.{}f}", x, precision);
    double back = 0;
    std::from_chars(candidate.data(), candidate.data() + candidate.size(), back);
    if (back == x) return candidate;
  }
  return text;
}

}  // namespace pelk
