/*
 * Builds the fragments that error messages quote: strings are capped first and then escaped, and
 * numbers are named by their form. The cap counts raw bytes, so escapes can make the quoted text
 * longer than the limit.
 */
#include "core/json/describe.h"

#include <fmt/format.h>

#include "core/json/writer.h"
#include "core/text/utf8.h"

namespace pelk {

std::string capped_echo(std::string_view text) {
  // A text of exactly 64 bytes stays whole; a longer one becomes at most 67 bytes with the dots.
  if (text.size() <= kEchoLimit) return std::string(text);
  return std::string(text.substr(0, utf8::floor_boundary(text, kEchoLimit))) + "...";
}

std::string quote_debug(std::string_view shown) {
  std::string out = "\"";
  for (std::size_t i = 0; i < shown.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up do not turn negative and pass the test for control
    // characters.
    auto c = static_cast<unsigned char>(shown[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < shown.size() && static_cast<unsigned char>(shown[i + 1]) < 0xA0) {
          // C1 control characters (U+0080..U+009F).
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(shown[i + 1]));
          ++i;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string describe_string(std::string_view text) { return "string " + quote_debug(capped_echo(text)); }

std::string describe_number(const JsonNumber& number) {
  switch (number.form) {
    case JsonNumber::Form::U64: return fmt::format("integer `{}`", number.u);
    case JsonNumber::Form::I64: return fmt::format("integer `{}`", number.i);
    case JsonNumber::Form::F64: break;
  }
  return fmt::format("floating point `{}`", json_float_text(number.f));
}

}  // namespace pelk
