#include "core/protocol/response.h"

#include <fmt/format.h>

#include "core/json/parse.h"
#include "core/json/schema.h"
#include "core/json/writer.h"
#include "core/protocol/error_json.h"
#include "core/protocol/type_descriptions.h"

namespace pelk {

std::string serialize_response(const Response& response) {
  std::string out;
  out.reserve(128);
  if (const auto* error = std::get_if<Error>(&response)) {
    out += R"({"error":)";
    serialize_error(*error, out);
    out += '}';
    return out;
  }
  const auto& ok = std::get<ResponseOk>(response);
  out += R"({"result":)";
  append_json_value(out, ok.result);
  if (ok.daemon) {
    out += R"(,"daemon":)";
    append_json_string(out, *ok.daemon);
  }
  out += '}';
  return out;
}

std::string serialize_failure_line(std::string_view message) {
  return serialize_response(error_new(ErrorCode::Internal, fmt::format("serialize: {}", message)));
}

namespace {

// The result form: `result` must be there (any value); `daemon` is a text or null.
std::optional<ResponseOk> read_ok(JsonValue& line) {
  auto result = line.find("result");
  if (result == line.end()) return std::nullopt;
  ResponseOk ok;
  if (auto daemon = line.find("daemon"); daemon != line.end() && !daemon->is_null()) {
    if (!daemon->is_string()) return std::nullopt;
    ok.daemon = daemon->get<std::string>();
  }
  ok.result = std::move(*result);
  return ok;
}

// The error form, read as buffered content: the code may also be an index.
std::optional<Error> read_err(JsonValue& line) {
  auto member = line.find("error");
  if (member == line.end()) return std::nullopt;
  JsonValueSource source(*member, /*buffered=*/true);
  auto error = read_json_record<Error>(source);
  if (!error) return std::nullopt;
  return std::move(*error);
}

}  // namespace

Decoded<Response> parse_response_line(std::string_view line) {
  auto value = parse_json_value(line);
  if (!value) return decode_fail(value.error());
  if (value->is_object()) {
    // A line that holds both forms is an error: a client must never take a failure for a result.
    if (auto err = read_err(*value)) return Response(std::move(*err));
    if (auto ok = read_ok(*value)) return Response(std::move(*ok));
  }
  return decode_fail(DecodeError{std::string(kUntaggedResponseMismatch), std::nullopt});
}

JsonValue optional_text_to_value(const std::optional<std::string>& text) { return text ? JsonValue(*text) : JsonValue(); }

JsonValue texts_to_value(const std::vector<std::string>& texts) {
  JsonValue out = JsonValue::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

JsonValue optional_texts_to_value(const std::vector<std::optional<std::string>>& texts) {
  JsonValue out = JsonValue::array();
  for (const auto& t : texts) out.push_back(optional_text_to_value(t));
  return out;
}

JsonValue value_list_into_value(std::vector<JsonValue> values) {
  JsonValue out = JsonValue::array();
  for (auto& v : values) out.push_back(std::move(v));
  return out;
}

}  // namespace pelk
