// The JSON forms of the error value: {"code":"NOT_FOUND","message":"...","hint":"..."}, the hint left out
// when absent (never null); the code by its name. Read from JSON text, buffered text (where the code may
// also come as its index 0..13) and value trees; null reads as no error.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.h"
#include "core/json/decode_error.h"
#include "core/json/schema_fwd.h"
#include "core/json/value_fwd.h"

namespace pelk {

class JsonSource;

std::span<const std::string_view> json_enum_names(std::type_identity<ErrorCode>);
const JsonRecordSchema<Error>& json_schema_of(std::type_identity<Error>);

// Appends the error object to compact JSON text.
void serialize_error(const Error& error, std::string& out);
JsonValue error_to_value(const Error& error);
// The code's name as a JSON string value.
JsonValue error_code_to_json_string(ErrorCode code);

// The kind named exactly so, or "unknown variant `{}`, expected one of `USAGE`, ..., `INTERNAL`".
Decoded<ErrorCode> error_code_from_name_checked(std::string_view name);
// A code from a value tree (consumed): a name, or {"NAME": null}.
Decoded<ErrorCode> deserialize_error_code_from_value(JsonValue value);
// A code from buffered text: a name, or {"NAME": null}; a number is refused like any other kind.
Decoded<ErrorCode> deserialize_error_code_from_content(std::string_view captured, std::optional<JsonPosition> at);

// An optional error where the source stands: null is none.
Decoded<std::optional<Error>> read_json_error(JsonSource& source);
Decoded<std::optional<Error>> error_from_value(JsonValue value);

}  // namespace pelk
