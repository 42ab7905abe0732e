/*
 * Turns errors and their codes into JSON and back. One schema drives both directions: writing goes
 * through field hooks that cut long texts, while reading goes through the shared record and enum
 * readers. The value and text entry points only wrap their input in a source before handing it on.
 */
#include "core/protocol/error_json.h"

#include <array>

#include "core/error_text.h"
#include "core/json/schema.h"

namespace pelk {

namespace {

// Built at compile time from kCodes, in the same order, so the names have no second list to keep
// in step.
constexpr auto kCodeNames = [] {
  std::array<std::string_view, kErrorCodeCount> names{};
  for (std::size_t i = 0; i < kErrorCodeCount; ++i) names[i] = error_detail::kCodes[i].name;
  return names;
}();

bool fits(const std::string& text) { return text.size() <= kErrorTextMaxBytes; }
bool fits(const std::optional<std::string>& text) { return !text || fits(*text); }
std::string clipped(const std::string& text) { return bounded_error_text(text); }
// Dereferences without a test: call it only after fits() has returned false, which an absent text
// never gets.
std::optional<std::string> clipped(const std::optional<std::string>& text) { return bounded_error_text(*text); }

// Every JSON form of an error (an answer line, a result that nests one, --json output, an MCP tool
// result) is written through these fields, so this is where its texts are held to
// kErrorTextMaxBytes: a text within the bound costs a length check and is written as it is.
template <auto Member>
JsonField<Error> bounded_text_field(JsonField<Error> field) {
  using Codec = json_detail::Codec<json_detail::type_of<Member>>;
  // Replaces only the two output hooks and keeps the rest of the field, its options included.
  // Reading is unchanged, so a long text read in stays whole in memory and is cut when written
  // again.
  field.write = [](const JsonField<Error>& self, std::string& out, const Error& e) {
    const auto& text = e.*Member;
    if (fits(text)) return Codec::write(out, text, self.options);
    Codec::write(out, clipped(text), self.options);
  };
  // The same bound as in `write`, so the value tree and the text form of one error agree.
  field.to_value = [](const JsonField<Error>& self, const Error& e) {
    const auto& text = e.*Member;
    if (fits(text)) return Codec::value(text, self.options);
    return Codec::value(clipped(text), self.options);
  };
  return field;
}

}  // namespace

std::span<const std::string_view> json_enum_names(std::type_identity<ErrorCode>) { return kCodeNames; }

const JsonRecordSchema<Error>& json_schema_of(std::type_identity<Error>) {
  // Built on the first call and kept for the life of the process, so callers may hold the
  // reference.
  static const auto schema = json_record<Error>("Error", {
      required_field<&Error::code>("code"),
      bounded_text_field<&Error::message>(required_field<&Error::message>("message")),
      bounded_text_field<&Error::hint>(optional_field<&Error::hint>("hint", kOmitNone)),
  });
  return schema;
}

void serialize_error(const Error& error, std::string& out) { write_json_record(out, error); }

JsonValue error_to_value(const Error& error) { return to_json_value(error); }

JsonValue error_code_to_json_string(ErrorCode code) { return JsonValue(std::string(error_code_name(code))); }

Decoded<ErrorCode> error_code_from_name_checked(std::string_view name) {
  if (auto code = error_code_from_name(name)) return *code;
  // The message lists kCodeNames, the same table the enum reader gets through json_enum_names.
  return decode_fail(DecodeError{json_unknown_variant(name, kCodeNames), std::nullopt});
}

Decoded<ErrorCode> deserialize_error_code_from_value(JsonValue value) {
  JsonValueSource source(value);
  return read_json_enum<ErrorCode>(source);
}

Decoded<ErrorCode> deserialize_error_code_from_content(std::string_view captured, std::optional<JsonPosition> at) {
  auto source = JsonTextSource::buffered(captured, at);
  return read_json_enum<ErrorCode>(source);
}

Decoded<std::optional<Error>> read_json_error(JsonSource& source) {
  // Null is tried before the record is read. Success therefore has two shapes: an empty optional
  // for null and a filled one for an object, so callers must test the Decoded first and the
  // optional second.
  auto is_null = take_json_null(source);
  if (!is_null) return decode_fail(is_null.error());
  if (*is_null) return std::optional<Error>();
  auto error = read_json_record<Error>(source);
  if (!error) return decode_fail(error.error());
  return std::optional<Error>(std::move(*error));
}

Decoded<std::optional<Error>> error_from_value(JsonValue value) {
  JsonValueSource source(value);
  return read_json_error(source);
}

}  // namespace pelk
