/*
 * Turns the words of a command line into nested Matches, or into a finished text for help, version
 * or a usage error. One LevelParser serves each command level: it consumes words until it meets a
 * subcommand, then runs a child parser on the same words, cursor and global values. Typed values
 * pass through react, which checks and stores them. Once the child is done, the level adds
 * globals, environment values and defaults, then validates. This order is needed because a global
 * typed deeper must be known before its owner fills its gaps. The first failure returned ends the
 * parse at all levels.
 */
#include "cli/args/parser.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli/args/help.h"
#include "cli/args/suggest.h"
#include "cli/args/usage.h"
#include "cli/args/values.h"

namespace pelk::cli {
namespace {

using Failed = std::unexpected<ParseFailure>;
using Step = std::expected<void, ParseFailure>;

// Returns the failure from the enclosing function. Failed converts to any std::expected with a
// ParseFailure error, so this works both in functions that return Step and in those that return an
// Outcome.
#define PELK_TRY_STEP(expr)              \
  do {                                   \
    if (auto step_ = (expr); !step_) {   \
      return Failed(std::move(step_.error())); \
    }                                    \
  } while (0)

Failed usage_error(ParseErrorText text) {
  return Failed(ParseFailure{ParseFailure::Kind::Usage, render_parse_error(text)});
}

std::string visible_values_list(const ArgSpec& arg) {
  std::string out;
  if (arg.kind == ValueKind::Flag) return "true, false";
  for_each_word(arg.possible_values, [&](std::string_view w) {
    if (!out.empty()) out += ", ";
    out += w;
  });
  return out;
}

// The views point into the static tables, so they stay valid after the return. Hidden values are
// left out and therefore are not suggested either.
std::vector<std::string_view> visible_values(const ArgSpec& arg) {
  if (arg.kind == ValueKind::Flag) return {"true", "false"};
  std::vector<std::string_view> out;
  for_each_word(arg.possible_values, [&](std::string_view w) { out.push_back(w); });
  return out;
}

// Global values given on the command line, the deepest level's winning; shared by all levels.
struct GlobalValues {
  std::vector<MatchedArg> given;

  // Replaces the whole entry instead of appending. A child level parses its words after its
  // parent's, so for a repeatable global typed at both levels the child's list is the one kept.
  void record(const MatchedArg& arg) {
    for (MatchedArg& g : given) {
      if (g.spec->id == arg.spec->id) {
        g = arg;
        return;
      }
    }
    given.push_back(arg);
  }
  const MatchedArg* find(std::string_view id) const {
    for (const MatchedArg& g : given) {
      if (g.spec->id == id) return &g;
    }
    return nullptr;
  }
};

// What the previous word left open: nothing, an option that waits for its value, or a positional
// that takes several words.
enum class State { ValuesDone, Opt, Pos };

class LevelParser {
 public:
  // The cursor, the globals and the matches are references held by the caller. Sharing the cursor
  // lets a child level continue exactly where its parent stopped.
  LevelParser(const CommandView& view, std::span<const std::string_view> args, std::size_t& cursor,
              const ParseSettings& settings, GlobalValues& globals, Matches& m)
      : view_(view), args_(args), cursor_(cursor), settings_(settings), globals_(globals), m_(m) {}

  Step run();

 private:
  // HyphenValue tells run() to treat a dashed word as a plain one, which then goes to the waiting
  // option or to the current positional.
  enum class Outcome { Handled, HyphenValue };

  Step react(const ArgSpec* arg, std::vector<std::string> raw, ValueSource source = ValueSource::CommandLine);
  Step take_env_value(const ArgSpec& arg, std::string value);
  Step value_problem(const ArgSpec& arg, std::string_view value, const ValueProblem& p);
  Step resolve_pending();
  Step start_option(const ArgSpec* arg, std::optional<std::string_view> attached);
  std::expected<Outcome, ParseFailure> parse_long(std::string_view word);
  std::expected<Outcome, ParseFailure> parse_short(std::string_view word);
  // The state is tested first because state_arg_ is not reset when a value is complete and may
  // still name an earlier argument.
  bool state_allows_hyphen() const { return state_ != State::ValuesDone && state_arg_ && state_arg_->hyphen_values; }
  std::vector<const ArgSpec*> used_args() const;
  Failed unknown_long(std::string_view name);
  Failed unmatched_word(std::string_view word);
  Failed help_subcommand();
  Step finish_values();
  Step validate();
  Step check_conflicts();
  Step check_required();

  const CommandView& view_;
  std::span<const std::string_view> args_;
  std::size_t& cursor_;
  const ParseSettings& settings_;
  GlobalValues& globals_;
  Matches& m_;

  const ArgSpec* pending_ = nullptr;  // an option still waiting for its value
  State state_ = State::ValuesDone;
  const ArgSpec* state_arg_ = nullptr;
  // Index of the positional that takes the next plain word. It does not move past a positional
  // that takes several words.
  std::size_t pos_ = 0;
  // Set by "--" or by the first word of a trailing positional. From then on this level reads no
  // word as an option or subcommand.
  bool trailing_ = false;
};

std::vector<const ArgSpec*> LevelParser::used_args() const {
  std::vector<const ArgSpec*> out;
  for (const MatchedArg& a : m_.args) {
    if (a.source == ValueSource::CommandLine && !a.spec->hidden) out.push_back(a.spec);
  }
  return out;
}

Step LevelParser::value_problem(const ArgSpec& arg, std::string_view value, const ValueProblem& p) {
  ParseErrorText e;
  std::string shown = arg_display(arg);
  switch (p.kind) {
    case ValueProblem::Kind::Missing:
    case ValueProblem::Kind::NotPossible: {
      // An option without a value and one given an empty text that is not allowed read the same to
      // the user, so both kinds share this message.
      if (value.empty()) {
        e.message = fmt::format("a value is required for '{}' but none was supplied", shown);
      } else {
        e.message = fmt::format("invalid value '{}' for '{}'", value, shown);
        auto close = similar_names(value, visible_values(arg));
        if (!close.empty()) {
          e.similar_kind = "value";
          // Of several close values, the last in the list is taken as the best and is the only one
          // shown.
          e.similar = {close.back()};
        }
      }
      std::string list = visible_values_list(arg);
      if (!list.empty()) e.message += "\n  [possible values: " + list + "]";
      break;
    }
    case ValueProblem::Kind::Invalid:
      e.message = fmt::format("invalid value '{}' for '{}': {}", value, shown, p.cause);
      break;
    case ValueProblem::Kind::Utf8:
      // The value itself is not repeated in the message, since its bytes are not valid text.
      e.message = "invalid UTF-8 was detected in one or more arguments";
      e.usage = help_usage(view_);
      break;
  }
  return usage_error(std::move(e));
}

Step LevelParser::react(const ArgSpec* arg, std::vector<std::string> raw, ValueSource source) {
  // Help and version leave as failures at once, before any validation, so `--help` works even when
  // required arguments are missing.
  if (arg->kind == ValueKind::Help) {
    return Failed(ParseFailure{ParseFailure::Kind::Help, render_help(view_)});
  }
  if (arg->kind == ValueKind::Version) {
    return Failed(ParseFailure{ParseFailure::Kind::Version, fmt::format("{} {}\n", view_.spec->name, settings_.version)});
  }
  MatchedArg* existing = m_.find(arg->id);
  // A repeat counts only when both uses are typed. The lookup goes by id, so two rows that share
  // an id also share this limit.
  if (source == ValueSource::CommandLine && existing && existing->source == ValueSource::CommandLine &&
      !arg->multiple) {
    std::string shown = arg_display(*arg);
    return usage_error({.message = fmt::format("the argument '{}' cannot be used multiple times", shown),
                        .usage = help_usage(view_)});
  }
  std::vector<std::string> values;
  // A typed flag carries no text, so "true" is stored for it. From the environment or a default, a
  // flag takes the path below with its text given.
  if (arg->kind == ValueKind::Flag && source == ValueSource::CommandLine) {
    values.emplace_back("true");
  } else {
    // Reached with no text when resolve_pending reports an option that never got its value.
    if (raw.empty()) return value_problem(*arg, "", {ValueProblem::Kind::Missing, {}});
    for (std::string& v : raw) {
      if (!arg->split_commas) {
        values.push_back(std::move(v));
        continue;
      }
      std::size_t start = 0;
      while (true) {
        std::size_t comma = v.find(',', start);
        // Empty pieces are kept: "a,,b" gives "a", "" and "b". For the last piece comma is npos,
        // and substr cuts the oversized length at the end of the text.
        values.push_back(v.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    // All pieces are checked before any is stored, so a bad piece leaves the matches unchanged.
    for (const std::string& v : values) {
      if (auto problem = check_value(*arg, v)) return value_problem(*arg, v, *problem);
    }
  }
  // The same source appends, which keeps repeated options in typing order; a different source
  // replaces the values and the source together.
  if (existing && existing->source == source) {
    for (std::string& v : values) existing->values.push_back(std::move(v));
  } else if (existing) {
    existing->source = source;
    existing->values = std::move(values);
  } else {
    m_.args.push_back({arg, source, std::move(values)});
    existing = &m_.args.back();
  }
  // The level's whole accumulated entry is recorded, not just the new value, because record()
  // overwrites. Environment values and defaults are not shared this way; the level that owns the
  // argument resolves them.
  if (arg->global && source == ValueSource::CommandLine) globals_.record(*existing);
  return {};
}

// A value from the option's environment variable. An error names the variable, not the option
// the user never typed; a flag takes the usual yes/no spellings there.
Step LevelParser::take_env_value(const ArgSpec& arg, std::string value) {
  if (arg.kind == ValueKind::Flag) {
    auto on = env_flag_value(value);
    if (!on) {
      return usage_error({.message = fmt::format("invalid value '{}' for the environment variable {} (use 1 or 0, "
                                                 "true or false, yes or no)",
                                                 value, arg.env)});
    }
    // Spellings such as "yes" or "1" are reduced to the two words that Matches::take_flag
    // understands.
    value = *on ? "true" : "false";
  } else if (auto problem = check_value(arg, value)) {
    std::string cause = problem->cause.empty() ? std::string() : ": " + problem->cause;
    if (problem->kind == ValueProblem::Kind::Utf8) cause = ": not valid UTF-8";
    return usage_error({.message = fmt::format("invalid value '{}' for the environment variable {}{}", value,
                                               arg.env, cause)});
  }
  return react(&arg, {std::move(value)}, ValueSource::Env);
}

// An option that takes a value: the value attached to it, or else the next word.
Step LevelParser::start_option(const ArgSpec* arg, std::optional<std::string_view> attached) {
  // An attached value may be empty: `--name=` passes "" to the check and does not wait for another
  // word, while `--name` alone does.
  if (attached) {
    PELK_TRY_STEP(react(arg, {std::string(*attached)}));
    state_ = State::ValuesDone;
    return {};
  }
  pending_ = arg;
  state_ = State::Opt;
  state_arg_ = arg;
  return {};
}

// Fails whenever an option is waiting: pending options take a value, and react refuses them
// without one. It is called before anything that would end the wait, so that a missing value is
// not passed over in silence.
Step LevelParser::resolve_pending() {
  if (!pending_) return {};
  const ArgSpec* arg = pending_;
  pending_ = nullptr;
  return react(arg, {});
}

std::expected<LevelParser::Outcome, ParseFailure> LevelParser::parse_long(std::string_view word) {
  std::string_view body = word.substr(2);
  // Splits at the first '=' only, so `--set=a=b` has the name "set" and the value "a=b".
  std::size_t eq = body.find('=');
  std::string_view name = body.substr(0, eq);
  std::optional<std::string_view> attached;
  if (eq != std::string_view::npos) attached = body.substr(eq + 1);

  // Tested before the lookup, so an argument that accepts hyphen values takes even a word that
  // names a known option.
  if (state_allows_hyphen()) return Outcome::HyphenValue;
  if (const ArgSpec* arg = view_.find_long(name)) {
    PELK_TRY_STEP(resolve_pending());
    if (arg->takes_value()) {
      PELK_TRY_STEP(start_option(arg, attached));
      return Outcome::Handled;
    }
    // A flag accepts no text, so `--flag=x` is refused even if x is "true".
    if (attached) {
      std::vector<const ArgSpec*> used;
      for (const ArgSpec* a : used_args()) {
        if (!a->required) used.push_back(a);
      }
      used.push_back(arg);
      return usage_error({.message = fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                                 *attached, arg_display(*arg)),
                          .usage = usage_for(view_, used)});
    }
    PELK_TRY_STEP(react(arg, {}));
    state_ = State::ValuesDone;
    return Outcome::Handled;
  }
  // An option still waiting for its value does not hand a dashed word on to the positional.
  if (const ArgSpec* p = view_.positional(pos_); p && p->hyphen_values && state_ != State::Opt) {
    return Outcome::HyphenValue;
  }
  return unknown_long(name);
}

std::expected<LevelParser::Outcome, ParseFailure> LevelParser::parse_short(std::string_view word) {
  std::string_view body = word.substr(1);
  if (state_allows_hyphen()) return Outcome::HyphenValue;
  if (const ArgSpec* p = view_.positional(pos_); p && p->hyphen_values && state_ != State::Opt) {
    // One unknown letter is enough to make the entire word a value. With no option '5', "-5" goes
    // to the positional, while a word made up of known letters is still read as options.
    bool unknown_letter = std::any_of(body.begin(), body.end(), [&](char c) { return !view_.find_short(c); });
    if (unknown_letter) return Outcome::HyphenValue;
  }
  // Walks a cluster letter by letter. In "-vn5", with v a flag and n an option that takes a value,
  // v is stored first and then n receives "5".
  for (std::size_t i = 0; i < body.size(); ++i) {
    const ArgSpec* arg = view_.find_short(body[i]);
    if (!arg) {
      (void)resolve_pending();
      std::string shown = std::string("-") + body[i];
      // The unknown letter is the error reported; that an earlier option also lacks its value is
      // ignored.
      ParseErrorText e{.message = fmt::format("unexpected argument '{}' found", shown), .usage = help_usage(view_)};
      if (!trailing_ && !view_.positionals.empty()) {
        e.tips.push_back(fmt::format("to pass '{}' as a value, use '-- {}'", shown, shown));
      }
      return usage_error(std::move(e));
    }
    PELK_TRY_STEP(resolve_pending());
    if (!arg->takes_value()) {
      PELK_TRY_STEP(react(arg, {}));
      state_ = State::ValuesDone;
      continue;
    }
    std::string_view rest = body.substr(i + 1);
    bool has_eq = !rest.empty() && rest.front() == '=';
    // One '=' after the letter is a separator: "-n5" and "-n=5" both give "5", and "-n=" gives an
    // empty value. A bare "-n" waits for the next word.
    if (has_eq) rest.remove_prefix(1);
    std::optional<std::string_view> attached;
    if (!rest.empty() || has_eq) attached = rest;
    PELK_TRY_STEP(start_option(arg, attached));
    return Outcome::Handled;
  }
  return Outcome::Handled;
}

// Looks for a hint in three steps, each tried only if the ones before found nothing: a similar
// name at this level, a name other commands use for one of its options, and a similar option of a
// subcommand that appears later on the line.
Failed LevelParser::unknown_long(std::string_view name) {
  (void)resolve_pending();
  std::vector<std::string_view> longs;
  for (const ViewArg& a : view_.args) {
    if (!a.spec->long_name.empty()) longs.push_back(a.spec->long_name);
  }
  auto close = similar_names(name, longs);
  std::optional<std::string> best;
  if (!close.empty()) best = close.back();
  // The name another command gives the same option points to this command's own.
  for (const ViewArg& a : view_.args) {
    if (!best && !a.spec->hidden && word_list_contains(a.spec->named_elsewhere, name)) best = a.spec->long_name;
  }

  // Failing that, an option of a subcommand named later on the line.
  std::optional<std::pair<std::string, std::string>> in_sub;  // (subcommand, option)
  if (!best) {
    std::size_t best_position = SIZE_MAX;
    for (const CommandSpec* sub : view_.spec->subcommands) {
      CommandView sv = make_child_view(view_, *sub);
      std::vector<std::string_view> sub_longs;
      for (const ViewArg& a : sv.args) {
        if (!a.spec->long_name.empty()) sub_longs.push_back(a.spec->long_name);
      }
      auto sub_close = similar_names(name, sub_longs);
      if (sub_close.empty()) continue;
      // The search starts at the first word not yet read. Among the subcommands that have a close
      // option, the one whose name comes earliest on the line wins, whatever its place in the
      // table.
      for (std::size_t i = cursor_; i < args_.size(); ++i) {
        if (args_[i] == sub->name && i < best_position) {
          best_position = i;
          in_sub = {std::string(sub->name), sub_close.back()};
        }
      }
    }
  }

  std::vector<const ArgSpec*> used = used_args();
  if (best) {
    // The suggested option is shown in the usage line, unless it is hidden or already there.
    if (const ArgSpec* a = view_.find_long(*best); a && !a->hidden &&
                                                   std::find(used.begin(), used.end(), a) == used.end()) {
      used.push_back(a);
    }
  }
  bool any_trailing = std::any_of(view_.positionals.begin(), view_.positionals.end(),
                                  [](const ArgSpec* p) { return p->trailing; });
  // With a good suggestion, the "--" tip would only distract, unless a trailing positional makes
  // it likely that the word was meant as a value.
  bool suggest_dashes = (!best || any_trailing) && !trailing_ && !view_.positionals.empty();

  ParseErrorText e{.message = fmt::format("unexpected argument '--{}' found", name), .usage = usage_for(view_, used)};
  if (best) {
    e.similar_kind = "argument";
    e.similar = {"--" + *best};
  }
  if (suggest_dashes) e.tips.push_back(fmt::format("to pass '--{}' as a value, use '-- --{}'", name, name));
  if (in_sub) e.tips.push_back(fmt::format("'{} --{}' exists", in_sub->first, in_sub->second));
  return usage_error(std::move(e));
}

// A word that no positional takes: a stray subcommand name after "--", a mistyped subcommand, or a
// surplus argument.
Failed LevelParser::unmatched_word(std::string_view word) {
  std::string usage = help_usage(view_);
  // After "--", subcommand names are no longer recognised, so a valid name here points to the
  // dashes as the mistake.
  if (trailing_ && view_.find_subcommand(word)) {
    return usage_error({.message = "unexpected argument '--' found",
                        .tips = {fmt::format("subcommand '{}' exists; to use it, remove the '--' before it", word)},
                        .usage = usage});
  }
  bool looks_like_option = word.size() > 1 && word.front() == '-';
  bool suggest_dashes = !trailing_ && !view_.positionals.empty() && looks_like_option;
  if (view_.has_subcommands()) {
    std::vector<std::string_view> names;
    for (const CommandSpec* sub : view_.subcommands()) {
      names.push_back(sub->name);
      if (!sub->alias.empty()) names.push_back(sub->alias);
    }
    auto close = similar_names(word, names);
    if (!close.empty()) {
      ParseErrorText e{.message = fmt::format("unrecognized subcommand '{}'", word),
                       .similar_kind = "subcommand",
                       .similar = close,
                       .usage = usage};
      if (suggest_dashes) e.tips.push_back(fmt::format("to pass '{}' as a value, use '{} -- {}'", word, view_.path, word));
      return usage_error(std::move(e));
    }
    // Without positionals a plain word can only have been meant as a subcommand. With them, and
    // with no similar name, it is reported as a surplus argument below.
    if (view_.positionals.empty()) {
      return usage_error({.message = fmt::format("unrecognized subcommand '{}'", word), .usage = usage});
    }
  }
  ParseErrorText e{.message = fmt::format("unexpected argument '{}' found", word), .usage = usage};
  if (suggest_dashes) e.tips.push_back(fmt::format("to pass '{}' as a value, use '-- {}'", word, word));
  return usage_error(std::move(e));
}

// `help` followed by a path of subcommand names shows that command's help.
Failed LevelParser::help_subcommand() {
  CommandView current = view_;
  // Every remaining word is taken as a name and moves one level down, so `help host add` renders
  // the view of "host add". With no further words the current command's help is shown. An unknown
  // name is reported with the usage of the deepest command reached.
  for (std::size_t i = cursor_; i < args_.size(); ++i) {
    const CommandSpec* sub = current.find_subcommand(args_[i]);
    if (!sub) {
      return usage_error({.message = fmt::format("unrecognized subcommand '{}'", args_[i]),
                          .usage = help_usage(current)});
    }
    current = make_child_view(current, *sub);
  }
  cursor_ = args_.size();
  return Failed(ParseFailure{ParseFailure::Kind::Help, render_help(current)});
}

Step LevelParser::run() {
  const CommandSpec* chosen = nullptr;
  while (cursor_ < args_.size()) {
    std::string_view word = args_[cursor_++];
    if (!trailing_) {
      // Inside a positional that takes several words, names are not looked up, so a word equal to
      // a subcommand name becomes one more value.
      if (view_.has_subcommands() && state_ != State::Pos) {
        if (const CommandSpec* sub = view_.find_subcommand(word)) {
          if (sub == &help_command_spec()) return help_subcommand();
          chosen = sub;
          break;
        }
      }
      if (word == "--") {
        // If the open argument accepts hyphen values, "--" is not a separator but that argument's
        // value, and it falls through to be stored below.
        if (!state_allows_hyphen()) {
          trailing_ = true;
          continue;
        }
      } else if (word.size() > 2 && word.starts_with("--")) {
        auto outcome = parse_long(word);
        if (!outcome) return Failed(std::move(outcome.error()));
        if (*outcome == Outcome::Handled) continue;
      } else if (word.size() > 1 && word.front() == '-') {
        auto outcome = parse_short(word);
        if (!outcome) return Failed(std::move(outcome.error()));
        if (*outcome == Outcome::Handled) continue;
      }
      if (state_ == State::Opt) {
        const ArgSpec* arg = pending_;
        pending_ = nullptr;
        PELK_TRY_STEP(react(arg, {std::string(word)}));
        state_ = State::ValuesDone;
        continue;
      }
    }
    const ArgSpec* p = view_.positional(pos_);
    if (!p) {
      (void)resolve_pending();
      return unmatched_word(word);
    }
    // Set before the next word is read, so dashed words after this one are no longer taken as
    // options. This first word has already been through the option checks above.
    if (p->trailing) trailing_ = true;
    // Matters after "--": in `--name -- x` the option is still waiting, and x must not hide its
    // missing value.
    PELK_TRY_STEP(resolve_pending());
    PELK_TRY_STEP(react(p, {std::string(word)}));
    // pos_ stays put, so all later plain words go to this positional, even after an option in
    // between. A positional declared after it would therefore receive nothing.
    if (p->multiple) {
      state_ = State::Pos;
      state_arg_ = p;
    } else {
      ++pos_;
      state_ = State::ValuesDone;
    }
  }
  // Catches an option that is the last word of the line or stands right before a subcommand.
  PELK_TRY_STEP(resolve_pending());

  if (chosen) {
    CommandView child = make_child_view(view_, *chosen);
    auto sub = std::make_unique<Matches::Subcommand>();
    sub->name = std::string(chosen->name);
    sub->matches.command = chosen;
    LevelParser child_parser(child, args_, cursor_, settings_, globals_, sub->matches);
    // The child runs completely, its own validation included, before this level is checked, so an
    // error in the child's arguments is reported ahead of one here.
    PELK_TRY_STEP(child_parser.run());
    m_.subcommand = std::move(sub);
  }
  PELK_TRY_STEP(finish_values());
  return validate();
}

// Counts of several-word positionals, then the values not typed: globals given deeper down, the
// environment, defaults.
Step LevelParser::finish_values() {
  for (const ArgSpec* p : view_.positionals) {
    if (!p->multiple || p->min_values <= 1) continue;
    const MatchedArg* a = m_.find(p->id);
    // A positional with no words at all passes; whether it may be absent is for check_required to
    // decide.
    if (a && a->values.size() < p->min_values) {
      std::size_t n = a->values.size();
      return usage_error({.message = fmt::format("{} values required by '{}'; only {} {}", p->min_values,
                                                 arg_display(*p), n, n > 1 ? "were provided" : "was provided"),
                          .usage = help_usage(view_)});
    }
  }
  // Covers only the arguments this command declares. Inherited globals are completed at the level
  // that owns them, once its children have been parsed.
  for (const ArgSpec& arg : view_.spec->args) {
    if (arg.global) {
      // A typed global beats the environment and the default, and the deepest one replaces a value
      // typed at this level.
      if (const MatchedArg* g = globals_.find(arg.id)) {
        if (MatchedArg* own = m_.find(arg.id)) {
          *own = *g;
        } else {
          m_.args.push_back(*g);
        }
        continue;
      }
    }
    if (m_.find(arg.id)) continue;
    if (!arg.env.empty() && settings_.env) {
      // A variable that is set but empty counts as not set, so the default still applies.
      if (auto value = settings_.env(arg.env); value && !value->empty()) {
        PELK_TRY_STEP(take_env_value(arg, std::move(*value)));
        continue;
      }
    }
    if (arg.kind == ValueKind::Flag) {
      // Stored even when nothing was given, so that reading a flag finds a value. The source stays
      // Default, so the flag does not count as present in the checks that follow.
      m_.args.push_back({&arg, ValueSource::Default, {"false"}});
    } else if (!arg.default_value.empty()) {
      PELK_TRY_STEP(react(&arg, {std::string(arg.default_value)}, ValueSource::Default));
    }
  }
  return {};
}

Step LevelParser::validate() {
  if (!m_.subcommand) {
    bool any_typed = std::any_of(m_.args.begin(), m_.args.end(),
                                 [](const MatchedArg& a) { return a.source == ValueSource::CommandLine; });
    // Values from the environment do not count as typed. This test precedes the one for a missing
    // subcommand, so the full help replaces that shorter error; its kind is still Usage, which
    // gives exit code 64.
    if (view_.spec->help_when_empty && !any_typed) {
      return Failed(ParseFailure{ParseFailure::Kind::Usage, render_help(view_)});
    }
    if (view_.spec->subcommand_required) {
      std::string names;
      for (const CommandSpec* sub : view_.subcommands()) {
        names += names.empty() ? "" : ", ";
        names += sub->name;
        if (!sub->alias.empty()) names += ", " + std::string(sub->alias);
      }
      return usage_error(
          {.message = fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]",
                                  view_.path, names),
           .usage = help_usage(view_)});
    }
  }
  PELK_TRY_STEP(check_conflicts());
  return check_required();
}

// Looks in both rows, so it is enough for one of the two arguments to list the other.
bool in_conflict(const ArgSpec& a, const ArgSpec& b) {
  return word_list_contains(a.conflicts_with, b.id) || word_list_contains(b.conflicts_with, a.id);
}

Step LevelParser::check_conflicts() {
  std::vector<const ArgSpec*> present;
  for (const MatchedArg& a : m_.args) {
    // Environment values take part, so a variable can conflict with a typed option; defaults do
    // not.
    if (a.source != ValueSource::Default) present.push_back(a.spec);
  }
  // Stops at the first argument that has a conflict but names everything it clashes with. If a
  // clashes with b and c, the message lists both, and the usage line shows the typed arguments
  // without them.
  for (const ArgSpec* a : present) {
    std::vector<const ArgSpec*> against;
    for (const ArgSpec* b : present) {
      if (b != a && in_conflict(*a, *b) && std::find(against.begin(), against.end(), b) == against.end()) {
        against.push_back(b);
      }
    }
    if (against.empty()) continue;
    std::string message = fmt::format("the argument '{}' cannot be used with", arg_display(*a));
    if (against.size() == 1) {
      message += fmt::format(" '{}'", arg_display(*against.front()));
    } else {
      message += ":";
      for (const ArgSpec* b : against) message += "\n  " + arg_display(*b);
    }
    std::vector<const ArgSpec*> used;
    for (const ArgSpec* u : used_args()) {
      if (std::find(against.begin(), against.end(), u) == against.end()) used.push_back(u);
    }
    return usage_error({.message = std::move(message), .usage = usage_for(view_, used)});
  }
  return {};
}

// Collects what is missing from three rules: rows marked required, ids that a given argument
// requires, and rows required unless an alternative is present. Presence means typed or from the
// environment; a default does not satisfy a requirement.
Step LevelParser::check_required() {
  auto present = [&](std::string_view id) { return m_.has_explicit(id); };
  std::vector<const ArgSpec*> required;
  for (const ViewArg& a : view_.args) {
    if (a.spec->required) required.push_back(a.spec);
  }
  std::vector<const ArgSpec*> missing;
  auto add_missing = [&](const ArgSpec* a) {
    if (std::find(missing.begin(), missing.end(), a) == missing.end()) missing.push_back(a);
  };
  for (const MatchedArg& a : m_.args) {
    if (a.source == ValueSource::Default) continue;
    for_each_word(a.spec->requires_args, [&](std::string_view word) {
      if (word.find('|') == std::string_view::npos) {
        const ArgSpec* r = view_.find_id(word);
        // A single required id joins the required list, so the conflict exception below applies to
        // it. The "a|b" form goes directly to the missing list and has no such exception.
        if (r && std::find(required.begin(), required.end(), r) == required.end()) required.push_back(r);
        return;
      }
      // "a|b": one of them; when neither is there, the first is the one missing.
      bool given = false;
      const ArgSpec* first = nullptr;
      while (!word.empty()) {
        // For "a|b" the first pass takes id "a" and leaves "b"; the second finds no bar, takes "b"
        // and leaves nothing, which ends the loop. An id unknown at this level cannot become the
        // one named.
        const std::size_t bar = word.find('|');
        const std::string_view id = word.substr(0, bar);
        given = given || present(id);
        if (!first) first = view_.find_id(id);
        word = bar == std::string_view::npos ? std::string_view{} : word.substr(bar + 1);
      }
      if (!given && first) add_missing(first);
    });
  }
  for (const ArgSpec* r : required) {
    if (present(r->id)) continue;
    // A required argument that conflicts with one given is not missing.
    bool excused = std::any_of(m_.args.begin(), m_.args.end(), [&](const MatchedArg& m) {
      return m.source != ValueSource::Default && in_conflict(*r, *m.spec);
    });
    if (!excused) add_missing(r);
  }
  auto alternative_given = [&](const ArgSpec& a) {
    bool given = false;
    for_each_word(a.required_unless, [&](std::string_view id) { given = given || present(id); });
    return given;
  };
  for (const ViewArg& a : view_.args) {
    // Independent of the required mark: such a row is missing when it is absent and so are all of
    // its alternatives.
    if (a.spec->required_unless.empty() || present(a.spec->id)) continue;
    if (!alternative_given(*a.spec)) add_missing(a.spec);
  }
  if (missing.empty()) return {};
  // Name the positionals before a missing one too, so the list reads in order; one whose value
  // came through its option (`--cols` for COLS) is not missing.
  std::size_t highest = 0;
  for (const ArgSpec* a : missing) {
    if (a->is_positional()) highest = std::max(highest, view_.positional_index(a));
  }
  for (const ArgSpec* p : view_.positionals) {
    // With positionals A, B and C and only C missing, highest is 2, so A and B are added too if
    // they were not given, even when they are optional.
    if (view_.positional_index(p) < highest && !present(p->id) && !alternative_given(*p)) add_missing(p);
  }
  std::string message = "the following required arguments were not provided:";
  for (const ArgSpec* a : missing) {
    if (!a->is_positional()) message += "\n  " + arg_display(*a);
  }
  std::vector<const ArgSpec*> positionals;
  for (const ArgSpec* a : missing) {
    if (a->is_positional()) positionals.push_back(a);
  }
  // The missing list is in order of discovery, which can put a later positional first, so it is
  // sorted back into command-line order. Options were already written above.
  std::sort(positionals.begin(), positionals.end(), [&](const ArgSpec* x, const ArgSpec* y) {
    return view_.positional_index(x) < view_.positional_index(y);
  });
  for (const ArgSpec* p : positionals) message += "\n  " + arg_display(*p, true);
  // The usage line names what is required first, then what was given, then what is missing.
  std::vector<const ArgSpec*> used = required;
  for (const ArgSpec* a : used_args()) used.push_back(a);
  for (const ArgSpec* a : missing) used.push_back(a);
  return usage_error({.message = std::move(message), .usage = usage_for(view_, used)});
}

}  // namespace

// The words must not include the program name, because reading starts at index 0. Values are
// copied out of the words, but the result keeps pointers into the command tables, so those must
// outlive it.
std::expected<Matches, ParseFailure> parse_command_line(const CommandSpec& root, std::span<const std::string_view> args,
                                                        const ParseSettings& settings) {
  CommandView view = make_root_view(root);
  // Lets help show the current values of variables. Child views copy this pointer, so the settings
  // must last for the whole parse.
  view.env = &settings.env;
  Matches m;
  m.command = &root;
  GlobalValues globals;
  std::size_t cursor = 0;
  LevelParser parser(view, args, cursor, settings, globals, m);
  if (auto step = parser.run(); !step) return std::unexpected(std::move(step.error()));
  return m;
}

}  // namespace pelk::cli
