/*
 * Flattens the static command tables into one view per command level, holding its own arguments,
 * inherited globals and built-in flags. The root view comes first and each child is derived from
 * its parent's view, so a global reaches any depth by being copied one level at a time. Lookups
 * scan in order and return the first match, which gives a command's own arguments precedence over
 * inherited ones and built-ins. Views hold bare pointers to the specs and the environment lookup,
 * so both must outlive them.
 */
#include "cli/args/command_view.h"

#include <array>

namespace pelk::cli {
namespace {

// Built-in flags sort after every declared option.
constexpr int kBuiltinOrder = 999;

constexpr ArgSpec kHelpArg{.id = "help", .long_name = "help", .short_name = 'h', .help = "Print help",
                           .kind = ValueKind::Help};
constexpr ArgSpec kVersionArg{.id = "version", .long_name = "version", .short_name = 'V', .help = "Print version",
                              .kind = ValueKind::Version};

constexpr std::array<ArgSpec, 1> kHelpCommandArgs{{
    {.id = "subcommand", .value_name = "COMMAND", .help = "Print help for the subcommand(s)", .multiple = true,
     .min_values = 0},
}};
constexpr CommandSpec kHelpCommand{.name = "help",
                                   .about = "Print this message or the help of the given subcommand(s)",
                                   .args = kHelpCommandArgs};

void add_own_args(CommandView& view, const CommandSpec& spec) {
  // Counts options only. A positional gets 0 and uses up no number, so mixing positionals into the
  // table does not shift the options' place in help.
  int order = 0;
  for (const ArgSpec& arg : spec.args) {
    if (arg.is_positional()) {
      view.args.push_back({&arg, 0});
      view.positionals.push_back(&arg);
    } else {
      view.args.push_back({&arg, order++});
    }
  }
}

void add_builtins(CommandView& view, bool version) {
  if (view.spec == &kHelpCommand) return;  // the help subcommand takes no flags of its own
  view.args.push_back({&kHelpArg, kBuiltinOrder});
  if (version) view.args.push_back({&kVersionArg, kBuiltinOrder});
}

}  // namespace

const CommandSpec& help_command_spec() { return kHelpCommand; }

std::vector<const CommandSpec*> CommandView::subcommands() const {
  std::vector<const CommandSpec*> out(spec->subcommands.begin(), spec->subcommands.end());
  if (!out.empty()) out.push_back(&kHelpCommand);
  return out;
}

const CommandSpec* CommandView::find_subcommand(std::string_view name) const {
  for (const CommandSpec* sub : spec->subcommands) {
    if (sub->name == name || (!sub->alias.empty() && sub->alias == name)) return sub;
  }
  // Tried last, so a command that declares its own "help" subcommand gets that one.
  if (has_subcommands() && name == kHelpCommand.name) return &kHelpCommand;
  return nullptr;
}

const ArgSpec* CommandView::find_long(std::string_view name) const {
  for (const ViewArg& a : args) {
    if (!a.spec->long_name.empty() && a.spec->long_name == name) return a.spec;
  }
  return nullptr;
}

const ArgSpec* CommandView::find_short(char c) const {
  for (const ViewArg& a : args) {
    if (a.spec->short_name == c) return a.spec;
    if (a.spec->short_aliases.find(c) != std::string_view::npos) return a.spec;
  }
  return nullptr;
}

const ArgSpec* CommandView::find_id(std::string_view id) const {
  for (const ViewArg& a : args) {
    if (a.spec->id == id) return a.spec;
  }
  return nullptr;
}

std::size_t CommandView::positional_index(const ArgSpec* arg) const {
  for (std::size_t i = 0; i < positionals.size(); ++i) {
    if (positionals[i] == arg) return i;
  }
  // An argument that is not a positional here yields the count, one past the last valid index.
  return positionals.size();
}

CommandView make_root_view(const CommandSpec& root) {
  CommandView view;
  view.spec = &root;
  view.path = std::string(root.name);
  add_own_args(view, root);
  add_builtins(view, root.has_version);
  return view;
}

CommandView make_child_view(const CommandView& parent, const CommandSpec& child) {
  CommandView view;
  view.spec = &child;
  view.path = parent.path + " " + std::string(child.name);
  view.env = parent.env;
  add_own_args(view, child);
  for (const ViewArg& a : parent.args) {
    // A child that declares the same id shadows the inherited global. The copied entry keeps the
    // order number from its owner, so inherited options are interleaved with the child's own in
    // help instead of following them.
    if (a.spec->global && !view.find_id(a.spec->id)) view.args.push_back(a);
  }
  add_builtins(view, child.has_version);
  return view;
}

}  // namespace pelk::cli
