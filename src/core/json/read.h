// The shared readers of single values and lists, the same on every road (JSON text, buffered text,
// value trees), with the fixed error texts: "invalid type: {}, expected {}", "invalid value: ...",
// "invalid length ...", "unknown variant `{}`, expected {}".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/source.h"

namespace pelk {

using EnvPair = std::pair<std::string, std::string>;
using EnvPairs = std::vector<EnvPair>;

// Names what stands at the source (taking a scalar) and fails with "invalid type: {found}, expected {}".
DecodeError json_invalid_type(JsonSource& source, std::string_view expected);

// Null is taken and gives true; anything else is left in place.
Decoded<bool> take_json_null(JsonSource& source);

Decoded<std::string> read_json_text(JsonSource& source);  // "a string"
Decoded<bool> read_json_bool(JsonSource& source);         // "a boolean"
// An integer from 0 to `max`: a negative or larger one is an invalid value, a float or anything else an
// invalid type, both expecting `word` ("u16", "u32", "u64", "usize").
Decoded<std::uint64_t> read_json_unsigned(JsonSource& source, std::uint64_t max, std::string_view word);
Decoded<std::int64_t> read_json_i64(JsonSource& source);  // "i64"
Decoded<double> read_json_f64(JsonSource& source);        // any number; "f64"
Decoded<std::vector<std::string>> read_json_text_list(JsonSource& source);  // "a sequence" of "a string"
// [[name, value], ...]: "a sequence" of "a tuple of size 2".
Decoded<EnvPairs> read_json_env_pairs(JsonSource& source);

// A JSON array ("a sequence") whose elements `read_item(source)` reads in order; the first failing
// element fails the list. Nothing is reserved ahead from a length the input claims.
template <class T, class ReadItem>
Decoded<std::vector<T>> read_json_array(JsonSource& source, ReadItem&& read_item) {
  auto kind = source.peek();
  if (!kind) return decode_fail(kind.error());
  if (*kind != JsonKind::Array) return decode_fail(json_invalid_type(source, "a sequence"));
  if (auto ok = source.enter_array(); !ok) return decode_fail(ok.error());
  std::vector<T> out;
  for (;;) {
    auto more = source.next_element();
    if (!more) return decode_fail(more.error());
    if (!*more) return out;
    Decoded<T> item = read_item(source);
    if (!item) return decode_fail(item.error());
    out.push_back(std::move(*item));
  }
}

// A name out of `names` given as a string, or as an object whose single key is the name and whose value
// is null. Returns the index.
Decoded<std::size_t> read_json_enum_index(JsonSource& source, std::span<const std::string_view> names);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string json_expected_names(std::span<const std::string_view> names);
// "unknown variant `{}`, expected {}" with the received name capped.
std::string json_unknown_variant(std::string_view name, std::span<const std::string_view> names);

}  // namespace pelk
