// Reading whole JSON texts into value trees with the strict reader: the same syntax messages and
// positions as the field readers, a nesting limit, nothing but white space after the value.
#pragma once

#include <string_view>

#include "core/json/decode_error.h"
#include "core/json/text_reader.h"
#include "core/json/value_fwd.h"

namespace pelk {

// A key repeated within one object keeps its first place and takes the later value.
Decoded<JsonValue> parse_json_value(std::string_view text, int max_depth = JsonTextReader::kDefaultMaxDepth);

// Buffered text (one value a reader kept whole, already checked) as a value tree.
Decoded<JsonValue> content_to_json_value(std::string_view captured);

class JsonSource;
// Reads the next value of `source` whole into a tree (no recursion, whatever its depth).
Decoded<JsonValue> read_json_value(JsonSource& source);

}  // namespace pelk
