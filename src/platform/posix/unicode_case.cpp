#include "platform/unicode_case.h"

#include <locale.h>
#include <wctype.h>

namespace pelk {

char32_t simple_lower_case(char32_t c) {
  // glibc's built-in C.UTF-8 carries the Unicode case tables.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (!utf8) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
}

}  // namespace pelk
