/*
 * Prints a failed pattern's error to stderr and aborts, so callers receive a Regex with no error
 * to check.
 */
#include "core/text/fixed_regex.h"

#include <cstdio>
#include <cstdlib>

namespace pelk {

Regex compile_fixed_regex(std::string_view pattern) {
  auto re = Regex::compile(pattern);
  if (!re) {
    std::fprintf(stderr, "fatal: built-in pattern: %s\n", re.error().message.c_str());
    std::abort();
  }
  return std::move(*re);
}

}  // namespace pelk
