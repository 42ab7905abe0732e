/*
 * Turns a raw session recording into display lines and, separately, finds the log file for a
 * session name. Rendering runs in a fixed order: terminal edits are resolved over the whole text,
 * echoed wrapper lines are cut down to their command, each line is classified, and blank or
 * repeated lines are collapsed last. Event lines set and clear two flags that carry over to later
 * lines and decide whether ordinary output is shown.
 */
#include "core/text/transcript.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/text/fixed_regex.h"
#include "core/text/terminal_text.h"
#include "core/text/utf8.h"
#include "platform/path_text.h"

namespace pelk {
namespace {

// apply_terminal_line_edits treats this code point as an ordinary character, so the mark is still
// at the start of its line when render_transcript looks for it.
constexpr std::string_view kEventMark = "\xEE\x80\x8F";  // U+E00F starts an event line

// The shell's echo of the wrapper a session types around each command.
const Regex& wrapper_line_pattern() {
  // Group 1 is the command word: a single-quoted string, which may hold '\'' sequences, or a run
  // without white space. The match starts at the space before printf, so a prompt ahead of it
  // stays when the match is replaced.
  static const Regex re = compile_fixed_regex(
      R"( printf '%s_%s\\n' __PELK_B \w+; eval ('(?:[^']|'\\'')*'|\S+); printf '\\n%s_%s_%s\\n' __PELK_E \w+ "\$\?")");
  return re;
}

const Regex& exit_marker_pattern() {
  // Matches the marker as printed, with an underscore after __PELK_E; the echoed wrapper has a
  // space there and does not match. The status is the last group of digits: __PELK_E_ab12_0 gives
  // 0.
  static const Regex re = compile_fixed_regex(R"(__PELK_E_\w+_(\d+))");
  return re;
}

// The command as typed, from its single-quoted form in the wrapper.
std::string unquote_command(std::string_view word) {
  // The length test also covers a lone quote, which is both front and back and would make size() -
  // 2 wrap around.
  if (word.size() <= 1 || word.front() != '\'' || word.back() != '\'') return std::string(word);
  std::string_view inner = word.substr(1, word.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size();) {
    // Inside single quotes a shell writes a quote as these four characters (close, escaped quote,
    // reopen), so 'it'\''s' becomes it's.
    if (inner.substr(i).starts_with("'\\''")) {
      out += '\'';
      i += 4;
    } else {
      out += inner[i++];
    }
  }
  return out;
}

// Expects the event text without its mark. Only the four screen and full-screen events touch the
// flags, and an event with no form of its own is shown in brackets.
std::string event_line(std::string_view event, bool& in_screen, bool& full_screen) {
  if (event == "screen") {
    in_screen = true;
    return "--- screen ---";
  }
  if (event == "screen-end") {
    in_screen = false;
    return "--- end screen ---";
  }
  if (event == "tui-begin") {
    full_screen = true;
    return "[full-screen program started; screens below are what was returned]";
  }
  if (event == "tui-end") {
    full_screen = false;
    return "[full-screen program ended]";
  }
  if (event.starts_with("input ")) return fmt::format("[input] {}", event.substr(6));
  if (event.starts_with("run ")) return fmt::format("$ {}", event.substr(4));
  return fmt::format("[{}]", event);
}

// Tested after the exit marker, so a printed marker has already become an exit note. When run
// events keep the wrapper from being rewritten, this is what hides its echo.
bool is_wrapper_noise(std::string_view line) {
  return line.find("__PELK_B") != std::string_view::npos || line.find("__PELK_E ") != std::string_view::npos ||
         line.find("__pelk_p") != std::string_view::npos || line.find("6973;P") != std::string_view::npos;
}

}  // namespace

std::optional<std::filesystem::path> list_session_dirs(const std::filesystem::path& sessions_dir,
                                                       std::string_view name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(sessions_dir, ec);
  if (ec) return std::nullopt;
  std::optional<std::pair<fs::file_time_type, fs::path>> best;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string file = utf8::to_valid_lossy(path_utf8(it->path().filename()));
    // A file without the .log ending gets an empty stem, which cannot match a non-empty name. For
    // the name "build", the stems "build", "build-2" and "a1-build" match, but "a1-my-build" does
    // not, because only the text after the first dash is compared.
    std::string_view stem = std::string_view(file).ends_with(".log")
                                ? std::string_view(file).substr(0, file.size() - 4)
                                : std::string_view();
    bool match = stem == name || (stem.starts_with(name) && stem.substr(name.size()).starts_with('-'));
    if (!match) {
      std::size_t dash = stem.find('-');
      match = dash != std::string_view::npos && stem.substr(dash + 1) == name;
    }
    if (!match) continue;
    // Has its own error code, so a file whose time cannot be read is skipped without ending the
    // listing.
    std::error_code tec;
    auto time = it->last_write_time(tec);
    if (tec) continue;
    std::pair<fs::file_time_type, fs::path> candidate{time, it->path()};
    // Pairs compare by time first and then by path, so files with equal times give the same answer
    // whatever order the folder lists them in.
    if (!best || *best < candidate) best = std::move(candidate);
  }
  if (!best) return std::nullopt;
  return best->second;
}

std::vector<std::string> render_transcript(std::string_view raw) {
  // One run event anywhere switches off the wrapper rewrite for the whole text; the event already
  // shows the command, and rewriting the echo would show it twice.
  const bool has_run_events = raw.find(std::string(kEventMark) + "run ") != std::string_view::npos;
  std::string text = apply_terminal_line_edits(raw);
  if (!has_run_events) {
    text = wrapper_line_pattern().replace_all(
        text, [](std::string_view s, const RegexMatch& m) { return unquote_command(*m.group(s, 1)); });
  }

  std::vector<std::string> lines;
  bool full_screen = false, in_screen = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t lf = rest.find('\n');
    // Without a line feed, find gives npos and substr takes all that is left, so an unfinished
    // last line is kept. A final line feed adds no empty line: "a\n" gives just "a".
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    line = utf8::trim_end_space(line);
    // Events and exit markers are tested before the full-screen filter, so they appear, and the
    // flags change, even while program output is being dropped.
    if (line.starts_with(kEventMark)) {
      lines.push_back(event_line(line.substr(kEventMark.size()), in_screen, full_screen));
    } else if (auto m = exit_marker_pattern().find(line)) {
      lines.push_back(fmt::format("[exit {}]", *m->group(line, 1)));
    } else if ((full_screen && !in_screen) || is_wrapper_noise(line)) {
      continue;
    } else {
      lines.emplace_back(line);
    }
  }

  std::vector<std::string> view;
  for (std::size_t i = 0; i < lines.size();) {
    // Length of the stretch of equal lines from i. Blank stretches shrink to one line, or to none
    // at the top; two equal lines stay as they are; five become the line and "[x 4 identical
    // lines]", the count leaving out the one shown.
    std::size_t run = 1;
    while (i + run < lines.size() && lines[i + run] == lines[i]) ++run;
    if (lines[i].empty()) {
      if (!view.empty() && !view.back().empty()) view.emplace_back();
    } else if (run < 3) {
      view.insert(view.end(), lines.begin() + static_cast<std::ptrdiff_t>(i),
                  lines.begin() + static_cast<std::ptrdiff_t>(i + run));
    } else {
      view.push_back(lines[i]);
      view.push_back(fmt::format("[x {} identical lines]", run - 1));
    }
    i += run;
  }
  return view;
}

}  // namespace pelk
