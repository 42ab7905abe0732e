// Printers of JSON values that are already complete: the daemon's status (which also has a text
// form made from its members), a value with a given text, and a value shown in JSON mode only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/value_fwd.h"

namespace pelk {

// "59s", "1m1s", "1h0m", "1d1h": the two largest units.
std::string format_uptime(std::uint64_t secs);

// The text form of a `daemon_status` result; members that are missing or of another kind take
// their defaults, and a value that is not an object counts as an empty one.
std::string daemon_status_text(const JsonValue& status);
// JSON: the value as received; text: daemon_status_text.
void print_daemon_status(bool json, const JsonValue& status);

// JSON: the value; text: the text and one line feed.
void print_json_or_text_session(bool json, const JsonValue& value, std::string_view text);
// JSON: the value; text: nothing at all.
void print_json_or_text(bool json, const JsonValue& value);

}  // namespace pelk
