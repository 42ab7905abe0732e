#include "store/ssh_config_quote.h"

#include "core/text/utf8.h"

namespace pelk {

std::string quote_ssh_config_value(std::string_view value) {
  // An empty value stays empty: quotes would not help it, as OpenSSH refuses a directive without a
  // value written either way.
  bool quote = !value.empty() && value.front() == '=';
  std::string escaped;
  for (std::size_t pos = 0; pos < value.size();) {
    const std::size_t at = pos;
    char32_t c = utf8::next(value, pos);
    if (c == U'\\') {
      const bool escapes = pos == value.size() || value[pos] == '\\' || value[pos] == '"' || value[pos] == '\'';
      escaped += escapes ? "\\\\" : "\\";
      continue;
    }
    // Both readers end a word at white space outside quotes (ours at any Unicode space), and
    // OpenSSH opens a quote at either quote character.
    if (c == U'"') escaped += '\\';
    if (c == U'"' || c == U'\'' || c == U'#' || utf8::is_space(c)) quote = true;
    escaped.append(value.substr(at, pos - at));
  }
  return quote ? "\"" + escaped + "\"" : escaped;
}

bool fits_ssh_config_line(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool openssh_quotes_close(std::string_view command) {
  // OpenSSH splits the line into words before it takes the command as written: a quote (either
  // kind) left open there is an error for the whole file. A '#' at a word start ends the line.
  std::size_t i = 0;
  while (i < command.size()) {
    if (command[i] == ' ' || command[i] == '\t') {
      ++i;
      continue;
    }
    if (command[i] == '#') return true;
    char open = 0;
    for (; i < command.size(); ++i) {
      char c = command[i];
      if (c == '\\') {
        if (i + 1 < command.size()) {
          char n = command[i + 1];
          if (n == '\'' || n == '"' || n == '\\' || (open == 0 && n == ' ')) ++i;
        }
        continue;
      }
      if (open == 0 && (c == ' ' || c == '\t')) break;
      if (open == 0 && (c == '"' || c == '\'')) open = c;
      else if (open != 0 && c == open) open = 0;
    }
    if (open != 0) return false;
  }
  return true;
}

}  // namespace pelk
