// One command as the parser sees it at its place in the tree: its own arguments, the global ones
// it inherits from its ancestors, and the built-in help and version flags.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args/arg_spec.h"

namespace pelk::cli {

// Reads one environment variable; tests hand in their own.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

struct ViewArg {
  const ArgSpec* spec;
  int order;  // place among the options in help: own options by declaration, inherited as in their owner
};

struct CommandView {
  const CommandSpec* spec = nullptr;
  std::string path;                  // "pelk host add"
  std::vector<ViewArg> args;         // own args in table order, then inherited globals, then -h, -V
  std::vector<const ArgSpec*> positionals;
  const EnvLookup* env = nullptr;    // for the variables that help shows

  bool has_subcommands() const { return !spec->subcommands.empty(); }
  // The visible subcommands in help order, the built-in `help` last.
  std::vector<const CommandSpec*> subcommands() const;
  // A subcommand by name or alias, `help` included.
  const CommandSpec* find_subcommand(std::string_view name) const;
  const ArgSpec* find_long(std::string_view name) const;
  const ArgSpec* find_short(char c) const;
  const ArgSpec* find_id(std::string_view id) const;
  const ArgSpec* positional(std::size_t index) const {
    return index < positionals.size() ? positionals[index] : nullptr;
  }
  std::size_t positional_index(const ArgSpec* arg) const;
};

CommandView make_root_view(const CommandSpec& root);
CommandView make_child_view(const CommandView& parent, const CommandSpec& child);

// The parser's own `help` subcommand, offered by every command that has subcommands.
const CommandSpec& help_command_spec();

}  // namespace pelk::cli
