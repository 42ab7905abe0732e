// The kinds of a JSON value as readers see them, and a number as the text classified it.
#pragma once

#include <cstdint>

namespace pelk {

enum class JsonKind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// A non-negative integer is U64, a negative one I64, anything with a fraction, an exponent or too
// large for 64 bits F64.
struct JsonNumber {
  enum class Form : std::uint8_t { U64, I64, F64 };
  Form form = Form::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  static JsonNumber from_u64(std::uint64_t v) { return {Form::U64, v, 0, 0}; }
  static JsonNumber from_i64(std::int64_t v) { return v >= 0 ? from_u64(static_cast<std::uint64_t>(v)) : JsonNumber{Form::I64, 0, v, 0}; }
  static JsonNumber from_f64(double v) { return {Form::F64, 0, 0, v}; }
};

}  // namespace pelk
