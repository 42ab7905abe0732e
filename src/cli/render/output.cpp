#include "cli/render/output.h"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "core/json/writer.h"
#include "core/text/console_encoding.h"
#include "core/text/encoding.h"
#include "core/text/utf8.h"

namespace pelk {
namespace {

std::recursive_mutex& stdout_lock() {
  static std::recursive_mutex lock;
  return lock;
}

std::recursive_mutex& stderr_lock() {
  static std::recursive_mutex lock;
  return lock;
}

void write_all(std::FILE* stream, std::string_view text, bool flush) {
  const Encoding* encoding = local_output_encoding();
  if (encoding) {
    std::string bytes = encode_for_console(text, encoding);
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
  } else {
    std::fwrite(text.data(), 1, text.size(), stream);
  }
  if (flush) std::fflush(stream);
}

void append_unit(std::string& out, unsigned unit) { out += fmt::format("\\u{:04x}", unit); }

}  // namespace

void write_stdout(std::string_view text) {
  std::lock_guard hold(stdout_lock());
  write_all(stdout, text, true);
}

void write_stderr(std::string_view text) {
  std::lock_guard hold(stderr_lock());
  write_all(stderr, text, false);
}

std::string json_ascii_escape(std::string_view json, const Encoding* encoding) {
  // DEL and the C1 controls (U+0080..U+009F) are the two kinds of control the JSON writer copies
  // as they stand; a terminal acts on them (a C1 CSI starts a sequence), and text from a server
  // reaches these strings, so they are always escaped. They can only stand inside strings.
  bool plain = true;
  for (unsigned char c : json) {
    if (c >= 0x7F) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(json);
  std::string out;
  out.reserve(json.size() + 16);
  for (std::size_t pos = 0; pos < json.size();) {
    auto c = static_cast<unsigned char>(json[pos]);
    if (c < 0x7F) {
      out += static_cast<char>(c);
      ++pos;
      continue;
    }
    std::size_t start = pos;
    char32_t cp = utf8::next(json, pos);
    const bool control = cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
    if (!encoding && !control) {
      out.append(json, start, pos - start);
    } else if (cp <= 0xFFFF) {
      append_unit(out, static_cast<unsigned>(cp));
    } else {
      char32_t v = cp - 0x10000;
      append_unit(out, 0xD800 + static_cast<unsigned>(v >> 10));
      append_unit(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
    }
  }
  return out;
}

std::string json_ascii_escape(std::string_view json) { return json_ascii_escape(json, local_output_encoding()); }

std::string encode_for_console(std::string_view text, const Encoding* encoding) {
  if (!encoding || encoding->kind != Encoding::Kind::Table) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t run = pos;
    while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80) ++run;
    out.append(text.substr(pos, run - pos));
    pos = run;
    if (pos >= text.size()) break;
    std::size_t start = pos;
    utf8::next(text, pos);
    // The encoder writes a character it lacks as a numeric reference; the console shows "?".
    std::string one = encode_text(text.substr(start, pos - start), *encoding);
    out += one.starts_with("&#") ? std::string("?") : one;
  }
  return out;
}

void print_json_line(std::string_view json) {
  std::string line = json_ascii_escape(json);
  line += '\n';
  write_stdout(line);
}

void print_json_value(const JsonValue& value) { print_json_line(json_to_compact_text(value)); }

void print_text(std::string_view text) {
  if (text.empty()) return;
  write_stdout(text);
  if (text.back() != '\n') write_stdout("\n");
}

}  // namespace pelk
