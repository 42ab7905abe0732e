// The one JSON text writer of the program: compact text with no white space (the local channel, records,
// logs) and the two-space pretty form of the update status file, byte for byte the same everywhere.
// Strings copy every byte but '"', '\\' and control bytes; floats take their shortest round-trip digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/value_fwd.h"
#include "core/time.h"

namespace pelk {

using EnvPair = std::pair<std::string, std::string>;
using EnvPairs = std::vector<EnvPair>;

// Appends `text` as a JSON string: \" \\ \b \t \n \f \r, other control bytes as \u00xx (lower-case hex).
void append_json_string(std::string& out, std::string_view text);
void append_json_u64(std::string& out, std::uint64_t value);
void append_json_i64(std::string& out, std::int64_t value);
// null when not finite; 0.0 and -0.0; else the shortest digits laid out plain for decimal exponents
// -5..15 (1.0, 0.00001, 12.5) and as d.ddde±X outside (1e-6, 1.5e-7, 1e+16).
void append_json_float(std::string& out, double value);
// A JSON string holding the instant in UTC, RFC 3339, with 3, 6 or 9 fraction digits only when needed.
void append_json_datetime(std::string& out, SystemTime value);
// The float layout alone, for a finite value (what error messages quote after "floating point").
std::string json_float_text(double value);

// Writes any value with the rules above: keys in insertion order, nothing between tokens.
// Deeply nested values are walked without recursion.
std::string json_to_compact_text(const JsonValue& value);
void append_json_value(std::string& out, const JsonValue& value);

void append_json_text_list(std::string& out, const std::vector<std::string>& values);  // ["a","b"]
void append_json_env_pairs(std::string& out, const EnvPairs& pairs);                  // [["A","1"],...]

// The field writers both object writers share: each writes the key through the writer, then the value.
template <class Writer>
class JsonFieldWriters {
 public:
  void write_text(std::string_view key, std::string_view value) { append_json_string(begin(key), value); }
  // null when none
  void write_optional_text(std::string_view key, const std::optional<std::string>& value) {
    std::string& out = begin(key);
    if (value) append_json_string(out, *value);
    else out += "null";
  }
  void write_bool(std::string_view key, bool value) { begin(key) += value ? "true" : "false"; }
  void write_u64(std::string_view key, std::uint64_t value) { append_json_u64(begin(key), value); }
  void write_optional_u64(std::string_view key, const std::optional<std::uint64_t>& value) {
    std::string& out = begin(key);
    if (value) append_json_u64(out, *value);
    else out += "null";
  }
  void write_i64(std::string_view key, std::int64_t value) { append_json_i64(begin(key), value); }
  void write_optional_i64(std::string_view key, const std::optional<std::int64_t>& value) {
    std::string& out = begin(key);
    if (value) append_json_i64(out, *value);
    else out += "null";
  }
  // null when not finite
  void write_float(std::string_view key, double value) { append_json_float(begin(key), value); }
  void write_datetime(std::string_view key, SystemTime value) { append_json_datetime(begin(key), value); }
  void write_optional_datetime(std::string_view key, const std::optional<SystemTime>& value) {
    std::string& out = begin(key);
    if (value) append_json_datetime(out, *value);
    else out += "null";
  }
  void write_text_list(std::string_view key, const std::vector<std::string>& values) {
    append_json_text_list(begin(key), values);
  }
  void write_env_pairs(std::string_view key, const EnvPairs& pairs) { append_json_env_pairs(begin(key), pairs); }
  void write_value(std::string_view key, const JsonValue& value) { append_json_value(begin(key), value); }

 private:
  std::string& begin(std::string_view key) {
    auto& self = static_cast<Writer&>(*this);
    self.key(key);
    return self.out();
  }
};

// One compact object being written. Field writers add "key":value entries, with the separating comma
// once the first entry is in.
class JsonObjectWriter : public JsonFieldWriters<JsonObjectWriter> {
 public:
  // Opens the object with "{".
  explicit JsonObjectWriter(std::string& out);
  JsonObjectWriter(const JsonObjectWriter&) = delete;
  JsonObjectWriter& operator=(const JsonObjectWriter&) = delete;

  // An object that declares no entries: writes "{}" at once, and close() adds nothing.
  static JsonObjectWriter empty(std::string& out);

  // Writes the separator and the quoted key with its colon; the caller appends the value to out().
  void key(std::string_view key);
  std::string& out() { return out_; }

  // Appends "}" unless the object was opened empty; idempotent.
  void close();

 private:
  enum class State : std::uint8_t { Empty, First, Rest, Closed };
  JsonObjectWriter(std::string& out, State state) : out_(out), state_(state) {}
  std::string& out_;
  State state_;
};

// The pretty form: a line break before each entry, two spaces per open object, ": " after keys.
class PrettyJsonObjectWriter : public JsonFieldWriters<PrettyJsonObjectWriter> {
 public:
  explicit PrettyJsonObjectWriter(std::string& out);
  // Opens a nested object as the value of `key`; close it with close().
  void open_object(std::string_view key);
  void key(std::string_view key);
  std::string& out() { return out_; }

  // Closes the innermost open object.
  void close();

 private:
  std::string& out_;
  std::vector<bool> has_value_;  // one flag per open object, innermost last
};

}  // namespace pelk
