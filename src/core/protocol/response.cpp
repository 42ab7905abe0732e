#include "core/protocol/response.h"

#include <fmt/format.h>

#include "core/json/parse.h"
#include "core/json/schema.h"
#include "core/json/text_source.h"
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

// The members of the line that either form reads, as they came; a repeated `result` or `daemon`
// fails the result form, so a client never picks one of two answers.
struct AnswerMembers {
  std::optional<JsonValue> error;
  std::optional<JsonValue> result;
  std::optional<JsonValue> daemon;
  bool repeated = false;
};

// The result form: `result` must be there (any value); `daemon` is a text or null.
std::optional<ResponseOk> read_ok(AnswerMembers& line) {
  if (!line.result || line.repeated) return std::nullopt;
  ResponseOk ok;
  if (line.daemon && !line.daemon->is_null()) {
    if (!line.daemon->is_string()) return std::nullopt;
    ok.daemon = line.daemon->get<std::string>();
  }
  ok.result = std::move(*line.result);
  return ok;
}

// The error form, read as buffered content: the code may also come as a one-key object, the error
// as a list.
std::optional<Error> read_err(AnswerMembers& line) {
  if (!line.error) return std::nullopt;
  JsonValueSource source(*line.error, /*buffered=*/true);
  auto error = read_json_record<Error>(source);
  if (!error) return std::nullopt;
  return std::move(*error);
}

// One pass over the line: the members the forms read are kept, every other one is checked and
// dropped. Nothing but white space may follow the value.
Decoded<std::optional<AnswerMembers>> read_answer_members(std::string_view line) {
  JsonTextSource s(line);
  auto kind = s.peek();
  if (!kind) return decode_fail(kind.error());
  if (*kind != JsonKind::Object) {
    if (auto ok = s.skip(); !ok) return decode_fail(ok.error());
    if (auto ok = s.finish(); !ok) return decode_fail(ok.error());
    return std::optional<AnswerMembers>();
  }
  if (auto ok = s.enter_object(); !ok) return decode_fail(ok.error());
  AnswerMembers members;
  for (;;) {
    auto key = s.next_key();
    if (!key) return decode_fail(key.error());
    if (!*key) break;
    std::optional<JsonValue>* slot = **key == "error"    ? &members.error
                                     : **key == "result" ? &members.result
                                     : **key == "daemon" ? &members.daemon
                                                         : nullptr;
    if (!slot) {
      if (auto ok = s.skip(); !ok) return decode_fail(ok.error());
      continue;
    }
    auto value = read_json_value(s);
    if (!value) return decode_fail(value.error());
    if (*slot && slot != &members.error) members.repeated = true;
    *slot = std::move(*value);
  }
  if (auto ok = s.finish(); !ok) return decode_fail(ok.error());
  return std::optional<AnswerMembers>(std::move(members));
}

}  // namespace

Decoded<Response> parse_response_line(std::string_view line) {
  auto members = read_answer_members(line);
  if (!members) return decode_fail(members.error());
  if (*members) {
    // A line that holds both forms is an error: a client must never take a failure for a result.
    if (auto err = read_err(**members)) return Response(std::move(*err));
    if (auto ok = read_ok(**members)) return Response(std::move(*ok));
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
