/*
 * Reads typed values from a JsonSource and words the errors for values that do not fit. A reader
 * peeks at the kind first and takes the value only when the kind suits it; otherwise
 * json_invalid_type takes the value to describe it. Failures of the source itself are passed on
 * unchanged. Variant names are matched against a list from the caller and come back as an index,
 * with a separate path for JSON text because it works on the underlying text reader.
 */
#include "core/json/read.h"

#include <limits>

#include <fmt/format.h>

#include "core/json/describe.h"
#include "core/json/text_source.h"

namespace pelk {

// Consumes the misfit value in order to name it. If that fails, for example on broken syntax
// inside the value, the source's own error takes the place of the type error.
DecodeError json_invalid_type(JsonSource& source, std::string_view expected) {
  auto found = source.take_unexpected();
  if (!found) return found.error();
  return source.error(fmt::format("invalid type: {}, expected {}", *found, expected));
}

// False leaves the value unread, so the caller can go on to read it as another type or describe
// it.
Decoded<bool> take_json_null(JsonSource& source) {
  auto kind = source.peek();
  if (!kind) return decode_fail(kind.error());
  if (*kind != JsonKind::Null) return false;
  if (auto ok = source.take_null(); !ok) return decode_fail(ok.error());
  return true;
}

Decoded<std::string> read_json_text(JsonSource& source) {
  auto kind = source.peek();
  if (!kind) return decode_fail(kind.error());
  if (*kind == JsonKind::String) return source.take_string();
  return decode_fail(json_invalid_type(source, "a string"));
}

Decoded<bool> read_json_bool(JsonSource& source) {
  auto kind = source.peek();
  if (!kind) return decode_fail(kind.error());
  if (*kind == JsonKind::Bool) return source.take_bool();
  return decode_fail(json_invalid_type(source, "a boolean"));
}

// `word` is the type name shown in errors. With max 255 and the word "u8", 300 gives "invalid
// value: integer `300`, expected u8", while 2.5 is an invalid type. A number in floating form is
// refused even when it is whole, such as 2.0.
Decoded<std::uint64_t> read_json_unsigned(JsonSource& source, std::uint64_t max, std::string_view word) {
  auto kind = source.peek();
  if (!kind) return decode_fail(kind.error());
  if (*kind != JsonKind::Number) return decode_fail(json_invalid_type(source, word));
  auto n = source.take_number();
  if (!n) return decode_fail(n.error());
  switch (n->form) {
    case JsonNumber::Form::U64:
      if (n->u <= max) return n->u;
      // An integer above max shares its message with a negative one; both have the right type but
      // a value out of range.
      [[fallthrough]];
    case JsonNumber::Form::I64:
      return decode_fail(source.error(fmt::format("invalid value: {}, expected {}", describe_number(*n), word)));
    case JsonNumber::Form::F64: break;
  }
  return decode_fail(source.error(fmt::format("invalid type: {}, expected {}", describe_number(*n), word)));
}

Decoded<std::int64_t> read_json_i64(JsonSource& source) {
  auto kind = source.peek();
  if (!kind) return decode_fail(kind.error());
  if (*kind != JsonKind::Number) return decode_fail(json_invalid_type(source, "i64"));
  auto n = source.take_number();
  if (!n) return decode_fail(n.error());
  switch (n->form) {
    case JsonNumber::Form::I64: return n->i;
    // Non-negative integers are classified as U64, so an ordinary 5 arrives here and is accepted
    // up to 9223372036854775807.
    case JsonNumber::Form::U64:
      if (n->u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(n->u);
      return decode_fail(source.error(fmt::format("invalid value: {}, expected i64", describe_number(*n))));
    case JsonNumber::Form::F64: break;
  }
  return decode_fail(source.error(fmt::format("invalid type: {}, expected i64", describe_number(*n))));
}

// Integers are accepted too, but beyond 2^53 they may be rounded: 9007199254740993 becomes
// 9007199254740992.
Decoded<double> read_json_f64(JsonSource& source) {
  auto kind = source.peek();
  if (!kind) return decode_fail(kind.error());
  if (*kind != JsonKind::Number) return decode_fail(json_invalid_type(source, "f64"));
  auto n = source.take_number();
  if (!n) return decode_fail(n.error());
  switch (n->form) {
    case JsonNumber::Form::U64: return static_cast<double>(n->u);
    case JsonNumber::Form::I64: return static_cast<double>(n->i);
    case JsonNumber::Form::F64: break;
  }
  return n->f;
}

Decoded<std::vector<std::string>> read_json_text_list(JsonSource& source) {
  return read_json_array<std::string>(source, [](JsonSource& s) { return read_json_text(s); });
}

namespace {

// Reads a pair written as an array of two strings, the first going to `first` and the second to
// `second`.
Decoded<EnvPair> read_env_pair(JsonSource& source) {
  constexpr std::string_view kTuple = "a tuple of size 2";
  auto kind = source.peek();
  if (!kind) return decode_fail(kind.error());
  if (*kind != JsonKind::Array) return decode_fail(json_invalid_type(source, kTuple));
  if (auto ok = source.enter_array(); !ok) return decode_fail(ok.error());
  EnvPair pair;
  for (std::size_t i = 0; i < 2; ++i) {
    auto more = source.next_element();
    if (!more) return decode_fail(more.error());
    // Here i equals the number of elements already read, so ["A"] gives "invalid length 1,
    // expected a tuple of size 2".
    if (!*more) return decode_fail(source.error(fmt::format("invalid length {}, expected {}", i, kTuple)));
    auto text = read_json_text(source);
    if (!text) return decode_fail(text.error());
    (i == 0 ? pair.first : pair.second) = std::move(*text);
  }
  if (auto ok = source.end_array(2); !ok) return decode_fail(ok.error());
  return pair;
}

}  // namespace

Decoded<EnvPairs> read_json_env_pairs(JsonSource& source) { return read_json_array<EnvPair>(source, read_env_pair); }

// The wording depends on the count: `a`, then `a` or `b`, then "one of" with a comma-separated
// list from three names up.
std::string json_expected_names(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

// Only the received name is capped; the expected names come from the caller and are shown whole.
std::string json_unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  return fmt::format("unknown variant `{}`, expected {}", capped_echo(name), json_expected_names(names));
}

namespace {

// Finds the name by exact comparison and returns its position in `names`; the first match wins.
Decoded<std::size_t> lookup(JsonSource& source, std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return decode_fail(source.error(json_unknown_variant(name, names)));
}

// The payload of a one-key object naming a variant without data: null only.
DecodeStatus read_unit_payload(JsonSource& source) {
  // Two tests follow: one for a failed read, and one for a value that is not null, which is still
  // unread and can be described.
  auto is_null = take_json_null(source);
  if (!is_null) return decode_fail(is_null.error());
  if (!*is_null) return decode_fail(json_invalid_type(source, "unit"));
  return {};
}

// JSON text read straight: a string, or {"name": null}; anything else is not a value here.
Decoded<std::size_t> read_enum_text(JsonTextSource& source, JsonKind kind, std::span<const std::string_view> names) {
  if (kind == JsonKind::String) {
    auto name = source.take_string();
    if (!name) return decode_fail(name.error());
    return lookup(source, *name, names);
  }
  if (kind != JsonKind::Object) {
    // A number, boolean, null or array gets the plain syntax message, not a description of the
    // value as on the other path.
    return decode_fail(source.reader().peek_error(json_syntax::kExpectedValue));
  }
  if (auto ok = source.enter_object(); !ok) return decode_fail(ok.error());
  // The name is read as a value, so `{}` has no value where the name belongs.
  auto key_kind = source.peek();
  if (!key_kind) return decode_fail(key_kind.error());
  if (*key_kind != JsonKind::String) return decode_fail(json_invalid_type(source, "variant identifier"));
  auto name = source.take_string();
  if (!name) return decode_fail(name.error());
  // Looked up before the payload is read, so an unknown name is reported even if its payload is
  // wrong as well.
  auto index = lookup(source, *name, names);
  if (!index) return index;
  // The name was read as a value and not through next_key, so the colon after it is still in the
  // text and must be consumed here before the payload. No character at all means the text ended
  // inside the object.
  auto colon = source.reader().skip_ws();
  if (!colon) return decode_fail(source.reader().peek_error(json_syntax::kEofObject));
  if (*colon != ':') return decode_fail(source.reader().peek_error(json_syntax::kExpectedColon));
  source.reader().eat();
  if (auto ok = read_unit_payload(source); !ok) return decode_fail(ok.error());
  if (auto ok = source.close_single_entry_object(); !ok) return decode_fail(ok.error());
  return index;
}

}  // namespace

// Accepts "name" or {"name": null} and returns the position in `names`, so a caller that casts the
// index to an enum must list the names in enumerator order.
Decoded<std::size_t> read_json_enum_index(JsonSource& source, std::span<const std::string_view> names) {
  auto kind = source.peek();
  if (!kind) return decode_fail(kind.error());
  // The cast is unchecked and relies on road(): only a JsonTextSource may report Text.
  if (source.road() == JsonRoad::Text) return read_enum_text(static_cast<JsonTextSource&>(source), *kind, names);
  switch (*kind) {
    case JsonKind::String: {
      auto name = source.take_string();
      if (!name) return decode_fail(name.error());
      return lookup(source, *name, names);
    }
    case JsonKind::Object: {
      auto size = source.object_size();
      if (!size) return decode_fail(size.error());
      // Checked before entering, so an empty object and one with two keys fail alike, before any
      // name is looked up.
      if (*size != 1) return decode_fail(source.error("invalid value: map, expected map with a single key"));
      if (auto ok = source.enter_object(); !ok) return decode_fail(ok.error());
      auto key = source.next_key();
      if (!key) return decode_fail(key.error());
      // The size is 1, so next_key has yielded a key and the inner optional needs no test.
      auto index = lookup(source, **key, names);
      if (!index) return index;
      if (auto ok = read_unit_payload(source); !ok) return decode_fail(ok.error());
      // No entry is left; this call lets the source step past the object's end, as read_json_value
      // does when it closes one.
      if (auto end = source.next_key(); !end) return decode_fail(end.error());
      return index;
    }
    default: break;
  }
  return decode_fail(json_invalid_type(source, "string or map"));
}

}  // namespace pelk
