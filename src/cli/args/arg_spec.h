// The command line as static tables: one row per argument, one entry per command. The tables are
// constant data, so building the tree costs nothing at start-up.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace pelk::cli {

enum class ValueKind : std::uint8_t {
  Flag,     // takes no value; true when given
  Text,     // one UTF-8 text, empty included
  Path,     // one local path, kept as given; an empty value is refused
  U64,      // decimal with an optional leading '+', 0 to 2^64-1
  Usize,    // the same, machine-word wide
  U16,      // a signed decimal that must then lie in 0..=65535
  Help,     // the built-in -h/--help
  Version,  // the built-in -V/--version
};

// One argument. Lists of ids or words are single strings with the items separated by spaces, which
// keeps a row on one line of its table.
struct ArgSpec {
  std::string_view id;               // the record field it fills
  std::string_view long_name{};      // without "--"; no long and no short name: a positional
  char short_name = 0;
  std::string_view value_name{};     // shown as <VALUE_NAME>; empty: the id in upper case
  std::string_view help{};
  ValueKind kind = ValueKind::Text;
  bool required = false;
  bool multiple = false;             // repeatable option, or a positional that takes several words
  std::uint8_t min_values = 1;       // for a positional that takes several words
  bool trailing = false;             // from its first word on, every later word is its value
  bool hyphen_values = false;        // a word that begins with '-' may be its value
  bool global = false;               // also accepted after any subcommand
  bool hidden = false;               // left out of help and usage
  bool split_commas = false;         // each value is split at ','
  std::string_view default_value{};  // goes through the same check as a typed value
  std::string_view env{};            // environment variable read when the argument is absent
  std::string_view possible_values{};  // the only accepted words, shown in help and errors
  std::string_view hidden_values{};    // further accepted words, never shown
  std::string_view conflicts_with{};   // ids; a conflict holds both ways
  std::string_view requires_args{};    // ids that must be present when this one is; "a|b": one of them
  std::string_view required_unless{};  // ids; required when none of them is present
  std::string_view short_aliases{};    // hidden further short letters, e.g. "R"
  // Long names (without "--") other commands give what this option does; typed here, they are
  // refused with this option as the one meant ("--password-stdin" where "--stdin" reads it).
  std::string_view named_elsewhere{};

  constexpr bool is_positional() const {
    return long_name.empty() && short_name == 0 && kind != ValueKind::Help && kind != ValueKind::Version;
  }
  constexpr bool takes_value() const {
    return kind != ValueKind::Flag && kind != ValueKind::Help && kind != ValueKind::Version;
  }
};

struct CommandSpec {
  std::string_view name;
  std::string_view about{};
  std::span<const ArgSpec> args{};
  std::span<const CommandSpec* const> subcommands{};
  std::string_view alias{};       // a visible alias
  bool subcommand_required = false;
  bool help_when_empty = false;   // given without any argument: show this command's help (a usage failure)
  std::string_view after_help{};
  bool has_version = false;       // offers -V/--version
};

// Appends one table of rows to another at compile time (shared option sets such as the copy options).
template <std::size_t N, std::size_t M>
constexpr std::array<ArgSpec, N + M> concat_args(const std::array<ArgSpec, N>& a, const std::array<ArgSpec, M>& b) {
  std::array<ArgSpec, N + M> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = a[i];
  for (std::size_t i = 0; i < M; ++i) out[N + i] = b[i];
  return out;
}

// Whether a space-separated word list holds the word.
constexpr bool word_list_contains(std::string_view list, std::string_view word) {
  while (!list.empty()) {
    std::size_t end = list.find(' ');
    std::string_view item = list.substr(0, end);
    if (item == word && !item.empty()) return true;
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return false;
}

// Calls fn for each word of a space-separated list.
template <class Fn>
constexpr void for_each_word(std::string_view list, Fn&& fn) {
  while (!list.empty()) {
    std::size_t end = list.find(' ');
    std::string_view item = list.substr(0, end);
    if (!item.empty()) fn(item);
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
}

}  // namespace pelk::cli
