/*
 * Lays out the help text of one command view. Each section is first collected as rows of a left
 * column and a text, while the widest left column is measured, and then written with all texts
 * aligned. If one text would not fit beside a wide column, every row of that section puts its text
 * on the following line. The finished sections are joined with blank lines, so an absent section
 * leaves no gap.
 */
#include "cli/args/help.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <tuple>
#include <vector>

#include "cli/args/usage.h"

namespace pelk::cli {
namespace {

constexpr std::size_t kTermWidth = 100;  // the width the layout assumes; help is never wrapped
constexpr std::string_view kTab = "  ";

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "é" is two bytes, C3 A9, and
// counts as 1. Padding by byte length would misalign such rows.
std::size_t display_width(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string join_words(std::string_view list, std::string_view sep) {
  std::string out;
  for_each_word(list, [&](std::string_view w) {
    if (!out.empty()) out += sep;
    out += w;
  });
  return out;
}

// The bracketed notes after an argument's help: its variable, default and accepted words.
std::string spec_notes(const ArgSpec& arg, const EnvLookup* env) {
  std::vector<std::string> notes;
  if (!arg.env.empty()) {
    std::string value;
    // A variable that is not set is shown with nothing after the "=", the same as one set to an
    // empty text.
    if (env && *env) value = (*env)(arg.env).value_or("");
    notes.push_back("[env: " + std::string(arg.env) + "=" + value + "]");
  }
  if (!arg.default_value.empty() && arg.takes_value()) {
    std::string d(arg.default_value);
    // Quotes mark where a default with spaces begins and ends.
    if (d.find(' ') != std::string::npos) d = "\"" + d + "\"";
    notes.push_back("[default: " + d + "]");
  }
  if (!arg.possible_values.empty()) notes.push_back("[possible values: " + join_words(arg.possible_values, ", ") + "]");
  std::string out;
  for (const std::string& n : notes) out += (out.empty() ? "" : " ") + n;
  return out;
}

// A row: the left column, then either padding to the help column or, when a row is too long for
// the line, its help on the next line.
struct Row {
  std::string left;
  std::string text;
};

bool needs_next_line(const std::vector<Row>& rows, std::size_t longest) {
  std::size_t taken = longest + kTab.size() * 2;
  for (const Row& r : rows) {
    // Moves the texts down only when the left column takes more than 40% of the width and some
    // text overflows the rest. With longest = 40, taken is 44 and a text wider than 56 triggers
    // it; with longest = 36, taken is 40 and nothing does. Testing kTermWidth >= taken first keeps
    // the unsigned subtraction from wrapping.
    if (kTermWidth >= taken && static_cast<double>(taken) / kTermWidth > 0.40 &&
        display_width(r.text) > kTermWidth - taken) {
      return true;
    }
  }
  return false;
}

void write_rows(std::string& out, const std::vector<Row>& rows, std::size_t column, std::size_t longest) {
  bool next_line = needs_next_line(rows, longest);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out += "\n";
    std::string line = std::string(kTab) + rows[i].left;
    if (!rows[i].text.empty()) {
      if (next_line) {
        line += "\n" + std::string(kTab) + std::string(8, ' ');
      } else {
        // The column must be at least as wide as the indented left part, since this unsigned
        // subtraction would wrap otherwise. Callers ensure it by measuring every left part that
        // can exceed the minimum of 2.
        line += std::string(column - display_width(line), ' ');
      }
      line += rows[i].text;
    }
    out += line;
  }
}

std::string help_text_of(const ArgSpec& arg, const EnvLookup* env) {
  std::string text(arg.help);
  std::string notes = spec_notes(arg, env);
  if (!notes.empty()) text += (text.empty() ? "" : " ") + notes;
  return text;
}

void write_subcommands(std::string& out, const CommandView& view) {
  std::vector<Row> rows;
  std::size_t longest = 2;
  for (const CommandSpec* sub : view.subcommands()) {
    std::string text(sub->about);
    if (!sub->alias.empty()) text += (text.empty() ? "" : " ") + std::string("[aliases: ") + std::string(sub->alias) + "]";
    rows.push_back({std::string(sub->name), text});
    longest = std::max(longest, display_width(sub->name));
  }
  out += "Commands:\n";
  write_rows(out, rows, longest + 2 * kTab.size(), longest);
}

void write_positionals(std::string& out, const std::vector<const ArgSpec*>& args, const EnvLookup* env) {
  std::vector<Row> rows;
  std::size_t longest = 2;
  for (const ArgSpec* a : args) {
    rows.push_back({arg_display(*a), help_text_of(*a, env)});
    longest = std::max(longest, display_width(rows.back().left));
  }
  out += "Arguments:\n";
  write_rows(out, rows, longest + 2 * kTab.size(), longest);
}

void write_options(std::string& out, std::vector<ViewArg> args, const EnvLookup* env) {
  // Declaration order first; among equals, short letters before long names.
  auto key = [](const ArgSpec& a) {
    if (a.short_name) {
      // Builds a key that ignores case but puts lower case first: 'r' gives "r0" and 'R' gives
      // "r1". Equal order numbers occur between own and inherited options, and between -h and -V,
      // where "h0" sorts before "v1".
      std::string k(1, static_cast<char>(std::tolower(static_cast<unsigned char>(a.short_name))));
      k += std::islower(static_cast<unsigned char>(a.short_name)) ? '0' : '1';
      return k;
    }
    return std::string(a.long_name);
  };
  std::stable_sort(args.begin(), args.end(), [&](const ViewArg& x, const ViewArg& y) {
    // The tuples refer to key strings that are temporaries, which live until this full expression
    // ends. Storing the tuples in variables first would leave dangling references.
    return std::forward_as_tuple(x.order, key(*x.spec)) < std::forward_as_tuple(y.order, key(*y.spec));
  });
  std::vector<Row> rows;
  std::size_t longest = 2;
  for (const ViewArg& va : args) {
    const ArgSpec& a = *va.spec;
    std::string display = arg_display(a);
    // Short-only flags do not widen the column; everything else does.
    if (a.takes_value() || !a.long_name.empty() || a.short_name == 0) longest = std::max(longest, display_width(display));
    std::string left;
    if (a.short_name) {
      left = std::string("-") + a.short_name;
      if (!a.long_name.empty()) left += ", " + display;
      else if (a.takes_value()) left = display;
    } else {
      // Four spaces stand in for "-x, ", so long names line up whether or not there is a short
      // letter.
      left = "    " + display;
    }
    rows.push_back({left, help_text_of(a, env)});
  }
  out += "Options:\n";
  // The extra 4 is the width of the short-letter prefix, which longest does not include.
  write_rows(out, rows, longest + 4 + 2 * kTab.size(), longest);
}

}  // namespace

std::string render_help(const CommandView& view) {
  std::string out;
  if (!view.spec->about.empty()) out += std::string(view.spec->about) + "\n\n";
  out += "Usage: " + help_usage(view) + "\n\n";

  std::vector<std::string> sections;
  if (view.has_subcommands()) {
    std::string s;
    write_subcommands(s, view);
    sections.push_back(std::move(s));
  }
  std::vector<const ArgSpec*> positionals;
  for (const ArgSpec* p : view.positionals) {
    if (!p->hidden) positionals.push_back(p);
  }
  if (!positionals.empty()) {
    std::string s;
    write_positionals(s, positionals, view.env);
    sections.push_back(std::move(s));
  }
  std::vector<ViewArg> options;
  // view.args also lists the positionals, which already have their own section, so they are
  // filtered out here.
  for (const ViewArg& a : view.args) {
    if (!a.spec->is_positional() && !a.spec->hidden) options.push_back(a);
  }
  if (!options.empty()) {
    std::string s;
    write_options(s, std::move(options), view.env);
    sections.push_back(std::move(s));
  }
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i) out += "\n\n";
    out += sections[i];
  }
  if (!view.spec->after_help.empty()) out += "\n\n" + std::string(view.spec->after_help);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  out += "\n";
  return out;
}

}  // namespace pelk::cli

