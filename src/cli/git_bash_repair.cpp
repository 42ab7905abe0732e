/*
 * Turns remote arguments that Git Bash rewrote into Windows paths back into what was typed.
 * repair_git_bash_paths builds an ordered rule list from the environment, runs each remote
 * argument through restore_argument, and writes changed values straight into the command. The
 * first rule that applies wins, so the order in restore_rules decides the result. Variables,
 * cygpath and the notice are reached through GitBashSurroundings, which lets the logic run without
 * the real process environment.
 */
#include "cli/git_bash_repair.h"

#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/commands/remote_arguments.h"
#include "cli/render/output.h"
#include "core/text/ascii_case.h"
#include "core/text/utf8.h"
#include "platform/program_output.h"

namespace pelk::cli {
namespace {

// Removes every slash at the end, so "C:/" becomes "C:" and "/" becomes empty; callers have to
// deal with such short results.
void strip_trailing_slashes(std::string& text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
}

// Backslashes as '/', no trailing '/'.
std::string forward_slashes(std::string_view text) {
  // Works on a copy: `C:\Users\me\` becomes "C:/Users/me". Rules need this form because
  // restore_argument expects the '/' after the prefix, not in it.
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  strip_trailing_slashes(out);
  return out;
}

// Repeats until the suffix is gone, so "/bin/bin" is removed whole. The suffix must not be empty:
// every text ends with an empty one, and the loop would not finish.
void strip_suffixes(std::string& text, std::string_view suffix) {
  while (text.ends_with(suffix)) text.resize(text.size() - suffix.size());
}

// The -m option asks cygpath for a Windows path with forward slashes, the form the rules use.
std::optional<std::string> run_cygpath_of_process() {
  auto run = run_captured(CapturedRun{.program = "cygpath", .args = {"-m", "/"}, .search_path = true,
                                      .output_limit = std::string::npos});
  // Only a run that gave no result counts as none; the exit status is not looked at, and the
  // output may be empty.
  if (!run) return std::nullopt;
  return std::move(run->output);
}

// A variable's value when it is set and valid UTF-8.
std::optional<std::string> text_variable(const GitBashSurroundings& s, std::string_view name) {
  // Invalid UTF-8 is treated as unset, so a bad TEMP adds no rule and a bad EXEPATH leads on to
  // cygpath.
  auto value = s.env(name);
  if (!value || !utf8::is_valid(*value)) return std::nullopt;
  return value;
}

}  // namespace

GitBashSurroundings process_git_bash_surroundings() {
  return GitBashSurroundings{
      .env = [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view does not promise, hence the
        // temporary copy. The result is copied as well, since a later change to the environment
        // may invalidate the pointer.
        const char* v = std::getenv(std::string(name).c_str());
        if (!v) return std::nullopt;
        return std::string(v);
      },
      .run_cygpath = &run_cygpath_of_process,
      .notice = [](std::string_view text) { write_stderr(text); },
  };
}

std::optional<std::string> git_install_root(const GitBashSurroundings& s) {
  std::string root;
  // Once EXEPATH is readable it decides alone: if it yields too short a folder, cygpath is not
  // asked.
  if (auto exepath = text_variable(s, "EXEPATH")) {
    root = forward_slashes(*exepath);
    // "/bin" has to go before "/usr": "C:/Program Files/Git/usr/bin" becomes "C:/Program
    // Files/Git/usr" and then "C:/Program Files/Git". In the other order the "/usr" would stay.
    strip_suffixes(root, "/bin");
    strip_suffixes(root, "/usr");
  } else if (auto out = s.run_cygpath()) {
    // The line end of the program's output is trimmed first, as it would otherwise hide the
    // trailing slash from the next step: "C:/Git/" plus a line feed ends as "C:/Git".
    root = std::string(utf8::trim_space(utf8::to_valid_lossy(*out)));
    strip_trailing_slashes(root);
  }
  // Rejects an empty text and a bare drive such as "C:". As a rule with an empty replacement, "C:"
  // would turn every path on that drive, say "C:/data", into "/data".
  if (root.size() < 3) return std::nullopt;
  return root;
}

// The temporary folders come before USERPROFILE because they often lie inside it:
// "C:/Users/me/AppData/Local/Temp/x" should give "/tmp/x", not "~/AppData/Local/Temp/x". TEMP and
// TMP may name the same folder; the second rule then has no effect.
std::vector<RestoreRule> restore_rules(const GitBashSurroundings& s) {
  std::vector<RestoreRule> rules;
  auto folder_of = [&](std::string_view name, std::string_view replacement) {
    auto value = text_variable(s, name);
    if (!value) return;
    std::string prefix = forward_slashes(*value);
    // An empty prefix would be found at the start of any argument and turn "/x" into "/tmp/x", so
    // it makes no rule.
    if (!prefix.empty()) rules.push_back({std::move(prefix), std::string(replacement)});
  };
  folder_of("TEMP", "/tmp");
  folder_of("TMP", "/tmp");
  if (auto root = git_install_root(s)) rules.push_back({std::move(*root), ""});
  folder_of("USERPROFILE", "~");
  return rules;
}

std::optional<std::string> restore_argument(std::string_view arg, const std::vector<RestoreRule>& rules) {
  // Positions found in the lowered text are used on `arg` itself, which relies on ASCII lowering
  // keeping the byte count. The output is cut from `arg`, so the rest of the value keeps its case.
  const std::string lowered = ascii_lower(arg);
  for (const RestoreRule& rule : rules) {
    const std::string prefix = ascii_lower(rule.prefix);
    std::size_t at = lowered.find(prefix);
    // A rule that does not fit is skipped and the next one tried; a later occurrence of the same
    // prefix is not looked for.
    if (at == std::string::npos) continue;
    std::size_t end = at + prefix.size();
    // The test for position 0 comes first so that the byte before the match is read only when
    // there is one. The '=' case covers values such as "dir=C:/Program Files/Git/srv", which
    // becomes "dir=/srv".
    bool starts_value = at == 0 || arg[at - 1] == '=';
    // Keeps a rule to whole folder names: the prefix "C:/Users/me" does not apply to
    // "C:/Users/meg/a", where a 'g' follows.
    bool ends_folder = end == arg.size() || arg[end] == '/';
    if (!starts_value || !ends_folder) continue;
    std::string out(arg.substr(0, at));
    out += rule.replacement;
    std::string_view rest = arg.substr(end);
    // The installation folder stands for the root. With more behind it, "C:/Program
    // Files/Git/var/log" leaves "/var/log"; alone it would leave nothing, so a '/' is put in.
    if (rule.replacement.empty() && rest.empty()) out += '/';
    else out += rest;
    return out;
  }
  return std::nullopt;
}

void repair_git_bash_paths(CliCommand& command, const GitBashSurroundings& s) {
  // Its value does not matter: set, even empty, is Git Bash.
  if (!s.env("MSYSTEM")) return;
  // Built once for all arguments, and only after the MSYSTEM test, since this may start cygpath.
  const std::vector<RestoreRule> rules = restore_rules(s);
  std::vector<std::string> restored;
  for (const RemoteArgument& arg : remote_arguments(command)) {
    // A reference into the command, so the assignment below changes what will be run.
    std::string& text = *arg.text;
    auto repaired = restore_argument(text, rules);
    // Leaves the value alone when no rule applied or the result is the same text, so the note
    // names only values that really changed.
    if (!repaired || *repaired == text) continue;
    text = std::move(*repaired);
    // Copied from `text`, which now owns the value; `repaired` has been moved from.
    restored.push_back(text);
  }
  // One note for the whole command, and none when nothing changed.
  if (!restored.empty()) {
    s.notice(fmt::format("[pelk] restored remote path(s) rewritten by Git Bash: {}\n", fmt::join(restored, ", ")));
  }
}

}  // namespace pelk::cli
