// The strict JSON text scanner under every reader of JSON text: exact syntax messages ("EOF while parsing
// a string", "trailing comma", ...), the line and column of each fault, and a limit on how many arrays and
// objects may be open at once. It validates UTF-8 inside strings and skips values without recursion.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/decode_error.h"
#include "core/json/kinds.h"

namespace pelk {

namespace json_syntax {
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedDoubleQuote = "expected `\"`";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
}  // namespace json_syntax

class JsonTextReader {
 public:
  // At most this many arrays and objects may be open at once on a request line.
  static constexpr int kDefaultMaxDepth = 127;

  explicit JsonTextReader(std::string_view text, int max_depth = kDefaultMaxDepth, int initial_depth = 0)
      : text_(text), max_depth_(max_depth), depth_(initial_depth) {}

  // Skips space, tab, line feed and carriage return; returns the next byte without taking it.
  std::optional<unsigned char> skip_ws();
  std::optional<unsigned char> peek() const {
    if (pos_ >= text_.size()) return std::nullopt;
    return static_cast<unsigned char>(text_[pos_]);
  }
  void eat() { ++pos_; }
  std::size_t offset() const { return pos_; }
  void seek(std::size_t offset) { pos_ = offset; }
  std::string_view text() const { return text_; }

  // Where the reader stands: the last byte taken, and the byte it looks at.
  JsonPosition position() const { return position_of(pos_); }
  JsonPosition peek_position() const { return position_of(pos_ + 1 < text_.size() ? pos_ + 1 : text_.size()); }
  DecodeError error(std::string_view message) const { return DecodeError{std::string(message), position()}; }
  DecodeError peek_error(std::string_view message) const { return DecodeError{std::string(message), peek_position()}; }

  // At the opening quote: reads the string with its escapes decoded into `out` (or only checks it).
  DecodeStatus parse_string(std::string* out);
  // At '-' or a digit.
  Decoded<JsonNumber> parse_number();
  // After the first letter of a literal was taken: the rest must follow ("ull" for null).
  DecodeStatus parse_ident(std::string_view rest);
  // Reads one complete value of any kind and drops it, walking nested values without recursion.
  // With `count_depth` the nesting counts against the limit (a value kept for later), else it is free.
  DecodeStatus skip_value(bool count_depth);

  // One more array or object is open; fails with "recursion limit exceeded" at the opening byte.
  DecodeStatus push_depth();
  void pop_depth() { --depth_; }
  int depth() const { return depth_; }

  // After the last value: only white space may follow.
  DecodeStatus finish();

 private:
  JsonPosition position_of(std::size_t index) const;
  Decoded<unsigned> hex_escape();
  DecodeStatus check_utf8(std::size_t from, std::size_t to) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  int max_depth_;
  int depth_;
};

}  // namespace pelk
