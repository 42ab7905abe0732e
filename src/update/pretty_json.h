// The indented JSON layout of the update folder's files: two spaces per level, ": " after keys,
// a non-empty list one element per line, "[]" for an empty one, no line end after the last bracket.
#pragma once

#include <string>

#include "core/json/value_fwd.h"

namespace pelk::update {

std::string pretty_json_text(const JsonValue& value);

}  // namespace pelk::update
