/*
 * Edits a PATH-style list as text and works out which program file a search of it would try.
 * Editing splits on each separator whatever the quotes, compares entries in a normalised form and
 * copies the survivors unchanged. Searching goes by the quotes instead, so the two can see
 * different entries in one text, and `unclosed_quote_piece` finds the piece whose open quote makes
 * the search run past the later separators. No function keeps state between calls.
 */
#include "store/path_entries.h"

#include <algorithm>

#include "core/text/ascii_case.h"
#include "core/text/utf8.h"
#include "platform/unicode_case.h"
#include "store/unicode_text.h"

namespace pelk {
namespace {

// An empty text gives one empty piece, and "a;;b" split on ';' gives three, so callers decide what
// an empty piece means. The pieces are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    auto at = text.find(sep, start);
    pieces.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return pieces;
    start = at + 1;
  }
}

std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// Decodes one well-formed UTF-8 character at `s[i]`; returns its length, or 0 for a byte that
// does not start one.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out) {
  auto c = static_cast<unsigned char>(s[i]);
  // Bytes 0x80 to 0xC1 cannot start a character and get length 0. Bytes above 0xF4 get 4 here and
  // are turned down by the validity check below.
  std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (!len || i + len > s.size() || !utf8::is_valid(s.substr(i, len))) return 0;
  static constexpr unsigned char kLead[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  // The mask for the length strips the lead byte's marker bits, then each further byte adds six.
  // C3 89 gives 0xC3 & 0x1F = 3, then 3 << 6 | 9 = 0xC9.
  out = c & kLead[len];
  for (std::size_t k = 1; k < len; ++k) out = (out << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

// Lower case by the Unicode mapping of the C.UTF-8 locale; bytes that are not UTF-8 stay as
// they are.
std::string unicode_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = 0;
    std::size_t len = decode_utf8(s, i, c);
    if (!len) {
      out += s[i++];
      continue;
    }
    if (c < 0x80) {
      out += ascii_lower(static_cast<char>(c));
    } else {
      utf8::append(out, simple_lower_case(c));
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string normalize_path_entry(std::string_view text) {
  // Quotes go before the trailing separators, because a quoted entry hides its separator behind
  // the quote: "C:\Tools\" in quotes and C:\Tools both become c:\tools.
  std::string_view s = trim_quotes(utf8::trim_space(text));
  while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.remove_suffix(1);
  return unicode_lower(s);
}

bool path_entry_matches(std::string_view entry, std::string_view folder) {
  auto e = normalize_path_entry(entry);
  return !e.empty() && e == normalize_path_entry(folder);
}

std::string path_without_folder(std::string_view path_text, std::string_view folder) {
  std::string out;
  bool first = true;
  for (auto piece : split(path_text, kPathListSeparator)) {
    // Dropping empty pieces means the text can change even when the folder is not in it: "a;;b;"
    // comes back as "a;b".
    if (piece.empty() || path_entry_matches(piece, folder)) continue;
    if (!first) out += kPathListSeparator;
    out += piece;
    first = false;
  }
  return out;
}

std::string path_with_folder_first(std::string_view path_text, std::string_view folder) {
  auto rest = path_without_folder(path_text, folder);
  // The folder alone gets no trailing separator, which would read as an extra empty entry. An
  // entry already present moves to the front in the spelling of `folder`.
  if (rest.empty()) return std::string(folder);
  return std::string(folder) + kPathListSeparator + rest;
}

std::vector<std::string> path_search_entries(std::string_view path_text) {
  // Starting with one entry keeps `back()` valid from the first character, and makes an empty text
  // one empty entry.
  std::vector<std::string> entries(1);
  bool quoted = false;
  for (char c : path_text) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == kPathListSeparator && !quoted) {
      entries.emplace_back();
    } else {
      entries.back() += c;
    }
  }
  return entries;
}

std::optional<std::string> unclosed_quote_piece(std::string_view path_text) {
  std::optional<std::string> held;
  for (auto piece : split(path_text, kPathListSeparator)) {
    // Only an odd number of quotes flips the state from piece to piece. The first such piece opens
    // a region, the next closes it, a third opens another.
    if (std::count(piece.begin(), piece.end(), '"') % 2 == 0) continue;
    if (held) held.reset();
    else held = std::string(piece);
  }
  return held;
}

bool is_absolute_path_text(std::string_view text) {
#ifdef _WIN32
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (text.size() >= 2 && separator(text[0]) && separator(text[1])) return true;
  const bool drive = text.size() >= 3 && ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')) &&
                     text[1] == ':' && separator(text[2]);
  return drive;
#else
  return text.starts_with('/');
#endif
}

std::optional<std::string> program_candidate(std::string_view entry) {
  std::string_view dir = trim_quotes(utf8::trim_space(entry));
  if (!is_absolute_path_text(dir)) return std::nullopt;
  std::string path(dir);
#ifdef _WIN32
  if (!path.ends_with('\\') && !path.ends_with('/')) path += '\\';
#else
  if (!path.ends_with('/')) path += '/';
#endif
  path += kProgramFileName;
  return path;
}

}  // namespace pelk
