/*
 * Writes an outcome as one JSON object and reads such an object back into a DaemonAnswer. Reading
 * tries the error form, then the result form, and fails with a single fixed message when neither
 * fits. Text that is not JSON fails earlier, with the parser's own error.
 */
#include "core/channel/answer_line.h"

#include "core/json/parse.h"
#include "core/json/schema.h"
#include "core/json/value_source.h"
#include "core/json/writer.h"
#include "core/protocol/error_json.h"
#include "core/protocol/type_descriptions.h"

namespace pelk {

std::string answer_line(const Result<JsonValue>& outcome, const std::optional<std::string>& daemon) {
  std::string out;
  out.reserve(128);
  if (!outcome) {
    out += R"({"error":)";
    serialize_error(outcome.error(), out);
    out += '}';
    return out;
  }
  out += R"({"result":)";
  append_json_value(out, *outcome);
  if (daemon) {
    out += R"(,"daemon":)";
    append_json_string(out, *daemon);
  }
  out += '}';
  return out;
}

Decoded<DaemonAnswer> parse_answer_line(std::string_view line) {
  auto value = parse_json_value(line);
  if (!value) return decode_fail(value.error());
  if (value->is_object()) {
    if (auto member = value->find("error"); member != value->end() && member->is_object()) {
      // Read as buffered content, so the code may also come as its index.
      JsonValueSource source(*member, /*buffered=*/true);
      // An "error" object that does not decode as an Error is not fatal: control falls through to
      // the result form.
      if (auto error = read_json_record<Error>(source)) return DaemonAnswer{std::move(*error), {}, {}};
    }
    if (auto result = value->find("result"); result != value->end()) {
      DaemonAnswer answer;
      auto daemon = value->find("daemon");
      // A "daemon" that is missing or null leaves the field empty; a number or any other type
      // rejects the whole result form.
      if (daemon == value->end() || daemon->is_null() || daemon->is_string()) {
        if (daemon != value->end() && daemon->is_string()) answer.daemon = daemon->get<std::string>();
        answer.result = std::move(*result);
        return answer;
      }
    }
  }
  return decode_fail(DecodeError{std::string(kUntaggedResponseMismatch), std::nullopt});
}

}  // namespace pelk
