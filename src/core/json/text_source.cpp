/*
 * Answers the field-by-field calls of a record reader by moving a JsonTextReader along the text.
 * The take calls start at the cursor without skipping anything, so peek() has to come first: it
 * passes the colon and white space and stops on the value's first byte. next_key() leaves a colon
 * owed in need_colon_, and before_value() settles it when the value is asked for. frames_ and the
 * reader's depth grow and shrink together as containers open and close. In buffered mode errors
 * lose their own position and carry at_ instead.
 */
#include "core/json/text_source.h"

#include <climits>

#include <fmt/format.h>

#include "core/json/describe.h"

namespace pelk {

namespace js = json_syntax;

JsonTextSource::JsonTextSource(std::string_view text, int max_depth, int initial_depth)
    : reader_(text, max_depth, initial_depth) {}

JsonTextSource JsonTextSource::buffered(std::string_view captured, std::optional<JsonPosition> at) {
  // The nesting was counted when the value was captured, so it is not limited a second time.
  JsonTextSource s(captured, INT_MAX, 0);
  s.buffered_ = true;
  s.at_ = at;
  return s;
}

// Replaces the position even when at_ is empty; a place inside the captured piece would mean
// nothing in the enclosing text.
DecodeError JsonTextSource::restamp(DecodeError e) const {
  if (buffered_) e.position = at_;
  return e;
}

DecodeError JsonTextSource::error(std::string message) const {
  if (buffered_) return DecodeError{std::move(message), at_};
  return DecodeError{std::move(message), reader_.position()};
}

// Safe to call repeatedly, since the flag is cleared once the colon is taken. A missing colon is
// thus reported when the value is wanted, not when the key is read, and the end of the text here
// counts as an unfinished object.
DecodeStatus JsonTextSource::before_value() {
  if (!need_colon_) return {};
  auto c = reader_.skip_ws();
  if (!c) return decode_fail(restamp(reader_.peek_error(js::kEofObject)));
  if (*c != ':') return decode_fail(restamp(reader_.peek_error(js::kExpectedColon)));
  reader_.eat();
  need_colon_ = false;
  return {};
}

// Judges by the first byte alone and leaves it in place: "tx" is reported as Bool, and the fault
// appears when take_bool reads the rest.
Decoded<JsonKind> JsonTextSource::peek() {
  if (auto ok = before_value(); !ok) return decode_fail(ok.error());
  auto c = reader_.skip_ws();
  if (!c) return decode_fail(restamp(reader_.peek_error(js::kEofValue)));
  switch (*c) {
    case '"': return JsonKind::String;
    case '[': return JsonKind::Array;
    case '{': return JsonKind::Object;
    case 't':
    case 'f': return JsonKind::Bool;
    case 'n': return JsonKind::Null;
    default:
      if (*c == '-' || (*c >= '0' && *c <= '9')) return JsonKind::Number;
      return decode_fail(restamp(reader_.peek_error(js::kExpectedValue)));
  }
}

// Takes the first byte unchecked, relying on peek() having found an 'n'.
DecodeStatus JsonTextSource::take_null() {
  reader_.eat();
  return restamped(reader_.parse_ident("ull"));
}

Decoded<bool> JsonTextSource::take_bool() {
  // Anything but 't' is read as `false`, and the remaining letters are still checked.
  bool value = reader_.peek() == 't';
  reader_.eat();
  if (auto ok = reader_.parse_ident(value ? "rue" : "alse"); !ok) return decode_fail(restamp(ok.error()));
  return value;
}

Decoded<JsonNumber> JsonTextSource::take_number() { return restamped(reader_.parse_number()); }

Decoded<std::string> JsonTextSource::take_string() {
  std::string out;
  if (auto ok = reader_.parse_string(&out); !ok) return decode_fail(restamp(ok.error()));
  return out;
}

Decoded<std::string> JsonTextSource::take_unexpected() {
  auto kind = peek();
  // Broken text wins over a type error: here and in the cases below, a syntax fault is returned in
  // place of a name.
  if (!kind) return decode_fail(kind.error());
  switch (*kind) {
    case JsonKind::Null:
      if (auto ok = take_null(); !ok) return decode_fail(ok.error());
      return std::string(null_word());
    case JsonKind::Bool: {
      auto b = take_bool();
      if (!b) return decode_fail(b.error());
      return std::string(*b ? "boolean `true`" : "boolean `false`");
    }
    case JsonKind::Number: {
      auto n = take_number();
      if (!n) return decode_fail(n.error());
      return describe_number(*n);
    }
    case JsonKind::String: {
      auto s = take_string();
      if (!s) return decode_fail(s.error());
      return describe_string(*s);
    }
    case JsonKind::Array: return std::string("sequence");
    case JsonKind::Object: return std::string("map");
  }
  return std::string("value");
}

DecodeStatus JsonTextSource::skip() {
  if (auto ok = before_value(); !ok) return ok;
  // A value that is dropped may nest deeper than the limit, because skip_value keeps its own
  // stack.
  return restamped(reader_.skip_value(false));
}

DecodeStatus JsonTextSource::enter_object() {
  if (auto ok = before_value(); !ok) return ok;
  reader_.skip_ws();
  // Comes before eat() so that a depth error points at the bracket, and before the frame is pushed
  // so that a failure leaves frames_ and the depth in step. The byte is not checked to be a brace;
  // the caller learns that from peek().
  if (auto ok = reader_.push_depth(); !ok) return decode_fail(restamp(ok.error()));
  reader_.eat();
  frames_.push_back(Frame{true, true});
  return {};
}

Decoded<bool> JsonTextSource::advance(unsigned char close, std::string_view eof, std::string_view comma_or_end) {
  Frame& top = frames_.back();
  auto c = reader_.skip_ws();
  if (!c) return decode_fail(restamp(reader_.peek_error(eof)));
  // Tested before any comma, which accepts both an empty container and the normal end.
  if (*c == close) {
    reader_.eat();
    reader_.pop_depth();
    frames_.pop_back();
    return false;
  }
  // A comma before the first member is not taken: "[,1]" returns true here, and reading the
  // element then fails on the comma with "expected value".
  if (*c == ',' && !top.first) {
    reader_.eat();
    c = reader_.skip_ws();
  } else if (top.first) {
    top.first = false;
  } else {
    return decode_fail(restamp(reader_.peek_error(comma_or_end)));
  }
  if (!c) return decode_fail(restamp(reader_.peek_error(js::kEofValue)));
  // Reached with a closing bracket only after a comma was taken, as in "[1,]"; without a comma the
  // test at the top has already handled it.
  if (*c == close) return decode_fail(restamp(reader_.peek_error(js::kTrailingComma)));
  return true;
}

Decoded<std::optional<std::string>> JsonTextSource::next_key() {
  auto more = advance('}', js::kEofObject, js::kExpectedObjectCommaOrEnd);
  if (!more) return decode_fail(more.error());
  if (!*more) return std::optional<std::string>();
  if (reader_.peek() != '"') return decode_fail(restamp(reader_.peek_error(js::kKeyMustBeString)));
  std::string key;
  if (auto ok = reader_.parse_string(&key); !ok) return decode_fail(restamp(ok.error()));
  // Makes the next peek(), skip() or enter call take the colon first. Repeated keys are handed out
  // each time they occur.
  need_colon_ = true;
  return std::optional<std::string>(std::move(key));
}

// Counts with a trial walk over the whole object, then goes back to its opening brace. A repeated
// key counts each time. If the walk fails, the cursor is not moved back.
Decoded<std::size_t> JsonTextSource::object_size() {
  if (auto ok = before_value(); !ok) return decode_fail(ok.error());
  std::size_t saved = reader_.offset();
  std::size_t count = 0;
  if (auto ok = enter_object(); !ok) return decode_fail(ok.error());
  for (;;) {
    auto key = next_key();
    if (!key) return decode_fail(key.error());
    if (!*key) break;
    ++count;
    if (auto ok = skip(); !ok) return decode_fail(ok.error());
  }
  // Only the offset needs restoring: the last next_key() already dropped the frame and the depth,
  // and any colon was taken before the offset was saved.
  reader_.seek(saved);
  return count;
}

DecodeStatus JsonTextSource::enter_array() {
  if (auto ok = before_value(); !ok) return ok;
  reader_.skip_ws();
  if (auto ok = reader_.push_depth(); !ok) return decode_fail(restamp(ok.error()));
  reader_.eat();
  frames_.push_back(Frame{false, true});
  return {};
}

Decoded<bool> JsonTextSource::next_element() { return advance(']', js::kEofList, js::kExpectedListCommaOrEnd); }

// Call it only while the array is open. When next_element() has returned false the array is
// already left, and this would act on the container around it.
DecodeStatus JsonTextSource::end_array(std::size_t read) {
  // Walks the surplus elements to learn the full length: after 2 elements of "[1,2,3,4]" `more`
  // becomes 2 and the message says "invalid length 4, expected 2 elements in sequence".
  if (buffered_) {
    std::size_t more = 0;
    for (;;) {
      auto next = next_element();
      if (!next) return decode_fail(next.error());
      if (!*next) break;
      ++more;
      if (auto ok = skip(); !ok) return ok;
    }
    if (more == 0) return {};
    return decode_fail(error(fmt::format("invalid length {}, expected {} element{} in sequence", read + more, read,
                                         read == 1 ? "" : "s")));
  }
  auto c = reader_.skip_ws();
  if (!c) return decode_fail(reader_.peek_error(js::kEofList));
  if (*c == ']') {
    reader_.eat();
    reader_.pop_depth();
    frames_.pop_back();
    return {};
  }
  // Plain text stops at the first surplus instead of counting: after 2 elements "[1,2,]" is a
  // trailing comma and "[1,2,3]" has trailing characters.
  if (*c == ',') {
    reader_.eat();
    if (reader_.skip_ws() == ']') return decode_fail(reader_.peek_error(js::kTrailingComma));
  }
  return decode_fail(reader_.peek_error(js::kTrailingCharacters));
}

// The result is a view into the source's own text, without white space around the value, so that
// text must outlive it. Depth is counted here on top of the containers already open, which is why
// buffered() can do without a limit.
Decoded<std::string_view> JsonTextSource::capture() {
  if (auto ok = before_value(); !ok) return decode_fail(ok.error());
  auto c = reader_.skip_ws();
  if (!c) return decode_fail(restamp(reader_.peek_error(js::kEofValue)));
  std::size_t start = reader_.offset();
  if (auto ok = reader_.skip_value(true); !ok) return decode_fail(restamp(ok.error()));
  return reader_.text().substr(start, reader_.offset() - start);
}

DecodeStatus JsonTextSource::close_single_entry_object() {
  auto c = reader_.skip_ws();
  // Uses error(), not peek_error(), so the place is that of the last byte taken rather than the
  // byte looked at. A comma is refused like any other byte.
  if (!c) return decode_fail(restamp(reader_.error(js::kEofObject)));
  if (*c != '}') return decode_fail(restamp(reader_.error(js::kExpectedValue)));
  reader_.eat();
  reader_.pop_depth();
  frames_.pop_back();
  return {};
}

// Call it once the top-level value has been taken; an unread value would itself count as trailing
// characters.
DecodeStatus JsonTextSource::finish() { return restamped(reader_.finish()); }

}  // namespace pelk
