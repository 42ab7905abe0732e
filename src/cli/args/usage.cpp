/*
 * Renders single arguments and whole usage lines as text. Both public usage functions end in
 * usage_line, which starts from the view's path and appends options, positionals and the
 * subcommand placeholder, taking the spelling of each argument from arg_display. Help asks for the
 * [OPTIONS] tag; an error with used arguments leaves it out and names those options instead.
 */
#include "cli/args/usage.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace pelk::cli {
namespace {

std::string value_name(const ArgSpec& arg) {
  if (!arg.value_name.empty()) return std::string(arg.value_name);
  std::string name(arg.id);
  // toupper is undefined for negative values, hence the cast through unsigned char.
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// Help and version options don't count, so a command with no other options gets no [OPTIONS] tag.
bool is_visible_option(const ArgSpec& arg) {
  return !arg.is_positional() && !arg.hidden && arg.kind != ValueKind::Help && arg.kind != ValueKind::Version;
}

void push_unique(std::vector<std::string>& items, std::string item) {
  if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(std::move(item));
}

// The required options, then every visible positional (those required or named in `used` as <X>,
// the others as [X]), then the subcommand placeholder.
std::string usage_line(const CommandView& view, std::span<const ArgSpec* const> used, bool options_tag) {
  std::string out = view.path;
  auto is_used = [&](const ArgSpec* a) { return std::find(used.begin(), used.end(), a) != used.end(); };
  if (options_tag) {
    bool any = false;
    for (const ViewArg& a : view.args) any = any || (is_visible_option(*a.spec) && !a.spec->required);
    if (any) out += " [OPTIONS]";
  }
  std::vector<std::string> options;
  for (const ViewArg& a : view.args) {
    if (!a.spec->is_positional() && a.spec->required) push_unique(options, arg_display(*a.spec, true));
  }
  // An option that is both required and used is listed once, because push_unique compares the
  // rendered text.
  for (const ArgSpec* a : used) {
    if (!a->is_positional() && !a->hidden) push_unique(options, arg_display(*a, true));
  }
  for (const std::string& o : options) out += " " + o;
  for (const ArgSpec* p : view.positionals) {
    if (p->hidden) continue;
    out += " " + arg_display(*p, p->required || is_used(p));
  }
  if (view.has_subcommands()) out += view.spec->subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return out;
}

}  // namespace

std::string arg_display(const ArgSpec& arg, std::optional<bool> required) {
  if (arg.is_positional()) {
    bool req = required.value_or(arg.required);
    std::string name = value_name(arg);
    // An argument that accepts zero values is bracketed even when the caller passes `required` as
    // true.
    bool optional = arg.min_values == 0 || !req;
    std::string one = optional ? "[" + name + "]" : "<" + name + ">";
    std::string out = one;
    // Starts at 1 because `one` is already written: a minimum of 2 with `multiple` set gives "<X>
    // <X>...", while 0 and 1 both give a single placeholder.
    for (unsigned i = 1; i < arg.min_values; ++i) out += " " + one;
    if (arg.multiple) out += "...";
    return out;
  }
  // The long name wins; the short one is shown only when there is no long name.
  std::string out = arg.long_name.empty() ? std::string("-") + arg.short_name : "--" + std::string(arg.long_name);
  if (arg.takes_value()) out += " <" + value_name(arg) + ">";
  return out;
}

std::string help_usage(const CommandView& view) { return usage_line(view, {}, true); }

std::string usage_for(const CommandView& view, std::span<const ArgSpec* const> used) {
  if (used.empty()) return help_usage(view);
  return usage_line(view, used, false);
}

}  // namespace pelk::cli
