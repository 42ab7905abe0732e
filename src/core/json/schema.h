// Records described once, read and written everywhere. A record type gets one schema, a short table of
// its fields in declared order, and from it: the reader for every road (JSON text, buffered text, value
// trees), the compact text writer and the JSON value builder, all agreeing on keys, order and omissions.
//
// Declaring a record (in the .cpp that owns it; the header only declares `json_schema_of`):
//
//   struct Endpoint { std::optional<std::string> host; std::string path; };
//
//   const JsonRecordSchema<Endpoint>& json_schema_of(std::type_identity<Endpoint>) {
//     static const auto schema = json_record<Endpoint>("Endpoint", {
//         optional_field<&Endpoint::host>("host", kOmitNone),
//         required_field<&Endpoint::path>("path"),
//     });
//     return schema;
//   }
//
// and then `read_json_record<Endpoint>(source)`, `write_json_record(out, endpoint)`,
// `to_json_text(endpoint)`, `to_json_value(endpoint)`, `from_json_text<Endpoint>(text)`,
// `from_json_value<Endpoint>(value)`, `list_from_json_value<Endpoint>(value)`; a JsonSource is a
// JsonTextSource (a line, or with JsonTextSource::buffered text kept whole) or a JsonValueSource.
//
// Field kinds follow the member's type: std::string (text), bool, std::uint16_t / std::uint32_t /
// std::uint64_t (with kUsize for sizes and counts whose errors say "usize"), std::int64_t,
// double (with kNullIsNan a null reads as NaN, "not available", the way a non-finite figure is written),
// SystemTime (a UTC date-time string), std::optional<K>, std::vector<std::string>, EnvPairs,
// std::array<double, N> (exactly N numbers), std::vector<Record>, a nested Record, std::map /
// std::unordered_map from text to any of these (an object), and an enumeration with `json_enum_names`.
// Presence: required (missing: "missing field `x`"), optional (std::optional; absent or null is none),
// nullable (optional in an object, but an array must still hold its element), defaulted (absent keeps
// the value the struct's member initializer gives, null is refused). The writer writes every field
// always unless its rule omits it: OmitNone (an empty optional), OmitFalse, OmitEmpty (an empty list or
// text), OmitZero (a zero count); a field's `omitted` may also be replaced by a rule of its own.
// Records made with json_record also read from an array of their fields in declared order; struct
// variants (json_struct_variant) read from an object only.
//
// Enumerations are written and read by name, given in value order next to the enum:
//   std::span<const std::string_view> json_enum_names(std::type_identity<RunState>);
#pragma once

#include <array>
#include <bitset>
#include <cassert>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <unordered_map>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/json/describe.h"
#include "core/json/parse.h"
#include "core/json/read.h"
#include "core/json/text_source.h"
#include "core/json/value.h"
#include "core/json/value_source.h"
#include "core/json/writer.h"
#include "core/time.h"

namespace pelk {

enum class WriteRule : std::uint8_t { Always, OmitNone, OmitFalse, OmitEmpty, OmitZero };
enum class IntName : std::uint8_t { Natural, Usize };
enum class Presence : std::uint8_t { Required, Optional, Nullable, Defaulted };

struct FieldOptions {
  WriteRule write = WriteRule::Always;
  IntName ints = IntName::Natural;
  bool null_is_nan = false;  // a double field reads null as NaN
};

inline constexpr FieldOptions kOmitNone{.write = WriteRule::OmitNone};
inline constexpr FieldOptions kOmitFalse{.write = WriteRule::OmitFalse};
inline constexpr FieldOptions kOmitEmpty{.write = WriteRule::OmitEmpty};
inline constexpr FieldOptions kOmitZero{.write = WriteRule::OmitZero};
inline constexpr FieldOptions kUsize{.ints = IntName::Usize};
inline constexpr FieldOptions kNullIsNan{.null_is_nan = true};

template <class R>
struct JsonField {
  std::string_view key;
  Presence presence = Presence::Required;
  FieldOptions options;
  DecodeStatus (*read)(const JsonField&, JsonSource&, R&) = nullptr;
  bool (*omitted)(const JsonField&, const R&) = nullptr;
  void (*write)(const JsonField&, std::string&, const R&) = nullptr;
  JsonValue (*to_value)(const JsonField&, const R&) = nullptr;
};

template <class R>
struct JsonRecordSchema {
  std::string expected;        // "struct ExecParams", "struct variant Request::HostTest"
  std::string array_expected;  // "struct ExecParams with 12 elements"; empty: no array form
  std::vector<JsonField<R>> fields;
  // Read from a buffered value, a null anywhere in the record is named "unit value" in type errors,
  // as the value it was kept as, rather than "null".
  bool unit_when_buffered = false;

  std::size_t find(std::string_view key) const {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key == key) return i;
    }
    return fields.size();
  }
};

// A record with an object form and an array form, named "struct {name}".
template <class R>
JsonRecordSchema<R> json_record(std::string_view name, std::initializer_list<JsonField<R>> fields) {
  assert(fields.size() <= 64);
  return JsonRecordSchema<R>{fmt::format("struct {}", name), fmt::format("struct {} with {} elements", name, fields.size()),
                             std::vector<JsonField<R>>(fields)};
}

// The fields of one variant of a tagged enumeration: an object only, named "struct variant {enum}::{variant}".
template <class R>
JsonRecordSchema<R> json_struct_variant(std::string_view enum_name, std::string_view variant,
                                        std::initializer_list<JsonField<R>> fields) {
  assert(fields.size() <= 64);
  return JsonRecordSchema<R>{fmt::format("struct variant {}::{}", enum_name, variant), {}, std::vector<JsonField<R>>(fields)};
}

namespace json_detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
concept Record = requires { json_schema_of(std::type_identity<T>{}); };
template <class T>
concept Enum = std::is_enum_v<T> && requires { json_enum_names(std::type_identity<T>{}); };

inline std::string_view unsigned_word(std::uint64_t max, IntName names) {
  if (max == 0xFFFF) return "u16";
  if (max == 0xFFFFFFFF) return "u32";
  return names == IntName::Usize ? "usize" : "u64";
}

// How one member type is read, written and built as a value.
template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static DecodeStatus read(JsonSource& s, std::string& out, const FieldOptions&) {
    auto v = read_json_text(s);
    if (!v) return decode_fail(v.error());
    out = std::move(*v);
    return {};
  }
  static void write(std::string& out, const std::string& v, const FieldOptions&) { append_json_string(out, v); }
  static JsonValue value(const std::string& v, const FieldOptions&) { return JsonValue(v); }
};

template <>
struct Codec<bool> {
  static DecodeStatus read(JsonSource& s, bool& out, const FieldOptions&) {
    auto v = read_json_bool(s);
    if (!v) return decode_fail(v.error());
    out = *v;
    return {};
  }
  static void write(std::string& out, bool v, const FieldOptions&) { out += v ? "true" : "false"; }
  static JsonValue value(bool v, const FieldOptions&) { return JsonValue(v); }
};

template <class U>
  requires(std::same_as<U, std::uint16_t> || std::same_as<U, std::uint32_t> || std::same_as<U, std::uint64_t>)
struct Codec<U> {
  static DecodeStatus read(JsonSource& s, U& out, const FieldOptions& o) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<U>::max());
    auto v = read_json_unsigned(s, max, unsigned_word(max, o.ints));
    if (!v) return decode_fail(v.error());
    out = static_cast<U>(*v);
    return {};
  }
  static void write(std::string& out, U v, const FieldOptions&) { append_json_u64(out, v); }
  static JsonValue value(U v, const FieldOptions&) { return JsonValue(static_cast<std::uint64_t>(v)); }
};

template <>
struct Codec<std::int64_t> {
  static DecodeStatus read(JsonSource& s, std::int64_t& out, const FieldOptions&) {
    auto v = read_json_i64(s);
    if (!v) return decode_fail(v.error());
    out = *v;
    return {};
  }
  static void write(std::string& out, std::int64_t v, const FieldOptions&) { append_json_i64(out, v); }
  static JsonValue value(std::int64_t v, const FieldOptions&) {
    return v < 0 ? JsonValue(v) : JsonValue(static_cast<std::uint64_t>(v));
  }
};

template <>
struct Codec<double> {
  static DecodeStatus read(JsonSource& s, double& out, const FieldOptions& o) {
    if (o.null_is_nan) {
      auto is_null = take_json_null(s);
      if (!is_null) return decode_fail(is_null.error());
      if (*is_null) {
        out = std::numeric_limits<double>::quiet_NaN();
        return {};
      }
    }
    auto v = read_json_f64(s);
    if (!v) return decode_fail(v.error());
    out = *v;
    return {};
  }
  static void write(std::string& out, double v, const FieldOptions&) { append_json_float(out, v); }
  static JsonValue value(double v, const FieldOptions&) { return std::isfinite(v) ? JsonValue(v) : JsonValue(); }
};

template <>
struct Codec<SystemTime> {
  static DecodeStatus read(JsonSource& s, SystemTime& out, const FieldOptions&) {
    auto v = read_json_text(s);
    if (!v) return decode_fail(v.error());
    auto t = parse_rfc3339(*v);
    if (!t) {
      return decode_fail(s.error(fmt::format("invalid value: {}, expected an RFC 3339 date-time", describe_string(*v))));
    }
    out = *t;
    return {};
  }
  static void write(std::string& out, SystemTime v, const FieldOptions&) { append_json_datetime(out, v); }
  static JsonValue value(SystemTime v, const FieldOptions&) { return JsonValue(rfc3339_utc(v)); }
};

template <class T>
struct Codec<std::optional<T>> {
  static DecodeStatus read(JsonSource& s, std::optional<T>& out, const FieldOptions& o) {
    auto is_null = take_json_null(s);
    if (!is_null) return decode_fail(is_null.error());
    if (*is_null) {
      out.reset();
      return {};
    }
    return Codec<T>::read(s, out.emplace(), o);
  }
  static void write(std::string& out, const std::optional<T>& v, const FieldOptions& o) {
    if (v) Codec<T>::write(out, *v, o);
    else out += "null";
  }
  static JsonValue value(const std::optional<T>& v, const FieldOptions& o) {
    return v ? Codec<T>::value(*v, o) : JsonValue();
  }
};

template <>
struct Codec<std::vector<std::string>> {
  static DecodeStatus read(JsonSource& s, std::vector<std::string>& out, const FieldOptions&) {
    auto v = read_json_text_list(s);
    if (!v) return decode_fail(v.error());
    out = std::move(*v);
    return {};
  }
  static void write(std::string& out, const std::vector<std::string>& v, const FieldOptions&) {
    append_json_text_list(out, v);
  }
  static JsonValue value(const std::vector<std::string>& v, const FieldOptions&) {
    JsonValue a = JsonValue::array();
    a.get_ref<JsonValue::array_t&>().reserve(v.size());
    for (const auto& t : v) a.push_back(t);
    return a;
  }
};

template <>
struct Codec<EnvPairs> {
  static DecodeStatus read(JsonSource& s, EnvPairs& out, const FieldOptions&) {
    auto v = read_json_env_pairs(s);
    if (!v) return decode_fail(v.error());
    out = std::move(*v);
    return {};
  }
  static void write(std::string& out, const EnvPairs& v, const FieldOptions&) { append_json_env_pairs(out, v); }
  static JsonValue value(const EnvPairs& v, const FieldOptions&) {
    JsonValue a = JsonValue::array();
    for (const auto& [name, val] : v) a.push_back(JsonValue::array({name, val}));
    return a;
  }
};

// Exactly N values in a JSON array ("an array of length N").
template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static DecodeStatus read(JsonSource& s, std::array<T, N>& out, const FieldOptions& o) {
    const std::string expected = fmt::format("an array of length {}", N);
    auto kind = s.peek();
    if (!kind) return decode_fail(kind.error());
    if (*kind != JsonKind::Array) return decode_fail(json_invalid_type(s, expected));
    if (auto ok = s.enter_array(); !ok) return decode_fail(ok.error());
    for (std::size_t i = 0; i < N; ++i) {
      auto more = s.next_element();
      if (!more) return decode_fail(more.error());
      if (!*more) return decode_fail(s.error(fmt::format("invalid length {}, expected {}", i, expected)));
      if (auto ok = Codec<T>::read(s, out[i], o); !ok) return ok;
    }
    return s.end_array(N);
  }
  static void write(std::string& out, const std::array<T, N>& v, const FieldOptions& o) {
    out += '[';
    for (std::size_t i = 0; i < N; ++i) {
      if (i) out += ',';
      Codec<T>::write(out, v[i], o);
    }
    out += ']';
  }
  static JsonValue value(const std::array<T, N>& v, const FieldOptions& o) {
    JsonValue a = JsonValue::array();
    for (const auto& item : v) a.push_back(Codec<T>::value(item, o));
    return a;
  }
};

// An object of named values: a std::map writes its keys in ascending byte order, an unordered map in
// whatever order it holds them. Reading keeps the later value of a repeated key.
template <class Map>
struct MapCodec {
  using T = typename Map::mapped_type;
  static DecodeStatus read(JsonSource& s, Map& out, const FieldOptions& o) {
    auto kind = s.peek();
    if (!kind) return decode_fail(kind.error());
    if (*kind != JsonKind::Object) return decode_fail(json_invalid_type(s, "a map"));
    if (auto ok = s.enter_object(); !ok) return decode_fail(ok.error());
    for (;;) {
      auto key = s.next_key();
      if (!key) return decode_fail(key.error());
      if (!*key) return {};
      T value{};
      if (auto ok = Codec<T>::read(s, value, o); !ok) return ok;
      out.insert_or_assign(std::move(**key), std::move(value));
    }
  }
  static void write(std::string& out, const Map& m, const FieldOptions& o) {
    JsonObjectWriter w(out);
    for (const auto& [key, value] : m) {
      w.key(key);
      Codec<T>::write(out, value, o);
    }
    w.close();
  }
  static JsonValue value(const Map& m, const FieldOptions& o) {
    JsonValue v = JsonValue::object();
    for (const auto& [key, value] : m) v[key] = Codec<T>::value(value, o);
    return v;
  }
};

template <class T>
struct Codec<std::map<std::string, T>> : MapCodec<std::map<std::string, T>> {};
template <class T>
struct Codec<std::unordered_map<std::string, T>> : MapCodec<std::unordered_map<std::string, T>> {};

}  // namespace json_detail

// Reading, writing and building one record by its schema.
inline constexpr std::string_view kBufferedNullWord = "unit value";

template <class R>
Decoded<R> read_json_record(JsonSource& s, const JsonRecordSchema<R>& schema) {
  if (schema.unit_when_buffered && s.road() == JsonRoad::Buffered && s.null_word() != kBufferedNullWord) {
    const auto before = s.exchange_null_word(kBufferedNullWord);
    auto record = read_json_record(s, schema);
    s.exchange_null_word(before);
    return record;
  }
  auto kind = s.peek();
  if (!kind) return decode_fail(kind.error());
  R record{};
  const auto& fields = schema.fields;
  if (*kind == JsonKind::Object) {
    if (auto ok = s.enter_object(); !ok) return decode_fail(ok.error());
    std::bitset<64> seen;
    for (;;) {
      auto key = s.next_key();
      if (!key) return decode_fail(key.error());
      if (!*key) break;
      std::size_t i = schema.find(**key);
      if (i == fields.size()) {
        if (auto ok = s.skip(); !ok) return decode_fail(ok.error());
        continue;
      }
      if (seen[i]) return decode_fail(s.error(fmt::format("duplicate field `{}`", fields[i].key)));
      seen.set(i);
      if (auto ok = fields[i].read(fields[i], s, record); !ok) return decode_fail(ok.error());
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].presence == Presence::Required) {
        return decode_fail(s.error(fmt::format("missing field `{}`", fields[i].key)));
      }
    }
    return record;
  }
  if (*kind == JsonKind::Array && !schema.array_expected.empty()) {
    if (auto ok = s.enter_array(); !ok) return decode_fail(ok.error());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto more = s.next_element();
      if (!more) return decode_fail(more.error());
      if (!*more) {
        // The array ended: later fields keep their defaults unless one of them must be there.
        for (std::size_t j = i; j < fields.size(); ++j) {
          if (fields[j].presence == Presence::Required || fields[j].presence == Presence::Nullable) {
            return decode_fail(s.error(fmt::format("invalid length {}, expected {}", j, schema.array_expected)));
          }
        }
        return record;
      }
      if (auto ok = fields[i].read(fields[i], s, record); !ok) return decode_fail(ok.error());
    }
    if (auto ok = s.end_array(fields.size()); !ok) return decode_fail(ok.error());
    return record;
  }
  return decode_fail(json_invalid_type(s, schema.expected));
}

namespace json_detail {

template <class Writer, class R>
void write_fields(std::string& out, const JsonRecordSchema<R>& schema, const R& record) {
  Writer w(out);
  for (const auto& f : schema.fields) {
    if (f.omitted(f, record)) continue;
    w.key(f.key);
    f.write(f, out, record);
  }
  w.close();
}

}  // namespace json_detail

template <class R>
void write_json_record(std::string& out, const JsonRecordSchema<R>& schema, const R& record) {
  json_detail::write_fields<JsonObjectWriter>(out, schema, record);
}

// The pretty form (the update status file), for records whose values are all scalars.
template <class R>
void write_json_record_pretty(std::string& out, const JsonRecordSchema<R>& schema, const R& record) {
  json_detail::write_fields<PrettyJsonObjectWriter>(out, schema, record);
}

template <class R>
JsonValue to_json_value(const JsonRecordSchema<R>& schema, const R& record) {
  JsonValue v = JsonValue::object();
  for (const auto& f : schema.fields) {
    if (f.omitted(f, record)) continue;
    v[std::string(f.key)] = f.to_value(f, record);
  }
  return v;
}

// The same through the record's own schema (`json_schema_of`).
template <json_detail::Record R>
Decoded<R> read_json_record(JsonSource& s) {
  return read_json_record(s, json_schema_of(std::type_identity<R>{}));
}
template <json_detail::Record R>
void write_json_record(std::string& out, const R& record) {
  write_json_record(out, json_schema_of(std::type_identity<R>{}), record);
}
template <json_detail::Record R>
std::string to_json_text(const R& record) {
  std::string out;
  write_json_record(out, record);
  return out;
}
template <json_detail::Record R>
JsonValue to_json_value(const R& record) {
  return to_json_value(json_schema_of(std::type_identity<R>{}), record);
}
// One whole JSON text holding the record and nothing else.
template <json_detail::Record R>
Decoded<R> from_json_text(std::string_view text, int max_depth = JsonTextReader::kDefaultMaxDepth) {
  JsonTextSource s(text, max_depth);
  auto r = read_json_record<R>(s);
  if (!r) return r;
  if (auto ok = s.finish(); !ok) return decode_fail(ok.error());
  return r;
}
// A value tree (consumed).
template <json_detail::Record R>
Decoded<R> from_json_value(JsonValue value) {
  JsonValueSource s(value);
  return read_json_record<R>(s);
}

namespace json_detail {

template <Record R>
struct Codec<R> {
  static DecodeStatus read(JsonSource& s, R& out, const FieldOptions&) {
    auto v = read_json_record<R>(s);
    if (!v) return decode_fail(v.error());
    out = std::move(*v);
    return {};
  }
  static void write(std::string& out, const R& v, const FieldOptions&) { write_json_record(out, v); }
  static JsonValue value(const R& v, const FieldOptions&) { return to_json_value(v); }
};

template <Record R>
struct Codec<std::vector<R>> {
  static DecodeStatus read(JsonSource& s, std::vector<R>& out, const FieldOptions&) {
    auto list = read_json_array<R>(s, [](JsonSource& src) { return read_json_record<R>(src); });
    if (!list) return decode_fail(list.error());
    out = std::move(*list);
    return {};
  }
  static void write(std::string& out, const std::vector<R>& v, const FieldOptions&) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      write_json_record(out, v[i]);
    }
    out += ']';
  }
  static JsonValue value(const std::vector<R>& v, const FieldOptions&) {
    JsonValue a = JsonValue::array();
    a.get_ref<JsonValue::array_t&>().reserve(v.size());
    for (const auto& item : v) a.push_back(to_json_value(item));
    return a;
  }
};

template <Enum E>
struct Codec<E> {
  static DecodeStatus read(JsonSource& s, E& out, const FieldOptions&) {
    auto i = read_json_enum_index(s, json_enum_names(std::type_identity<E>{}));
    if (!i) return decode_fail(i.error());
    out = static_cast<E>(*i);
    return {};
  }
  static std::string_view name(E v) { return json_enum_names(std::type_identity<E>{})[static_cast<std::size_t>(v)]; }
  static void write(std::string& out, E v, const FieldOptions&) { append_json_string(out, name(v)); }
  static JsonValue value(E v, const FieldOptions&) { return JsonValue(std::string(name(v))); }
};

template <class M>
struct member_of;
template <class C, class T>
struct member_of<T C::*> {
  using record = C;
  using type = T;
};

template <auto Member>
using record_of = typename member_of<decltype(Member)>::record;
template <auto Member>
using type_of = typename member_of<decltype(Member)>::type;

template <class T>
bool is_omitted(const T& v, WriteRule rule) {
  switch (rule) {
    case WriteRule::Always: return false;
    case WriteRule::OmitNone:
      if constexpr (is_optional<T>::value) return !v.has_value();
      return false;
    case WriteRule::OmitFalse:
      if constexpr (std::same_as<T, bool>) return !v;
      return false;
    case WriteRule::OmitEmpty:
      if constexpr (requires { v.empty(); }) return v.empty();
      return false;
    case WriteRule::OmitZero:
      if constexpr (std::is_arithmetic_v<T>) return v == T{};
      return false;
  }
  return false;
}

template <auto Member>
JsonField<record_of<Member>> make_field(std::string_view key, Presence presence, FieldOptions options) {
  using R = record_of<Member>;
  using T = type_of<Member>;
  JsonField<R> f;
  f.key = key;
  f.presence = presence;
  f.options = options;
  f.read = [](const JsonField<R>& self, JsonSource& s, R& r) { return Codec<T>::read(s, r.*Member, self.options); };
  f.omitted = [](const JsonField<R>& self, const R& r) { return is_omitted(r.*Member, self.options.write); };
  f.write = [](const JsonField<R>& self, std::string& out, const R& r) { Codec<T>::write(out, r.*Member, self.options); };
  f.to_value = [](const JsonField<R>& self, const R& r) { return Codec<T>::value(r.*Member, self.options); };
  return f;
}

}  // namespace json_detail

// A field whose key must be present.
template <auto Member>
JsonField<json_detail::record_of<Member>> required_field(std::string_view key, FieldOptions options = {}) {
  return json_detail::make_field<Member>(key, Presence::Required, options);
}
// A std::optional field: absent or null is none.
template <auto Member>
  requires json_detail::is_optional<json_detail::type_of<Member>>::value
JsonField<json_detail::record_of<Member>> optional_field(std::string_view key, FieldOptions options = {}) {
  return json_detail::make_field<Member>(key, Presence::Optional, options);
}
// A std::optional field that an object may leave out but an array must hold (null there is none).
template <auto Member>
  requires json_detail::is_optional<json_detail::type_of<Member>>::value
JsonField<json_detail::record_of<Member>> nullable_field(std::string_view key, FieldOptions options = {}) {
  return json_detail::make_field<Member>(key, Presence::Nullable, options);
}
// A field that keeps its member initializer when absent; null is refused like any wrong kind.
template <auto Member>
JsonField<json_detail::record_of<Member>> defaulted_field(std::string_view key, FieldOptions options = {}) {
  return json_detail::make_field<Member>(key, Presence::Defaulted, options);
}

// A JSON array of records ("a sequence"), read element by element; nothing is reserved ahead from a
// length the input claims.
template <json_detail::Record R>
Decoded<std::vector<R>> read_json_list(JsonSource& s) {
  std::vector<R> out;
  if (auto ok = json_detail::Codec<std::vector<R>>::read(s, out, {}); !ok) return decode_fail(ok.error());
  return out;
}
template <json_detail::Record R>
Decoded<std::vector<R>> list_from_json_value(JsonValue value) {
  JsonValueSource s(value);
  return read_json_list<R>(s);
}
template <json_detail::Record R>
JsonValue list_to_json_value(const std::vector<R>& records) {
  return json_detail::Codec<std::vector<R>>::value(records, {});
}

// One enumeration value read from where the source stands.
template <json_detail::Enum E>
Decoded<E> read_json_enum(JsonSource& s) {
  E value{};
  if (auto ok = json_detail::Codec<E>::read(s, value, {}); !ok) return decode_fail(ok.error());
  return value;
}

// The name of an enumeration value as written.
template <json_detail::Enum E>
std::string_view json_enum_name(E value) {
  return json_detail::Codec<E>::name(value);
}

}  // namespace pelk
