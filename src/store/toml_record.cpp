/*
 * Reads values out of a parsed TOML document and words the errors when they do not fit. Parsing
 * turns the library's exception into a returned error, and the readers return either the value or
 * an error carrying the node's position. Formatting is a separate last step: it needs the same
 * text that was parsed, because an error holds only a line and column, from which the quoted
 * excerpt is cut. The list and map readers build on the string reader and stop at the first
 * element that fails.
 */
#include "store/toml_record.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/error_text.h"
#include "core/json/describe.h"
#include "core/text/terminal_text.h"
#include "core/text/utf8.h"

namespace pelk {
namespace {

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // fmt prints the shortest form that reads back as the same number, so 1.0 comes out as "1" and
  // gets ".0" added, while "1e+30" already shows its kind and is left alone.
  std::string s = fmt::format("{}", d);
  // Always show it as a floating-point number.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// How much of an error's line is quoted on each side of the fault, how long the reader's own
// message may be, and how much of a string value a message quotes.
constexpr std::size_t kExcerptSide = 96;
constexpr std::size_t kMessageMaxBytes = 512;
constexpr std::size_t kFoundTextMaxBytes = 64;

// Where the character at `column` (1-based, counted in characters as the parser counts them)
// starts in `line`; its end when the line is shorter.
std::size_t byte_of_column(std::string_view line, std::size_t column) {
  std::size_t pos = 0;
  // Columns count characters and excerpts are cut by bytes, hence the walk. In "éa=", column 3 is
  // '=': the first step passes the two bytes of 'é', the second passes 'a', and the result is byte
  // 3.
  for (std::size_t c = 1; c < column && pos < line.size(); ++c) utf8::next(line, pos);
  return pos;
}

std::string_view line_of(std::string_view text, std::uint32_t line) {
  std::size_t start = 0;
  for (std::uint32_t l = 1; l < line; ++l) {
    auto nl = text.find('\n', start);
    // A line number beyond the text gives an empty line, so the error is still reported, with an
    // empty excerpt.
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  auto end = text.find('\n', start);
  auto s = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  // With CRLF line ends the '\r' would otherwise be quoted as part of the line.
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

}  // namespace

TomlResult<toml::table> toml_parse_document(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    // The description is copied into a string because the view it comes from belongs to the
    // exception, which is gone once the handler returns.
    return std::unexpected(TomlReadError{std::string(e.description()), e.source().begin});
  }
}

std::string toml_format_error(const TomlReadError& error, std::string_view text) {
  // Clipping comes before escaping, so the limit applies to the raw message and the escaped text
  // may be longer.
  const std::string cause = escape_controls(clip_text(error.message, kMessageMaxBytes));
  if (error.where.line == 0) return cause;
  auto line = line_of(text, error.where.line);
  std::size_t col = error.where.column == 0 ? 1 : error.where.column;
  // The line is quoted only around the fault: a file of one endless line must not make an
  // endless error.
  const std::size_t at = byte_of_column(line, col);
  // In a line of 1000 ASCII bytes with the fault at byte 300, bytes 204 to 396 are quoted with an
  // ellipsis on both sides. Other cuts move to a character boundary so that no UTF-8 sequence is
  // split.
  const std::size_t from = at > kExcerptSide ? utf8::floor_boundary(line, at - kExcerptSide) : 0;
  const std::size_t to = line.size() - at > kExcerptSide ? utf8::floor_boundary(line, at + kExcerptSide) : line.size();
  std::string shown = from > 0 ? "…" : "";
  shown += escape_controls(line.substr(from, to - from));
  if (to < line.size()) shown += "…";
  // One line: an error's message travels in JSON and logs, and the terminal shows a line feed as
  // the two characters \n.
  return fmt::format("TOML parse error at line {}, column {} of `{}`: {}", error.where.line, col, shown, cause);
}

std::string toml_describe_found(const toml::node& value) {
  switch (value.type()) {
    case toml::node_type::string: {
      // The dereferences in this switch rely on the case label: the node's type is already known,
      // so the matching value is present.
      std::string_view text = *value.value<std::string_view>();
      if (text.size() <= kFoundTextMaxBytes) return "string " + quote_debug(text);
      return "string " + quote_debug(text.substr(0, utf8::floor_boundary(text, kFoundTextMaxBytes))) + "…";
    }
    case toml::node_type::integer: return fmt::format("integer `{}`", *value.value<std::int64_t>());
    case toml::node_type::floating_point: return fmt::format("floating point `{}`", float_text(*value.value<double>()));
    case toml::node_type::boolean: return fmt::format("boolean `{}`", *value.value<bool>());
    case toml::node_type::array: return "sequence";
    default: return "map";  // tables, and date-times, which read as maps
  }
}

TomlReadError toml_invalid_type(const toml::node& value, std::string_view expected) {
  // "Invalid type" is for a node of the wrong kind; "invalid value" below is for the right kind
  // holding something out of range, such as -1 for a u16.
  return {fmt::format("invalid type: {}, expected {}", toml_describe_found(value), expected), value.source().begin};
}

TomlReadError toml_invalid_value(const toml::node& value, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", toml_describe_found(value), expected), value.source().begin};
}

TomlReadError toml_missing_field(std::string_view name, const toml::node& where) {
  // An absent field has no position of its own, so the error points at the node passed as `where`.
  return {fmt::format("missing field `{}`", name), where.source().begin};
}

TomlReadError toml_duplicate_field(std::string_view name, const toml::node& where) {
  return {fmt::format("duplicate field `{}`", name), where.source().begin};
}

// The returned views and pointers refer into `table`, which must outlive them and stay unchanged
// while they are used.
std::vector<std::pair<std::string_view, const toml::node*>> toml_keys_in_file_order(const toml::table& table) {
  // toml++ keeps a table sorted by key; the file order comes back from each key's position
  // (the line that names it, or the header of a sub-table).
  struct Entry {
    std::pair<std::uint32_t, std::uint32_t> at;
    std::pair<std::string_view, const toml::node*> kv;
  };
  std::vector<Entry> entries;
  entries.reserve(table.size());
  for (const auto& [key, node] : table) {
    auto p = key.source().begin;
    // A key without a position of its own is placed by its value's.
    if (p.line == 0) p = node.source().begin;
    entries.push_back({{p.line, p.column}, {key.str(), &node}});
  }
  // Pairs compare by line, then column. Entries at equal positions, such as those with none at
  // all, keep the table's key order because the sort is stable.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.at < b.at; });
  std::vector<std::pair<std::string_view, const toml::node*>> keys;
  keys.reserve(entries.size());
  for (const auto& e : entries) keys.push_back(e.kv);
  return keys;
}

TomlResult<std::string> toml_read_string(const toml::node& value) {
  // value_exact does not convert: an integer is refused here, not turned into text. The other
  // scalar readers are equally strict, so 1.0 is no integer.
  if (auto s = value.value_exact<std::string>()) return std::move(*s);
  return std::unexpected(toml_invalid_type(value, "a string"));
}

TomlResult<bool> toml_read_bool(const toml::node& value) {
  if (auto b = value.value_exact<bool>()) return *b;
  return std::unexpected(toml_invalid_type(value, "a boolean"));
}

template <class U>
static TomlResult<U> read_unsigned(const toml::node& value, std::string_view name) {
  auto i = value.value_exact<std::int64_t>();
  if (!i) return std::unexpected(toml_invalid_type(value, name));
  // The sign is tested before the cast, since -1 would become the largest 64-bit value and pass as
  // a u64. For a u16, 70000 exceeds 65535 and is refused; for 64 bits the upper test never fails,
  // as TOML integers are signed.
  if (*i < 0 || static_cast<std::uint64_t>(*i) > std::numeric_limits<U>::max()) {
    return std::unexpected(toml_invalid_value(value, name));
  }
  return static_cast<U>(*i);
}

TomlResult<std::uint16_t> toml_read_u16(const toml::node& value) { return read_unsigned<std::uint16_t>(value, "u16"); }
TomlResult<std::uint64_t> toml_read_u64(const toml::node& value) { return read_unsigned<std::uint64_t>(value, "u64"); }
TomlResult<std::uint64_t> toml_read_usize(const toml::node& value) { return read_unsigned<std::uint64_t>(value, "usize"); }

TomlResult<std::int64_t> toml_read_i64(const toml::node& value) {
  if (auto i = value.value_exact<std::int64_t>()) return *i;
  return std::unexpected(toml_invalid_type(value, "i64"));
}

TomlResult<std::vector<std::string>> toml_read_string_list(const toml::node& value) {
  const toml::array* array = value.as_array();
  if (!array) return std::unexpected(toml_invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(array->size());
  for (const auto& element : *array) {
    auto s = toml_read_string(element);
    // The error carries the position of the element, not of the list, and the strings read so far
    // are dropped.
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

TomlResult<std::map<std::string, std::string>> toml_read_string_map(const toml::node& value) {
  const toml::table* table = value.as_table();
  if (!table) return std::unexpected(toml_invalid_type(value, "a map"));
  std::map<std::string, std::string> out;
  // Walking in file order makes the reported error the first one a reader of the file meets; the
  // resulting map is sorted by key regardless.
  for (const auto& [key, node] : toml_keys_in_file_order(*table)) {
    auto s = toml_read_string(*node);
    if (!s) return std::unexpected(std::move(s.error()));
    out[std::string(key)] = std::move(*s);
  }
  return out;
}

namespace toml_detail {

TomlReadError wrong_kind(const toml::node& value, const TomlRecordShape& shape) {
  return toml_invalid_type(value, shape.name);
}

TomlReadError missing_in_array(std::size_t position, const toml::node& value, const TomlRecordShape& shape) {
  // A shape without its own wording for lengths falls back to its name.
  return {fmt::format("invalid length {}, expected {}", position,
                      shape.length_expectation.empty() ? shape.name : shape.length_expectation),
          value.source().begin};
}

}  // namespace toml_detail
}  // namespace pelk
