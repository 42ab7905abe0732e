// Reading our TOML record files (config.toml, hosts.toml, remotes.toml) field by field, with
// the same rules and messages everywhere: keys matched exactly and walked in file order,
// unknown keys skipped with their value, "missing field `x`", "duplicate field `x`",
// "invalid type: {found}, expected {what}", "invalid value: {found}, expected {what}",
// "invalid length {n}, expected {what}", each tied to the position of the offending value.
//
// A record is described once as a table of fields:
//
//   const TomlField<Rule> kRuleFields[] = {
//       {"pattern", [](Rule& r, const toml::node& v) { return toml_set(r.pattern, toml_read_string(v)); }},
//       {"reply",   [](Rule& r, const toml::node& v) { return toml_set(r.reply, toml_read_string(v)); }},
//       {"enter",   [](Rule& r, const toml::node& v) { return toml_set(r.enter, toml_read_bool(v)); }},
//   };
//   auto rule = toml_read_record<Rule>(node, kRuleFields, {.name = "struct ResponderRule",
//                                      .required = {"pattern", "reply"}, .positional = true});
//
// Included only by the few files that read TOML; keep it out of widely included headers.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelk {

struct TomlReadError {
  std::string message;
  toml::source_position where{};  // line 0 when the position is unknown
};

template <class T>
using TomlResult = std::expected<T, TomlReadError>;

// Parses a document; a syntax error keeps the parser's description and position.
TomlResult<toml::table> toml_parse_document(std::string_view text);

// The error as the TOML reader shows it, on one line:
//   TOML parse error at line L, column C of `<the line>`: <message>
// The line is quoted only within 96 bytes on each side of the fault ("…" where it goes on), cut on
// character boundaries, and the message within 512 bytes; both with their controls escaped
// (escape_controls), so no file makes the error long or breaks it into lines.
std::string toml_format_error(const TomlReadError& error, std::string_view text);

// The found part of a message: `string "22"`, "integer `65536`", "boolean `true`",
// "floating point `1.5`", "map" (tables and date-times), "sequence". A string is quoted up to 64
// bytes, then "…".
std::string toml_describe_found(const toml::node& value);

TomlReadError toml_invalid_type(const toml::node& value, std::string_view expected);
TomlReadError toml_invalid_value(const toml::node& value, std::string_view expected);
TomlReadError toml_missing_field(std::string_view name, const toml::node& where);
TomlReadError toml_duplicate_field(std::string_view name, const toml::node& where);

// The keys of a table in the order they stand in the file.
std::vector<std::pair<std::string_view, const toml::node*>> toml_keys_in_file_order(const toml::table& table);

// Scalar and list readers; the expected texts are "a string", "a boolean", "u16", "u64", "usize",
// "a sequence", "a map".
TomlResult<std::string> toml_read_string(const toml::node& value);
TomlResult<bool> toml_read_bool(const toml::node& value);
TomlResult<std::uint16_t> toml_read_u16(const toml::node& value);
TomlResult<std::uint64_t> toml_read_u64(const toml::node& value);
// A size (64 bits wide on every platform we build for), named "usize" in messages.
TomlResult<std::uint64_t> toml_read_usize(const toml::node& value);
TomlResult<std::int64_t> toml_read_i64(const toml::node& value);
TomlResult<std::vector<std::string>> toml_read_string_list(const toml::node& value);
// A table of strings, ordered by key.
TomlResult<std::map<std::string, std::string>> toml_read_string_map(const toml::node& value);

// Stores a read value into a field (plain or optional); passes an error on.
template <class Field, class T>
std::optional<TomlReadError> toml_set(Field& field, TomlResult<T>&& result) {
  if (!result) return std::move(result.error());
  field = std::move(*result);
  return std::nullopt;
}

template <class R>
struct TomlField {
  std::string_view key;
  std::function<std::optional<TomlReadError>(R&, const toml::node&)> read;
};

struct TomlRecordShape {
  std::string_view name;                       // "struct Host": what a wrong kind of value expected
  std::vector<std::string_view> required;      // checked in this order after the last key
  bool positional = false;                     // an array is read by position in field order
  std::string_view length_expectation = {};    // "struct Host with 25 elements"
};

namespace toml_detail {
// Shared by every record: the parts of toml_read_record that do not depend on R.
TomlReadError wrong_kind(const toml::node& value, const TomlRecordShape& shape);
TomlReadError missing_in_array(std::size_t position, const toml::node& value, const TomlRecordShape& shape);
}  // namespace toml_detail

// Reads one record from a table (or, when positional, an array) by its field table.
// `record` starts with the caller's defaults; fields that are present overwrite them.
template <class R>
TomlResult<R> toml_read_record(const toml::node& value, std::span<const TomlField<R>> fields,
                               const TomlRecordShape& shape, R record = R{}) {
  std::vector<bool> seen(fields.size(), false);
  auto index_of = [&](std::string_view key) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key == key) return i;
    }
    return std::nullopt;
  };
  if (const toml::table* table = value.as_table()) {
    for (const auto& [key, node] : toml_keys_in_file_order(*table)) {
      auto i = index_of(key);
      if (!i) continue;
      if (seen[*i]) return std::unexpected(toml_duplicate_field(key, *node));
      seen[*i] = true;
      if (auto err = fields[*i].read(record, *node)) return std::unexpected(std::move(*err));
    }
    for (std::string_view name : shape.required) {
      auto i = index_of(name);
      if (i && !seen[*i]) return std::unexpected(toml_missing_field(name, value));
    }
    return record;
  }
  if (const toml::array* array = value.as_array(); array && shape.positional) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < array->size()) {
        seen[i] = true;
        if (auto err = fields[i].read(record, *array->get(i))) return std::unexpected(std::move(*err));
        continue;
      }
      for (std::string_view name : shape.required) {
        if (name == fields[i].key) return std::unexpected(toml_detail::missing_in_array(i, value, shape));
      }
    }
    return record;
  }
  if (value.is_date() || value.is_time() || value.is_date_time()) {
    // A date-time reads as a map with one key nobody knows, so the first required field is missing.
    if (!shape.required.empty()) return std::unexpected(toml_missing_field(shape.required.front(), value));
    return record;
  }
  return std::unexpected(toml_detail::wrong_kind(value, shape));
}

}  // namespace pelk
