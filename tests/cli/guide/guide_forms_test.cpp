// Every command form the manual and its topics show goes through the real command-line parser, so
// the guide cannot teach a form the parser refuses. A form is a line of a code block (with its
// indented continuation lines) or a backticked span that starts with "pelk "; its notation:
// [optional], (required alternatives), A | B alternatives, a|b|c values, NAME... for repeatable words.
// The exit codes and state words the guide names are held to those the program's printers give.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/guide/manual.h"
#include "cli/commands/parse_support.h"
#include "cli/render/exec_text.h"
#include "cli/render/job_text.h"
#include "cli/render/operation_text.h"
#include "cli/render/session_list_text.h"
#include "cli/render/session_printer.h"
#include "core/json/value.h"
#include "core/protocol/enums.h"
#include "core/protocol/operation_record.h"
#include "core/protocol/result_codec.h"
#include "core/protocol/session_records.h"
#include "engine/exec/remote_command.h"

namespace pelk::cli::test {
namespace {

// The forms of a text: code-block lines starting with "pelk " (with their continuation lines) and
// backticked spans starting with "pelk ".
std::vector<std::string> command_forms(std::string_view text) {
  std::vector<std::string> forms;
  bool in_block = false;
  bool continuing = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("```")) {
      in_block = !in_block;
      continuing = false;
      continue;
    }
    if (in_block) {
      if (line.starts_with("pelk ")) {
        forms.emplace_back(line);
        continuing = true;
      } else if (continuing && line.starts_with(" ")) {
        forms.back() += " ";
        forms.back() += line;
      } else {
        continuing = false;
      }
      continue;
    }
    for (std::size_t open = line.find('`'); open != std::string_view::npos;) {
      std::size_t close = line.find('`', open + 1);
      if (close == std::string_view::npos) break;
      std::string_view span = line.substr(open + 1, close - open - 1);
      if (span.starts_with("pelk ")) forms.emplace_back(span);
      open = line.find('`', close + 1);
    }
  }
  return forms;
}

struct Token {
  std::string text;
  bool quoted = false;
  std::size_t quote_from = 0;  // of a quoted word: where its first quoted part begins in `text`
  std::size_t quote_to = 0;    // and where its last one ends
};

// Words split at blanks outside quotes (the quotes dropped, "" an empty word); brackets and parens
// at a word's edges become words of their own. A bracket inside a word ("H[,H2|@group]") is notation
// for other spellings of the same value: the word keeps what stands before it.
std::vector<Token> tokenize(std::string_view form) {
  std::vector<Token> raw;
  std::size_t i = 0;
  while (i < form.size()) {
    if (form[i] == ' ') {
      ++i;
      continue;
    }
    Token t;
    while (i < form.size() && form[i] != ' ') {
      if (form[i] == '\'' || form[i] == '"') {
        const char quote = form[i];
        std::size_t close = form.find(quote, i + 1);
        if (close == std::string_view::npos) close = form.size();
        if (!t.quoted) t.quote_from = t.text.size();
        t.text += form.substr(i + 1, close - i - 1);
        t.quote_to = t.text.size();
        t.quoted = true;
        i = close + 1;
        continue;
      }
      t.text += form[i++];
    }
    raw.push_back(std::move(t));
  }
  std::vector<Token> out;
  for (Token& t : raw) {
    if (t.quoted) {
      // Brackets outside the quotes still open and close groups ("[--respond 'REGEX=>TEXT']").
      for (std::size_t k = 0; k < t.quote_from; ++k) out.push_back({std::string(1, t.text[k])});
      std::vector<Token> closers;
      for (std::size_t k = t.quote_to; k < t.text.size(); ++k) closers.push_back({std::string(1, t.text[k])});
      out.push_back({t.text.substr(t.quote_from, t.quote_to - t.quote_from), true});
      for (auto& c : closers) out.push_back(std::move(c));
      continue;
    }
    std::string word = t.text;
    std::size_t lead = 0;
    while (lead < word.size() && (word[lead] == '[' || word[lead] == '(')) out.push_back({std::string(1, word[lead++])});
    word.erase(0, lead);
    // Only the closers beyond those of an inner bracket end groups.
    std::size_t inner_opens = 0;
    if (std::size_t inner = word.find('['); inner != std::string::npos) {
      inner_opens = static_cast<std::size_t>(std::count(word.begin() + static_cast<std::ptrdiff_t>(inner), word.end(), '['));
    }
    std::vector<Token> closers;
    while (!word.empty() && (word.back() == ']' || word.back() == ')')) {
      if (word.back() == ']' && inner_opens > 0) --inner_opens;
      else closers.insert(closers.begin(), Token{std::string(1, word.back())});
      word.pop_back();
    }
    if (std::size_t inner = word.find('['); inner != std::string::npos) word.erase(inner);
    if (!word.empty()) out.push_back({word});
    for (auto& c : closers) out.push_back(std::move(c));
  }
  return out;
}

// The notation as a tree: a sequence of words and groups; a group holds alternatives.
struct Seq;
struct Item {
  std::vector<std::string> words;             // a word: its spellings (a|b|c), else one
  bool quoted = false;                        // a quoted word is taken as it stands
  std::vector<std::shared_ptr<Seq>> choices;  // a group: its alternatives
  bool optional = false;
  bool is_group() const { return !choices.empty(); }
};
struct Seq {
  std::vector<Item> items;
};

// Reads alternatives up to `closer` (0: the end); "|" separates them.
std::vector<std::shared_ptr<Seq>> read_choices(const std::vector<Token>& tokens, std::size_t& at, char closer,
                                               std::string& problem) {
  std::vector<std::shared_ptr<Seq>> choices{std::make_shared<Seq>()};
  while (at < tokens.size()) {
    const Token& t = tokens[at++];
    if (!t.quoted && (t.text == "]" || t.text == ")")) {
      if (t.text[0] != closer) problem = "unbalanced " + t.text;
      return choices;
    }
    if (!t.quoted && t.text == "|") {
      choices.push_back(std::make_shared<Seq>());
      continue;
    }
    Item item;
    if (!t.quoted && (t.text == "[" || t.text == "(")) {
      item.optional = t.text == "[";
      item.choices = read_choices(tokens, at, item.optional ? ']' : ')', problem);
    } else if (!t.quoted && t.text.size() > 1 && t.text.find('|') != std::string::npos) {
      std::size_t from = 0;
      for (std::size_t bar = t.text.find('|'); ; bar = t.text.find('|', from)) {
        item.words.push_back(t.text.substr(from, bar - from));
        if (bar == std::string::npos) break;
        from = bar + 1;
      }
    } else {
      item.words.push_back(t.text);
      item.quoted = t.quoted;
    }
    choices.back()->items.push_back(std::move(item));
  }
  if (closer != 0) problem = std::string("missing ") + closer;
  return choices;
}

bool is_placeholder(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
}

// Placeholders whose values the parser checks get a value it takes; "NAME..." stands for NAME.
std::string fill(std::string word, bool quoted) {
  if (quoted) return word;
  if (word.ends_with("...") && is_placeholder(std::string_view(word).substr(0, word.size() - 3))) {
    word.resize(word.size() - 3);
  }
  if (word == "N") return "3";
  if (word == "PORT") return "2222";
  if (word == "LINE") return "1";
  if (word == "LINES") return "50";
  if (word == "COLS") return "100";
  if (word == "ROWS") return "30";
  return word;
}

// Every choice point of the tree in a fixed order; `pick(point)` says which option it takes (for an
// optional group, one past its last alternative leaves it out).
struct Expander {
  std::function<std::size_t(std::size_t point, std::size_t options)> pick;
  std::size_t next = 0;
  std::vector<std::size_t> options;  // per point, filled by a first walk

  void walk(const Seq& seq, std::vector<std::string>& argv) {
    for (const Item& item : seq.items) {
      const std::size_t point = next++;
      const std::size_t count = item.is_group() ? item.choices.size() + (item.optional ? 1 : 0) : item.words.size();
      if (options.size() <= point) options.resize(point + 1);
      options[point] = count;
      const std::size_t chosen = pick(point, count);
      if (!item.is_group()) {
        argv.push_back(fill(item.words[chosen], item.quoted));
        continue;
      }
      // Every alternative is numbered in its order, taken or not, so a point keeps its number.
      for (std::size_t j = 0; j < item.choices.size(); ++j) {
        if (j == chosen) walk(*item.choices[j], argv);
        else skip(*item.choices[j]);
      }
    }
  }
  void skip(const Seq& seq) {
    for (const Item& item : seq.items) {
      const std::size_t point = next++;
      const std::size_t count = item.is_group() ? item.choices.size() + (item.optional ? 1 : 0) : item.words.size();
      if (options.size() <= point) options.resize(point + 1);
      options[point] = count;
      for (const auto& choice : item.choices) skip(*choice);
    }
  }
};

// The command lines a form stands for: every alternative and value once, each optional part both
// given and left out (the first alternative everywhere else), and the shortest line of all.
std::vector<std::vector<std::string>> command_lines(const Seq& form) {
  auto run = [&](auto pick) {
    Expander e{pick};
    std::vector<std::string> argv;
    e.walk(form, argv);
    return std::pair{argv, e.options};
  };
  auto [first, options] = run([](std::size_t, std::size_t) { return std::size_t{0}; });
  std::vector<std::vector<std::string>> out{first};
  out.push_back(run([](std::size_t, std::size_t count) { return count > 1 ? count - 1 : 0; }).first);
  for (std::size_t point = 0; point < options.size(); ++point) {
    for (std::size_t option = 1; option < options[point]; ++option) {
      out.push_back(run([&](std::size_t p, std::size_t) { return p == point ? option : 0; }).first);
    }
  }
  return out;
}

std::string joined_line(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + (a.empty() || a.find(' ') != std::string::npos ? "'" + a + "'" : a);
  return out;
}

TEST(GuideForms, EveryFormTheGuideShowsParses) {
  std::size_t forms = 0, lines = 0;
  for (std::string_view text : {guide::kGuideText, guide::kGuideTopicsText}) {
    for (const std::string& form : command_forms(text)) {
      SCOPED_TRACE(form);
      ++forms;
      auto tokens = tokenize(form);
      std::size_t at = 0;
      std::string problem;
      auto commands = read_choices(tokens, at, 0, problem);
      ASSERT_EQ(problem, "") << "the notation does not read";
      for (const auto& command : commands) {
        for (const auto& argv : command_lines(*command)) {
          ++lines;
          ASSERT_FALSE(argv.empty());
          ASSERT_EQ(argv.front(), "pelk") << joined_line(argv);
          std::vector<std::string_view> args(argv.begin() + 1, argv.end());
          auto parsed = parse(args);
          EXPECT_TRUE(parsed) << joined_line(argv) << "\n" << (parsed ? "" : parsed.error().text);
        }
      }
    }
  }
  // The reader found the manual's forms at all (a change of its layout would otherwise pass unseen).
  EXPECT_GT(forms, 60u);
  EXPECT_GT(lines, 200u);
}

// Every word a form's tree holds, in any group.
void all_words(const Seq& seq, std::vector<std::string>& out) {
  for (const Item& item : seq.items) {
    if (!item.is_group()) {
      if (!item.quoted) out.insert(out.end(), item.words.begin(), item.words.end());
      continue;
    }
    for (const auto& choice : item.choices) all_words(*choice, out);
  }
}

// The command a form is of ("host edit"): its leading words while they name subcommands.
const CommandSpec* form_command(const Seq& form, std::string& path) {
  const CommandSpec* spec = &cli_command();
  for (std::size_t i = 1; i < form.items.size(); ++i) {
    const Item& item = form.items[i];
    if (item.is_group() || item.quoted || item.words.size() != 1) break;
    const CommandSpec* next = nullptr;
    for (const CommandSpec* sub : spec->subcommands) {
      if (sub->name == item.words[0] || (!sub->alias.empty() && sub->alias == item.words[0])) next = sub;
    }
    if (!next) break;
    spec = next;
    path += (path.empty() ? "" : " ") + std::string(next->name);
  }
  return spec;
}

// A synopsis (a form in a code block) shows its command's options: each one the parser takes for
// that command stands in some form of it, in a code block or in the text.
TEST(GuideForms, SynopsesShowEveryOptionOfTheirCommand) {
  std::map<std::string, std::set<std::string>> shown;  // command path: the options its forms show
  std::map<std::string, const CommandSpec*> synopses;
  for (std::string_view text : {guide::kGuideText, guide::kGuideTopicsText}) {
    const auto code_forms = [&] {
      std::set<std::string> in_blocks;
      bool in_block = false;
      std::size_t start = 0;
      while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.starts_with("```")) in_block = !in_block;
        else if (in_block) in_blocks.insert(std::string(line));
      }
      return in_blocks;
    }();
    for (const std::string& form : command_forms(text)) {
      auto tokens = tokenize(form);
      std::size_t at = 0;
      std::string problem;
      auto commands = read_choices(tokens, at, 0, problem);
      const bool synopsis = std::any_of(code_forms.begin(), code_forms.end(),
                                        [&](const std::string& line) { return form.starts_with(line); });
      for (const auto& command : commands) {
        std::string path;
        const CommandSpec* spec = form_command(*command, path);
        std::vector<std::string> words;
        all_words(*command, words);
        for (const auto& w : words) {
          if (w.starts_with("-") && w != "--") shown[path].insert(w);
        }
        if (synopsis) synopses[path] = spec;
      }
    }
  }
  EXPECT_GT(synopses.size(), 30u);
  for (const auto& [path, spec] : synopses) {
    std::vector<std::string> missing;
    for (const ArgSpec& arg : spec->args) {
      if (arg.hidden || arg.global || arg.is_positional()) continue;
      if (arg.kind == ValueKind::Help || arg.kind == ValueKind::Version) continue;
      const std::string long_form = arg.long_name.empty() ? "" : "--" + std::string(arg.long_name);
      const std::string short_form = arg.short_name ? std::string("-") + arg.short_name : "";
      if (shown[path].contains(long_form) || shown[path].contains(short_form)) continue;
      missing.push_back(long_form.empty() ? short_form : long_form);
    }
    EXPECT_TRUE(missing.empty()) << "pelk " << path << " leaves out " << ::testing::PrintToString(missing);
  }
}

// The reader of the notation itself, on forms that show each of its parts.
TEST(GuideForms, TheNotationReadsAsTheManualMeansIt) {
  struct Case {
    std::string form;
    std::vector<std::string> lines;
  } cases[] = {
      {"pelk a B [--c D | --e] (--f | --g H) [I...] k|l 'x y' \"\"",
       {"pelk a B --c D --f I k 'x y' ''", "pelk a B --g H l 'x y' ''", "pelk a B --e --f I k 'x y' ''",
        "pelk a B --f I k 'x y' ''", "pelk a B --c D --g H I k 'x y' ''", "pelk a B --c D --f k 'x y' ''",
        "pelk a B --c D --f I l 'x y' ''"}},
      {"pelk exec H[,H2|@group] [--max-output N] -- 'cmd; cmd' ['a b']",
       {"pelk exec H --max-output 3 -- 'cmd; cmd' 'a b'", "pelk exec H -- 'cmd; cmd'", "pelk exec H -- 'cmd; cmd' 'a b'",
        "pelk exec H --max-output 3 -- 'cmd; cmd'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    auto tokens = tokenize(c.form);
    std::size_t at = 0;
    std::string problem;
    auto commands = read_choices(tokens, at, 0, problem);
    ASSERT_EQ(problem, "");
    ASSERT_EQ(commands.size(), 1u);
    std::vector<std::string> got;
    for (const auto& argv : command_lines(*commands[0])) got.push_back(joined_line(argv));
    EXPECT_EQ(got, c.lines);
  }
  EXPECT_EQ(command_forms("a `pelk x` b `not` `pelk y [z]`\n```\npelk one\n  --two\nthree\n```\n`pelk` `pelk.update`"),
            (std::vector<std::string>{"pelk x", "pelk y [z]", "pelk one   --two"}));
}

struct GuideLine {
  std::string section;  // the "## " heading above it
  std::string text;
};

std::vector<GuideLine> guide_lines() {
  std::vector<GuideLine> out;
  for (std::string_view text : {guide::kGuideText, guide::kGuideTopicsText}) {
    std::string section;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string line(text.substr(start, end - start));
      start = end + 1;
      if (line.starts_with("## ")) section = line.substr(3);
      out.push_back({section, std::move(line)});
    }
  }
  return out;
}

std::vector<int> all_matches(const std::string& line, const std::regex& pattern) {
  std::vector<int> out;
  for (auto it = std::sregex_iterator(line.begin(), line.end(), pattern); it != std::sregex_iterator(); ++it) {
    out.push_back(std::stoi((*it)[1]));
  }
  return out;
}

// The exit codes the guide names: "exit N" and "exits N" anywhere, each number of an "Exit code:"
// line, and the rows of the exit code list ("- 64 ...", "137 = KILL"); never 128+N itself.
std::set<int> guide_exit_codes() {
  const std::regex named(R"(\bexits? (\d+)(?![+\d]))");
  const std::regex listed(R"((?:: |; )(\d+)(?![+\d]))");
  const std::regex row(R"(^- (\d+)(?![+\d]))");
  const std::regex sample(R"(\b(\d+) = )");
  std::set<int> codes;
  for (const auto& [section, line] : guide_lines()) {
    for (int code : all_matches(line, named)) codes.insert(code);
    if (line.starts_with("- Exit code:")) {
      for (int code : all_matches(line, listed)) codes.insert(code);
    }
    if (section == "Exit codes") {
      for (const auto* pattern : {&row, &sample}) {
        for (int code : all_matches(line, *pattern)) codes.insert(code);
      }
    }
  }
  return codes;
}

// The exit codes the program gives, from its own rules: every error kind's; a remote command's
// time-out, cancel and signals; several hosts that failed differently; a session that lost its
// connection or returned before its command ended; a job still running after a wait; an operation
// whose outcome was lost; the sudo prelude's refusal.
std::set<int> program_exit_codes() {
  std::set<int> codes;
  for (std::size_t i = 0; i < kErrorCodeCount; ++i) codes.insert(error_exit_code(static_cast<ErrorCode>(i)));
  codes.insert(exec_result_exit_code(ExecResult{.exit_code = 0}));
  codes.insert(exec_result_exit_code(ExecResult{.timed_out = true}));
  codes.insert(exec_result_exit_code(ExecResult{.cancelled = true}));
  for (const char* signal : {"KILL", "TERM", "Custom(\"XCPU2\")"}) {
    codes.insert(exec_result_exit_code(ExecResult{.signal = std::string(signal)}));
  }
  codes.insert(combined_exit_code({2, 3}));
  for (SessionState state : {SessionState::Disconnected, SessionState::WaitingInput}) {
    auto shown = render_observation(result_to_value(Observation{.session = "s", .state = state}), false, true);
    EXPECT_TRUE(shown);
    if (shown) codes.insert(shown->exit_code);
  }
  codes.insert(job_status_exit_code(JobStatus{.state = RunState::Running}, true));
  codes.insert(operation_exit_code(OperationRecord{.state = std::string(kOperationUnknown)}, false));
  if (sudo_prelude().find("exit 126;") != std::string::npos) codes.insert(126);
  return codes;
}

TEST(GuideClaims, EveryExitCodeTheGuideNamesIsOneTheProgramGives) {
  const std::set<int> named = guide_exit_codes();
  const std::set<int> given = program_exit_codes();
  // The reader found the codes at all: the list and the commands' own lines.
  for (int code : {64, 66, 69, 75, 77, 78, 124, 125, 126, 130, 137, 143}) EXPECT_TRUE(named.contains(code)) << code;
  for (int code : named) EXPECT_TRUE(given.contains(code)) << "the guide names exit " << code;
}

// The backticked words after the label of a "- States...:" line, outside parentheses, up to the
// end of its first sentence.
std::vector<std::string> state_words(const std::string& line) {
  std::vector<std::string> words;
  std::size_t colon = line.find(": ");
  int depth = 0;
  for (std::size_t i = colon + 2; i < line.size(); ++i) {
    if (line[i] == '(') ++depth;
    if (line[i] == ')') --depth;
    if (depth == 0 && line.compare(i, 2, ". ") == 0) break;
    if (line[i] != '`' || depth != 0) continue;
    std::size_t close = line.find('`', i + 1);
    words.push_back(line.substr(i + 1, close - i - 1));
    i = close;
  }
  return words;
}

std::set<std::string> words_after(const std::string& text, std::string_view marker) {
  std::set<std::string> out;
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    std::size_t from = at + marker.size();
    out.insert(text.substr(from, text.find_first_of(" ]\n", from) - from));
  }
  return out;
}

// What the session footer says for every state, ended command and full-screen program.
std::set<std::string> footer_states() {
  std::set<std::string> out;
  for (std::size_t s = 0; s < json_enum_names(std::type_identity<SessionState>{}).size(); ++s) {
    for (bool completed : {false, true}) {
      for (bool alt_screen : {false, true}) {
        Observation o{.session = "s", .state = static_cast<SessionState>(s), .completed = completed,
                      .alt_screen = alt_screen};
        auto shown = render_observation(result_to_value(o), false, false);
        EXPECT_TRUE(shown);
        if (shown) out.merge(words_after(shown->text, "[pelk s "));
      }
    }
  }
  return out;
}

// What `session list` says for every state, with and without a prompt, kept or not.
std::set<std::string> session_list_states() {
  std::vector<SessionInfo> sessions;
  for (std::size_t s = 0; s < json_enum_names(std::type_identity<SessionState>{}).size(); ++s) {
    for (std::optional<PromptKind> prompt : {std::optional<PromptKind>(), std::optional(PromptKind::Shell),
                                             std::optional(PromptKind::Password)}) {
      for (bool persistent : {false, true}) {
        sessions.push_back(
            SessionInfo{.id = "s", .host = "h", .state = static_cast<SessionState>(s), .prompt = prompt,
                        .persistent = persistent});
      }
    }
  }
  return words_after(session_list_text(sessions), "state=");
}

template <class E>
std::set<std::string> enum_words() {
  const auto names = json_enum_names(std::type_identity<E>{});
  return {names.begin(), names.end()};
}

TEST(GuideClaims, StateWordsAreThoseTheProgramShows) {
  struct Family {
    std::string section;
    std::string label;  // what stands before the colon
    std::set<std::string> words;
  };
  const Family families[] = {
      {"Recoverable exec operations", "- States",
       {std::string(kOperationQueued), std::string(kOperationRunning), std::string(kOperationCompleted),
        std::string(kOperationFailed), std::string(kOperationCancelled), std::string(kOperationUnknown)}},
      {"session", "- States in the footer", footer_states()},
      {"session", "- States in `session list`", session_list_states()},
      {"session", "- States under `--json`", enum_words<SessionState>()},
      {"job (survives disconnects and daemon restarts)", "- States", enum_words<RunState>()},
  };
  std::set<std::pair<std::string, std::string>> found;
  for (const auto& [section, line] : guide_lines()) {
    if (!line.starts_with("- States")) continue;
    const std::string label = line.substr(0, line.find(": "));
    SCOPED_TRACE(section + ": " + label);
    const Family* family = nullptr;
    for (const auto& f : families) {
      if (f.section == section && f.label == label) family = &f;
    }
    ASSERT_NE(family, nullptr) << "a state list the test does not know";
    found.insert({section, label});
    const auto words = state_words(line);
    EXPECT_EQ(std::set<std::string>(words.begin(), words.end()), family->words);
    EXPECT_EQ(words.size(), family->words.size()) << "a word named twice";
  }
  EXPECT_EQ(found.size(), std::size(families));
}

}  // namespace
}  // namespace pelk::cli::test
