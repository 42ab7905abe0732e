// Reading the members of a daemon answer that the client shows but does not decode as a record:
// a member that is missing or of another kind reads as none, and a value that is no object has
// no members.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/value_fwd.h"

namespace pelk::cli {

const JsonValue* json_member(const JsonValue& object, const char* key);
// The member when it is a JSON string.
std::optional<std::string> json_text_member(const JsonValue& object, const char* key);
// The member when it is an integer of 0 or more.
std::optional<std::uint64_t> json_count_member(const JsonValue& object, const char* key);

}  // namespace pelk::cli
