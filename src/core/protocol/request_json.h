// Writing and reading the local channel's request. It travels as {"method": name, "params": {...}} (or
// [name, params]); it is read straight from the request line, from params held whole because they came
// before the method, and from value trees the MCP server builds, with the same records and messages.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json/decode_error.h"
#include "core/json/value_fwd.h"
#include "core/protocol/request.h"

namespace pelk {

class JsonObjectWriter;
class JsonTextSource;

// Appends the "request" member to the envelope object being written.
void serialize_request_json(const Request& request, JsonObjectWriter& envelope);
// About how long the request's text is when it carries a large text (an exec's input, a file's
// content), else a small number: the writer reserves it once.
std::size_t request_text_size_hint(const Request& request);
// The request object alone, compact: {"method":"ping"}, {"method":"host_test","params":{"host":"h"}}.
std::string request_to_json_text(const Request& request);
// The one text form of an ExecParams object, all twelve keys in order; its digest identifies an operation.
std::string exec_params_json_text(const ExecParams& params);

// Reads the request where `source` stands (the value of the envelope's "request" member) and leaves the
// source just after it. Errors carry the line and column.
Decoded<Request> deserialize_request_json(JsonTextSource& source);
// A text that holds one request and nothing else; `enclosing_depth` counts the objects around it
// (1 inside an envelope) against the nesting limit.
Decoded<Request> request_from_json_text(std::string_view text, int enclosing_depth = 0);

// The params of method `method` (an index from the method table) from text kept whole before the method
// was known; every error carries `at`, where the line reader stood after the method.
Decoded<Request> deserialize_request_params_content(std::size_t method, std::string_view captured,
                                                    std::optional<JsonPosition> at);
// The same from a value tree (consumed). Errors carry no position.
Decoded<Request> deserialize_request_params_value(std::size_t method, JsonValue params);
// A whole request from a value tree (consumed), in either key order or as [method, params].
Decoded<Request> deserialize_request_from_value(JsonValue request);
// The exec tool's arguments.
Decoded<ExecParams> deserialize_exec_params_from_value(JsonValue params);

// The method index for a name, or "unknown variant `{}`, expected one of `ping`, ...".
Decoded<std::size_t> request_method_visitor(std::string_view name);

// How a request that does not read is refused: on the daemon's request line as USAGE "bad request: {}",
// on an MCP tool call as USAGE "invalid {tool} arguments: {}". No hint either way.
Error bad_request_error(const DecodeError& error);
Error invalid_tool_arguments_error(std::string_view tool, const DecodeError& error);

}  // namespace pelk
