/*
 * Quotes words for a POSIX shell; the path and script forms both build on shell_quote.
 */
#include "core/text/shell_quote.h"

namespace pelk {
namespace {

bool is_safe(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '/': case '=': case ':': case '@': case '%': case '+': case ',':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string shell_quote(std::string_view word) {
  // An empty word is quoted as `''`, as a shell would otherwise drop the argument.
  bool safe = !word.empty();
  for (char c : word) {
    if (!is_safe(c)) {
      safe = false;
      break;
    }
  }
  if (safe) return std::string(word);
  std::string out;
  out.reserve(word.size() + 2);
  out += '\'';
  for (char c : word) {
    if (c == '\'') {
      // No escape works inside single quotes, so the quoting is closed and reopened: `it's`
      // becomes `'it'\''s'`.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string shell_quote_path(std::string_view path) {
  if (path == "~") return "\"$HOME\"";
  if (path.starts_with("~/")) return "\"$HOME\"/" + shell_quote(path.substr(2));
  return shell_quote(path);
}

std::string wrap_in_sh_c(std::string_view script) { return "sh -c " + shell_quote(script); }

}  // namespace pelk
