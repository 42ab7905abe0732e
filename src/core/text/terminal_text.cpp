#include "core/text/terminal_text.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "core/text/byte_words.h"
#include "core/text/utf8.h"

namespace pelk {
namespace {

bool is_c1(char32_t c) { return c >= 0x80 && c <= 0x9F; }

// Characters that reorder or split what a terminal shows without being visible themselves: the
// bidirectional marks, embeddings, overrides and isolates (a name with U+202E shows its end
// reversed), and the line and paragraph separators.
bool is_reordering_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0x2028 || c == 0x2029;
}

// What the escape filter does with each byte of decoded text outside a sequence.
enum GroundClass : std::uint8_t { kCopy, kDrop, kKeep, kEscape, kC1Lead };

constexpr std::array<std::uint8_t, 256> ground_classes() {
  std::array<std::uint8_t, 256> classes{};
  for (int b = 0; b < 0x20; ++b) classes[b] = kDrop;
  classes[0x7F] = kDrop;
  for (int b : {0x08, 0x09, 0x0A, 0x0D}) classes[b] = kKeep;
  classes[0x1B] = kEscape;
  classes[0xC2] = kC1Lead;
  return classes;
}
constexpr std::array<std::uint8_t, 256> kGroundClass = ground_classes();

// Past the 8-byte words of printable ASCII from `i`: no byte below 0x20 and none above 0x7E (the
// classic has-less and has-more word tests, exact for any byte values).
std::size_t skip_plain_ascii(const char* data, std::size_t i, std::size_t n) {
  while (i + 8 <= n) {
    std::uint64_t w = load_word(data + i);
    std::uint64_t below_space = (w - kByteOnes * 0x20) & ~w & kByteHighs;
    std::uint64_t above_tilde = ((w + kByteOnes * (127 - 0x7E)) | w) & kByteHighs;
    if ((below_space | above_tilde) != 0) break;
    i += 8;
  }
  return i;
}

// Past the controls the filter drops, from `i`; whole words of NUL bytes at a time.
std::size_t skip_dropped(const char* data, std::size_t i, std::size_t n) {
  for (;;) {
    while (i + 8 <= n && load_word(data + i) == 0) i += 8;
    if (i < n && kGroundClass[static_cast<unsigned char>(data[i])] == kDrop) {
      ++i;
      continue;
    }
    return i;
  }
}

// The count of a cursor move: 1 when missing, zero or past 64 bits, at most 256. Leading zeros
// count for nothing, however many there are.
std::uint64_t move_count(std::string_view params) {
  if (params.starts_with('+')) params.remove_prefix(1);
  if (params.empty()) return 1;
  std::uint64_t v = 0;
  for (char c : params) {
    if (c < '0' || c > '9') return 1;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return 1;
    v = v * 10 + d;
  }
  return v == 0 ? 1 : std::min<std::uint64_t>(v, 256);
}

void finish_csi(EscapeFilter& f, char32_t final_char, std::string& out) {
  const std::string& p = f.params;
  switch (final_char) {
    case 'C':
      out.append(move_count(p), ' ');
      break;
    case 'D':
      out.append(move_count(p), '\b');
      break;
    case 'G':
      if (p.empty() || p == "0" || p == "1") out += '\r';
      break;
    case 'K':
      if (p.empty() || p == "0") {
        utf8::append(out, kEraseToLineEnd);
      } else if (p == "2") {
        utf8::append(out, kEraseWholeLine);
      }
      break;
    default:
      break;
  }
  f.state = EscapeState::Ground;
}

}  // namespace

void filter_terminal_escapes_into(EscapeFilter& f, std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  const char* data = text.data();
  while (i < n) {
    if (f.state == EscapeState::Ground) {
      // Copy the run of text that needs nothing done in one go.
      std::size_t run = i;
      for (;;) {
        i = skip_plain_ascii(data, i, n);
        while (i < n && kGroundClass[static_cast<unsigned char>(data[i])] == kCopy) ++i;
        // 0xC2 leads a C1 control only when a byte of 0x80..0x9F follows; otherwise it is text.
        if (i < n && static_cast<unsigned char>(data[i]) == 0xC2 &&
            !(i + 1 < n && (static_cast<unsigned char>(data[i + 1]) & 0xE0) == 0x80)) {
          ++i;
          continue;
        }
        break;
      }
      out.append(data + run, i - run);
      if (i >= n) break;
      auto b = static_cast<unsigned char>(data[i]);
      switch (kGroundClass[b]) {
        case kDrop:
          // A run of dropped controls (a stream of NULs, say) goes in one step.
          i = skip_dropped(data, i + 1, n);
          continue;
        case kKeep:
          out += static_cast<char>(b);
          ++i;
          continue;
        case kC1Lead: {
          auto c1 = static_cast<unsigned char>(data[i + 1]);
          i += 2;
          if (c1 == 0x9B) {
            f.params.clear();
            f.state = EscapeState::Csi;
          }
          continue;
        }
        default:  // ESC
          ++i;
          f.state = EscapeState::Escape;
          continue;
      }
    }
    std::size_t start = i;
    char32_t c = utf8::next(text, i);
    switch (f.state) {
      case EscapeState::Ground:
        break;
      case EscapeState::Escape:
        if (c == '#' || c == '%' || c == '(' || c == ')' || c == '*' || c == '+') {
          f.state = EscapeState::Charset;
        } else if (c == 'P' || c == 'X' || c == ']' || c == '^' || c == '_') {
          f.state = EscapeState::String;
        } else if (c == '[') {
          f.params.clear();
          f.state = EscapeState::Csi;
        } else {
          f.state = EscapeState::Ground;
        }
        break;
      case EscapeState::Charset:
        f.state = EscapeState::Ground;
        break;
      case EscapeState::String:
        if (c == 0x07) {
          f.state = EscapeState::Ground;
        } else if (c == 0x1B) {
          f.state = EscapeState::StringEscape;
        }
        break;
      case EscapeState::StringEscape:
        f.state = c == '\\' ? EscapeState::Ground : EscapeState::String;
        break;
      case EscapeState::Csi:
        if (c >= 0x40 && c <= 0x7E) {
          finish_csi(f, c, out);
        } else if (f.params.size() < 32) {
          f.params.append(text, start, i - start);
        }
        break;
    }
  }
}

namespace {

enum class Strip { Ground, Escape, EscapeIntermediate, Csi, Osc, String };

// A VT-style parser that keeps printable characters and line feeds and nothing else.
std::string strip_escape_sequences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Strip state = Strip::Ground;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t c = utf8::next(text, i);
    if (c == 0x18 || c == 0x1A) {  // CAN and SUB abort any sequence
      state = Strip::Ground;
      continue;
    }
    if (c == 0x1B) {
      state = Strip::Escape;
      continue;
    }
    bool c0 = c < 0x20;
    switch (state) {
      case Strip::Ground:
        if (c == '\n') {
          out += '\n';
        } else if (c == 0x9B) {
          state = Strip::Csi;
        } else if (c == 0x9D) {
          state = Strip::Osc;
        } else if (c == 0x90 || c == 0x98 || c == 0x9E || c == 0x9F) {
          state = Strip::String;
        } else if (!c0 && c != 0x7F && !is_c1(c)) {
          out.append(text, start, i - start);
        }
        break;
      case Strip::Escape:
      case Strip::EscapeIntermediate:
        if (c0) {
          if (c == '\n') out += '\n';
        } else if (c >= 0x20 && c <= 0x2F) {
          state = Strip::EscapeIntermediate;
        } else if (state == Strip::Escape && c == '[') {
          state = Strip::Csi;
        } else if (state == Strip::Escape && c == ']') {
          state = Strip::Osc;
        } else if (state == Strip::Escape && (c == 'P' || c == 'X' || c == '^' || c == '_')) {
          state = Strip::String;
        } else {
          state = Strip::Ground;
        }
        break;
      case Strip::Csi:
        if (c0) {
          if (c == '\n') out += '\n';
        } else if (c >= 0x40 && c <= 0x7E) {
          state = Strip::Ground;
        }
        break;
      case Strip::Osc:
        if (c == 0x07 || c == 0x9C) state = Strip::Ground;
        break;
      case Strip::String:
        if (c == 0x9C) state = Strip::Ground;
        break;
    }
  }
  return out;
}

// Whether the text holds anything apply_terminal_line_edits would change.
bool needs_line_edits(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20) {
      if (b != '\n' && b != '\t') return true;
    } else if (b == 0x7F) {
      return true;
    } else if (b >= 0x80) {
      utf8::Step s = utf8::step(text, i);
      if (s.kind != utf8::Step::Valid || is_c1(s.code_point) || s.code_point == kEraseToLineEnd ||
          s.code_point == kEraseWholeLine) {
        return true;
      }
      i += s.length - 1;
    }
  }
  return false;
}

void flush_line(const std::u32string& line, std::string& out) {
  for (char32_t c : line) utf8::append(out, c);
}

}  // namespace

std::string apply_terminal_line_edits(std::string_view text) {
  if (!needs_line_edits(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::u32string line;
  std::size_t cursor = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = utf8::next(text, i);
    if (c == '\r') {
      if (i >= text.size()) break;
      if (text[i] != '\n') {
        cursor = 0;
        continue;
      }
      ++i;
      c = '\n';
    }
    if (c == '\n') {
      flush_line(line, out);
      out += '\n';
      line.clear();
      cursor = 0;
    } else if (c == 0x08) {
      if (cursor > 0) --cursor;
    } else if (c == kEraseToLineEnd) {
      line.resize(cursor);
    } else if (c == kEraseWholeLine) {
      line.resize(cursor);
      std::fill(line.begin(), line.end(), U' ');
    } else if (c == '\t' || (c >= 0x20 && c != 0x7F && !is_c1(c))) {
      if (cursor == line.size()) {
        line.push_back(c);
      } else {
        line[cursor] = c;
      }
      ++cursor;
    }
  }
  flush_line(line, out);
  return out;
}

std::string escape_controls(std::string_view text, LineFeeds line_feeds) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) {
      utf8::Step s = utf8::step(text, i);
      if (s.kind != utf8::Step::Valid) {
        out += fmt::format("\\x{:02x}", b);
      } else if (is_c1(s.code_point)) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(s.code_point));
        i += s.length - 1;
      } else if (is_reordering_control(s.code_point)) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(s.code_point));
        i += s.length - 1;
      } else {
        out.append(text.substr(i, s.length));
        i += s.length - 1;
      }
      continue;
    }
    switch (b) {
      case '\n': out += line_feeds == LineFeeds::Keep ? "\n" : "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0x1B: out += "\\e"; break;
      default:
        if (b < 0x20 || b == 0x7F) out += fmt::format("\\x{:02x}", b);
        else out += static_cast<char>(b);
    }
  }
  return out;
}

std::string clean_terminal_text(std::string_view text) {
  if (text.find('\x1B') != std::string_view::npos) {
    std::string stripped = strip_escape_sequences(text);
    if (stripped.find('\r') == std::string::npos) return stripped;
    return apply_terminal_line_edits(stripped);
  }
  // A backspace or a lone control rewrites what a terminal shows as surely as a carriage return:
  // a server could hide or overwrite lines with them, so every one is resolved.
  return apply_terminal_line_edits(text);
}

}  // namespace pelk
