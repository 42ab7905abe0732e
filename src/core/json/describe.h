// How decoding errors name what they found, and the caps on received text quoted back in a message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json/kinds.h"

namespace pelk {

// Received text quoted in an error is cut to this many bytes (at a character boundary) and marked
// with "..." so a hostile request cannot flood the log or the answer; the log writer redacts it.
inline constexpr std::size_t kEchoLimit = 64;

// At most kEchoLimit bytes of `text`, cut at a UTF-8 boundary, "..." appended when cut.
std::string capped_echo(std::string_view text);
// The text between double quotes with \" \\ \0 \t \r \n, and \u{..} for other control characters:
// how a message quotes a text it received.
std::string quote_debug(std::string_view text);
// "string \"...\"": the text capped and quoted with \" \\ \0 \t \r \n and \u{..} for other control characters.
std::string describe_string(std::string_view text);
// "integer `5`", "integer `-1`" or "floating point `2.5`".
std::string describe_number(const JsonNumber& number);

}  // namespace pelk
