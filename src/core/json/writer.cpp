/*
 * Builds JSON text by appending to a string the caller owns, so values, lists and whole objects
 * can be written one after another into one buffer. Strings, object keys included, go through one
 * escaping routine, and floats through one digit-and-exponent layout. Parsed trees are walked with
 * an explicit stack. The two object writers hold a reference to the output string, which must
 * outlive them, and remember whether a comma is due; each key must be followed by exactly one
 * value before the next key or close.
 */
#include "core/json/writer.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "core/json/value.h"
#include "core/text/utf8.h"

namespace pelk {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Takes an unsigned byte so that UTF-8 bytes from 0x80 up do not turn negative and pass for
// control bytes.
bool needs_escape(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case 0x08: out += "\\b"; return;
    case 0x09: out += "\\t"; return;
    case 0x0A: out += "\\n"; return;
    case 0x0C: out += "\\f"; return;
    case 0x0D: out += "\\r"; return;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
  }
}

// The shortest round-trip digits of a finite, non-zero magnitude and the decimal exponent of the
// first digit (value = d.ddd x 10^exponent).
void shortest_digits(double magnitude, std::string& digits, int& exponent) {
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same double: 12.5
  // becomes "1.25e+01", hence digits "125" and exponent 1.
  auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e = text.find('e');
  digits.clear();
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // to_chars writes no terminating zero, so the exponent is copied into a string before atoi reads
  // it; atoi accepts the sign and leading zeros of "+01".
  exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  // Text from outside (remote output, file names) may hold bytes that are not UTF-8; the JSON we
  // write must read back, so such bytes become U+FFFD. Valid text is copied as it is.
  std::string repaired;
  if (!utf8::is_valid(text)) {
    repaired = utf8::to_valid_lossy(text);
    // The view now points into repaired, which is declared outside the block to stay alive until
    // the end.
    text = repaired;
  }
  out += '"';
  // Start of the bytes not yet copied; they are appended in one piece when an escape interrupts
  // them, and the rest after the loop.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) continue;
    out.append(text.data() + run, i - run);
    append_escape(out, c);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

void append_json_u64(std::string& out, std::uint64_t value) {
  // Twenty characters hold the largest value, 18446744073709551615, exactly.
  char buf[20];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void append_json_i64(std::string& out, std::int64_t value) {
  char buf[20];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

std::string json_float_text(double value) {
  std::string out;
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Zero has no leading digit to scale, so it is settled before shortest_digits; -0.0 == 0 holds,
  // so only signbit tells the two apart.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  if (value < 0) out += '-';
  std::string digits;
  int exp = 0;
  shortest_digits(std::fabs(value), digits, exp);
  auto n = static_cast<int>(digits.size());
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      out += "0.";
      // For 0.00123 the digits are "123" and exp is -3, so two zeros go between the point and the
      // digits.
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    } else if (n <= exp + 1) {
      out += digits;
      // For 1200 the digits are "12" and exp is 3: two zeros restore the magnitude, and ".0" keeps
      // the number recognisable as a float.
      out.append(static_cast<std::size_t>(exp + 1 - n), '0');
      out += ".0";
    } else {
      // For 12.5, exp 1 puts two of the digits "125" before the point.
      out.append(digits, 0, static_cast<std::size_t>(exp + 1));
      out += '.';
      out.append(digits, static_cast<std::size_t>(exp + 1));
    }
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    out += std::to_string(exp < 0 ? -exp : exp);
  }
  return out;
}

void append_json_float(std::string& out, double value) {
  // JSON has no token for NaN or infinity, so the words json_float_text gives for them must not
  // get into the output.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  out += json_float_text(value);
}

void append_json_datetime(std::string& out, SystemTime value) { append_json_string(out, rfc3339_utc(value)); }

namespace {

void append_scalar(std::string& out, const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::null:
    case JsonValue::value_t::discarded: out += "null"; break;
    case JsonValue::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case JsonValue::value_t::number_unsigned: append_json_u64(out, v.get<std::uint64_t>()); break;
    case JsonValue::value_t::number_integer: append_json_i64(out, v.get<std::int64_t>()); break;
    case JsonValue::value_t::number_float: append_json_float(out, v.get<double>()); break;
    case JsonValue::value_t::string: append_json_string(out, v.get_ref<const std::string&>()); break;
    case JsonValue::value_t::binary: out += "null"; break;
    // Objects and arrays write nothing here; append_json_value opens and closes them itself.
    default: break;
  }
}

}  // namespace

// Each turn writes the pending value, if there is one, then closes the innermost container or
// picks its next child. Frames hold pointers and iterators into the tree, so it must not change
// during the walk.
void append_json_value(std::string& out, const JsonValue& value) {
  struct Frame {
    const JsonValue* container;
    JsonValue::const_iterator it;
    bool first;
  };
  std::vector<Frame> stack;
  const JsonValue* next = &value;
  for (;;) {
    if (next) {
      const JsonValue& v = *next;
      next = nullptr;
      if (v.is_object() || v.is_array()) {
        out += v.is_object() ? '{' : '[';
        stack.push_back(Frame{&v, v.cbegin(), true});
      } else {
        append_scalar(out, v);
      }
    }
    if (stack.empty()) return;
    Frame& top = stack.back();
    if (top.it == top.container->cend()) {
      out += top.container->is_object() ? '}' : ']';
      stack.pop_back();
      if (stack.empty()) return;
      // The closed container was a child of the frame below, which now goes on with its next entry
      // or closes too.
      continue;
    }
    if (!top.first) out += ',';
    top.first = false;
    if (top.container->is_object()) {
      append_json_string(out, top.it.key());
      out += ':';
    }
    next = &*top.it;
    ++top.it;
  }
}

void append_json_text_list(std::string& out, const std::vector<std::string>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, values[i]);
  }
  out += ']';
}

void append_json_env_pairs(std::string& out, const EnvPairs& pairs) {
  out += '[';
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += ',';
    out += '[';
    append_json_string(out, pairs[i].first);
    out += ',';
    append_json_string(out, pairs[i].second);
    out += ']';
  }
  out += ']';
}

std::string json_to_compact_text(const JsonValue& value) {
  std::string out;
  append_json_value(out, value);
  return out;
}

JsonObjectWriter::JsonObjectWriter(std::string& out) : out_(out), state_(State::First) { out_ += '{'; }

JsonObjectWriter JsonObjectWriter::empty(std::string& out) {
  out += "{}";
  // Uses the private constructor, since the public one would write a second "{".
  return JsonObjectWriter(out, State::Empty);
}

void JsonObjectWriter::key(std::string_view key) {
  // Keys belong only to an object still open, not to one made by empty() or already closed.
  assert(state_ == State::First || state_ == State::Rest);
  if (state_ == State::Rest) out_ += ',';
  state_ = State::Rest;
  append_json_string(out_, key);
  out_ += ':';
}

void JsonObjectWriter::close() {
  if (state_ == State::First || state_ == State::Rest) out_ += '}';
  state_ = State::Closed;
}

PrettyJsonObjectWriter::PrettyJsonObjectWriter(std::string& out) : out_(out) {
  out_ += '{';
  has_value_.push_back(false);
}

void PrettyJsonObjectWriter::key(std::string_view key) {
  out_ += has_value_.back() ? ",\n" : "\n";
  // Set on the innermost object only, so each nesting level keeps its own commas.
  has_value_.back() = true;
  out_.append(2 * has_value_.size(), ' ');
  append_json_string(out_, key);
  out_ += ": ";
}

void PrettyJsonObjectWriter::open_object(std::string_view k) {
  // The key must be written before the new flag is pushed, as its comma and indent belong to the
  // enclosing object.
  key(k);
  out_ += '{';
  has_value_.push_back(false);
}

void PrettyJsonObjectWriter::close() {
  // Once the outermost object is closed, further calls add nothing.
  if (has_value_.empty()) return;
  bool had = has_value_.back();
  has_value_.pop_back();
  // An object without entries stays "{}" on one line. Otherwise the brace is indented by the depth
  // left after the pop, which lines it up with the key that opened it.
  if (had) {
    out_ += '\n';
    out_.append(2 * has_value_.size(), ' ');
  }
  out_ += '}';
}

}  // namespace pelk
