// The one road of the client's output: every result, error report and notice goes through
// write_stdout or write_stderr, converted for a console that does not take UTF-8, and a JSON
// result is one line that stays pure ASCII when such a console is in force.
#pragma once

#include <string>
#include <string_view>

#include "core/json/value_fwd.h"

namespace pelk {

struct Encoding;

// Writes the text under the process's standard-output lock and flushes. Write failures (a closed
// pipe, a full disk) are dropped.
void write_stdout(std::string_view text);
// The same on standard error, under its own lock.
void write_stderr(std::string_view text);

// The JSON text with DEL and C1 controls written as \uXXXX escapes, and, when `encoding` is set,
// every other non-ASCII character too (a surrogate pair above U+FFFF).
std::string json_ascii_escape(std::string_view json, const Encoding* encoding);
std::string json_ascii_escape(std::string_view json);  // with the process's output encoding

// The text converted into `encoding` (each character it lacks as one "?"); UTF-8 unchanged when
// none is given.
std::string encode_for_console(std::string_view text, const Encoding* encoding);

// A result in JSON mode: the compact JSON text, escaped for the console, and one line feed, in a
// single write.
void print_json_line(std::string_view json);
void print_json_value(const JsonValue& value);
// A result in text mode: the text, then one line feed when it does not end with one. An empty
// text writes nothing.
void print_text(std::string_view text);

}  // namespace pelk
