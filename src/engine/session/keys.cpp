/*
 * Turns a comma-separated list of key names into one byte string per key press. parse_key_names
 * has split_items cut the list, then trims each item, takes a '*N' repeat off its end and passes
 * the name to key_bytes. That tries a single character first, then modified navigation keys, the
 * name table, and last the computed alt- and ctrl- forms. The first bad item fails the whole call,
 * so the caller gets no partial list.
 */
#include "engine/session/keys.h"

#include <array>
#include <charconv>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/text/ascii_case.h"
#include "core/text/utf8.h"

namespace pelk {
namespace {

constexpr std::string_view kKeysHint =
    "keys: any single character (q, i, G, :, *), enter, tab, esc, space, backspace, delete, insert, up, down, left, "
    "right, home, end, pgup, pgdn, f1-f12, shift-tab, ctrl-a..ctrl-z, alt-x, alt-enter, ctrl-[, ctrl-], ctrl-\\, "
    "ctrl-@, comma (or \\,), star, backslash; modifiers on navigation keys: shift-up, ctrl-left, alt-right, "
    "ctrl-shift-end, ...; repeat with '*N' (e.g. down*3)";

struct NamedKey {
  std::string_view name;
  std::string_view bytes;
  std::string_view app_bytes;  // empty: the same in application cursor mode
};

// Searched by the whole lowercased name, prefix included, which is why shift-tab and ctrl-space
// have rows of their own. The NUL keys need an explicit length: a string_view made from the
// literal alone would stop at the zero byte and be empty.
constexpr std::array<NamedKey, 52> kNamedKeys{{
    {"enter", "\r", ""},        {"return", "\r", ""},          {"cr", "\r", ""},
    {"newline", "\n", ""},      {"lf", "\n", ""},              {"tab", "\t", ""},
    {"shift-tab", "\x1b[Z", ""}, {"backtab", "\x1b[Z", ""},    {"esc", "\x1b", ""},
    {"escape", "\x1b", ""},     {"space", " ", ""},            {"backspace", "\x7f", ""},
    {"bs", "\x7f", ""},         {"delete", "\x1b[3~", ""},     {"del", "\x1b[3~", ""},
    {"insert", "\x1b[2~", ""},  {"ins", "\x1b[2~", ""},        {"pgup", "\x1b[5~", ""},
    {"pageup", "\x1b[5~", ""},  {"pgdn", "\x1b[6~", ""},       {"pagedown", "\x1b[6~", ""},
    {"up", "\x1b[A", "\x1bOA"}, {"down", "\x1b[B", "\x1bOB"},  {"right", "\x1b[C", "\x1bOC"},
    {"left", "\x1b[D", "\x1bOD"}, {"home", "\x1b[H", "\x1bOH"}, {"end", "\x1b[F", "\x1bOF"},
    {"f1", "\x1bOP", ""},       {"f2", "\x1bOQ", ""},          {"f3", "\x1bOR", ""},
    {"f4", "\x1bOS", ""},       {"f5", "\x1b[15~", ""},        {"f6", "\x1b[17~", ""},
    {"f7", "\x1b[18~", ""},     {"f8", "\x1b[19~", ""},        {"f9", "\x1b[20~", ""},
    {"f10", "\x1b[21~", ""},    {"f11", "\x1b[23~", ""},       {"f12", "\x1b[24~", ""},
    {"comma", ",", ""},         {"star", "*", ""},             {"asterisk", "*", ""},
    {"backslash", "\\", ""},    {"alt-enter", "\x1b\r", ""},   {"meta-enter", "\x1b\r", ""},
    {"ctrl-space", std::string_view("\0", 1), ""}, {"ctrl-@", std::string_view("\0", 1), ""},
    {"ctrl-[", "\x1b", ""},     {"ctrl-\\", "\x1c", ""},       {"ctrl-]", "\x1d", ""},
    {"ctrl-^", "\x1e", ""},     {"ctrl-_", "\x1f", ""},
}};

// The navigation keys that take modifiers: the final byte of their CSI 1;m form, or the number of
// their "N;m~" form.
struct ModifiedKey {
  std::string_view name;
  std::string_view form;  // "A" -> ESC [ 1 ; m A ; "2~" -> ESC [ 2 ; m ~
};
// Numeric forms stand here without the tilde, which key_bytes appends.
constexpr std::array<ModifiedKey, 14> kModifiedKeys{{
    {"up", "A"}, {"down", "B"}, {"right", "C"}, {"left", "D"}, {"home", "H"}, {"end", "F"},
    {"insert", "2"}, {"ins", "2"}, {"delete", "3"}, {"del", "3"}, {"pgup", "5"}, {"pageup", "5"},
    {"pgdn", "6"}, {"pagedown", "6"},
}};


// A backslash is an escape only before a comma or another backslash; elsewhere it stays, so
// "ctrl-\" at the end of the list keeps its name. For example, a\,b,c gives "a,b" and "c". Empty
// input gives one empty item, which the caller skips.
std::vector<std::string> split_items(std::string_view keys) {
  std::vector<std::string> items(1);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    char c = keys[i];
    if (c == '\\' && i + 1 < keys.size()) {
      char next = keys[i + 1];
      if (next == ',' || next == '\\') {
        items.back() += next;
        ++i;
        continue;
      }
      items.back() += c;
      continue;
    }
    if (c == ',') {
      items.emplace_back();
      continue;
    }
    items.back() += c;
  }
  return items;
}

std::optional<std::string> key_bytes(std::string_view name, bool app_cursor) {
  std::size_t pos = 0;
  utf8::next(name, pos);
  // A lone character is returned before lowercasing, so "G" stays a capital.
  if (pos == name.size()) return std::string(name);
  std::string lower = ascii_lower(name);
  std::string_view rest = lower;
  bool shift = false, alt = false, ctrl = false;
  // Prefixes come off in any order until a pass finds none, and at least one character is left as
  // the key. "ctrl-shift-end" loses ctrl- in the first pass and shift- in the second.
  for (bool stripped = true; stripped;) {
    stripped = false;
    for (auto [prefix, flag] : {std::pair<std::string_view, bool*>{"shift-", &shift}, {"alt-", &alt}, {"meta-", &alt},
                                {"ctrl-", &ctrl}, {"c-", &ctrl}}) {
      if (rest.starts_with(prefix) && rest.size() > prefix.size()) {
        *flag = true;
        rest.remove_prefix(prefix.size());
        stripped = true;
      }
    }
  }
  // ctrl-shift-end gives 1 + 1 + 4 = 6 and so ESC [ 1 ; 6 F; shift-delete gives 2 and so ESC [ 3 ;
  // 2 ~. A value of 1 means no modifier, and the key is left to the name table.
  int modifier = 1 + (shift ? 1 : 0) + (alt ? 2 : 0) + (ctrl ? 4 : 0);
  if (modifier > 1) {
    for (const auto& key : kModifiedKeys) {
      if (key.name != rest) continue;
      if (key.form.size() == 1 && key.form[0] >= 'A') return fmt::format("\x1b[1;{}{}", modifier, key.form);
      return fmt::format("\x1b[{};{}~", key.form, modifier);
    }
  }
  for (const auto& key : kNamedKeys) {
    if (key.name == lower) return std::string(app_cursor && !key.app_bytes.empty() ? key.app_bytes : key.bytes);
  }
  if (name.size() == 5 && lower.starts_with("alt-")) {
    char c = lower[4];
    return std::string("\x1b") + c;
  }
  // Letters map to 1 through 26: ctrl-c is 'c' - 'a' + 1 = 3.
  for (std::string_view prefix : {"ctrl-", "c-"}) {
    if (lower.size() == prefix.size() + 1 && lower.starts_with(prefix)) {
      char c = lower.back();
      if (c >= 'a' && c <= 'z') return std::string(1, static_cast<char>(c - 'a' + 1));
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<std::string>> parse_key_names(std::string_view keys, bool app_cursor) {
  std::vector<std::string> out;
  for (const auto& raw : split_items(keys)) {
    std::string item(utf8::trim_space(raw));
    // "q,,G" is two keys. A space key has to be written by name, since trimming empties a literal
    // one.
    if (item.empty()) continue;
    std::string name = item;
    std::uint64_t count = 1;
    auto star = item.rfind('*');
    // A star at the start or the end is no repeat: "*" alone is a key, and "**3" is three stars.
    if (star != std::string::npos && star != 0 && star + 1 < item.size()) {
      std::string_view digits = std::string_view(item).substr(star + 1);
      bool all_digits = true;
      for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
      if (all_digits) {
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
        // The digits are already checked, so this catches a number too large for 64 bits.
        if (ec != std::errc() || end != digits.data() + digits.size()) {
          return fail(ErrorCode::Usage, fmt::format("bad repeat in key '{}'", item));
        }
        // Bounds the size of the result without an error; a count of zero is accepted and presses
        // nothing.
        if (count > 1000) count = 1000;
        name = item.substr(0, star);
      }
    }
    auto bytes = key_bytes(name, app_cursor);
    if (!bytes) {
      Error e{ErrorCode::Usage, fmt::format("unknown key '{}'", name), std::string(kKeysHint)};
      return std::unexpected(std::move(e));
    }
    for (std::uint64_t i = 0; i < count; ++i) out.push_back(*bytes);
  }
  return out;
}

}  // namespace pelk
