// The command behind `pelk logs`: its text per system and request, its refusals, and that no
// pattern, unit or file from the request can change what the shell runs.
#include "engine/probe/log_command.h"

#include <gtest/gtest.h>

#include "core/text/shell_quote.h"
#include "engine/probe/probe_requests.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

// Compares generated log commands with their full expected text, then runs the file-reading ones
// in real shells to see that the quoting holds there as well. log_filter_pipeline adds an optional
// grep and a final tail to a source command; build_logs_command chooses the source from the system
// and the request, or returns an error that says why it can't. logs_hint belongs to the step after
// the run: it takes the output and the request and picks at most one remark for the user.
TEST(LogFilterPipeline, QuotesThePatternAfterDoubleDash) {
  EXPECT_EQ(log_filter_pipeline(std::nullopt, 200, "cat x"), "cat x | tail -n 200");
  EXPECT_EQ(log_filter_pipeline(std::string_view("error"), 5, "cat x"), "cat x | grep -Ei -- error | tail -n 5");
  // Placed after the double dash, -v is searched for as text; before it, grep would take it as the
  // option that inverts the match.
  EXPECT_EQ(log_filter_pipeline(std::string_view("-v"), 5, "cat x"), "cat x | grep -Ei -- -v | tail -n 5");
  // A single quote can't be escaped inside single quotes, so the quoting closes, adds \' and opens
  // again. Plain words such as error stay bare.
  EXPECT_EQ(log_filter_pipeline(std::string_view("it's bad"), 5, "b"), "b | grep -Ei -- 'it'\\''s bad' | tail -n 5");
}

// What runs before a --file is read: a file that cannot be read ends the command with its reason.
std::string file_guard(const std::string& file) {
  // Takes the file as an already quoted shell word and pastes it in three times. The order
  // matters: a folder passes the other two tests, so it is checked first, and a missing file also
  // fails -r, so existence comes before permission. Reasons go to stderr, which keeps the log
  // output empty.
  return "if [ -d " + file + " ]; then echo 'is a directory' >&2; exit 66; elif [ ! -e " + file +
         " ]; then echo 'no such file' >&2; exit 66; elif [ ! -r " + file +
         " ]; then echo 'permission denied' >&2; exit 66; fi; ";
}

// Where the line limit stands depends on the pattern. Without one, journalctl gets -n itself; with
// one, the limit moves to a tail behind grep, since otherwise only the last 50 lines would be
// searched instead of 50 matches being shown.
TEST(LogsCommand, PerSystemAndRequest) {
  struct Case {
    const char* name;
    std::string os;
    // Times are turned into seconds: 2h becomes 7200 and 1m becomes 60. The unified log falls back
    // to 600 seconds without --since, while the /var/log/messages source leaves --since out of the
    // command.
    LogQuery query;
    // Full text, quoting included. A leading ~/ turns into "$HOME"/ outside the single quotes,
    // because a quoted tilde is not expanded, and a file named -f turns into ./-f so that no
    // command takes it for an option.
    std::string command;
  };
  const Case cases[] = {
      {"journal, no pattern", "linux", {.tail = 200}, "journalctl --no-pager -q -o short-iso -n 200 2>&1"},
      {"journal, everything", "linux",
       {.unit = "nginx.service", .since = "2h", .grep = "fail|err", .priority = "err", .tail = 50},
       "journalctl --no-pager -q -o short-iso -u nginx.service --since=-7200s -p err 2>&1 | grep -Ei -- 'fail|err' | "
       "tail -n 50"},
      {"journal, 0s counts as 1", "linux", {.since = "0", .tail = 1},
       "journalctl --no-pager -q -o short-iso --since=-1s -n 1 2>&1"},
      {"file with pattern", "linux", {.file = "~/app logs/x.log", .grep = "a b", .tail = 9},
       file_guard("\"$HOME\"/'app logs/x.log'") + "grep -Ei -- 'a b' \"$HOME\"/'app logs/x.log' | tail -n 9"},
      {"file", "freebsd", {.file = "/var/log/auth.log", .tail = 9},
       file_guard("/var/log/auth.log") + "tail -n 9 /var/log/auth.log"},
      {"file starting with a dash", "linux", {.file = "-f", .tail = 9}, file_guard("./-f") + "tail -n 9 ./-f"},
      {"unified log, defaults", "darwin", {.tail = 20}, "log show --style compact --last 600s | tail -n 20"},
      {"unified log, unit and priority", "darwin",
       {.unit = "sshd", .since = "1m", .grep = "x", .priority = "crit", .tail = 20},
       "log show --style compact --last 60s --predicate 'process == \"sshd\" AND (messageType == error OR messageType "
       "== fault)' | grep -Ei -- x | tail -n 20"},
      {"unified log, priority alone", "darwin", {.priority = "err", .tail = 20},
       "log show --style compact --last 600s --predicate 'messageType == error OR messageType == fault' | tail -n 20"},
      {"unified log, info priority adds nothing", "darwin", {.priority = "info", .tail = 20},
       "log show --style compact --last 600s | tail -n 20"},
      {"unified log, a quote in the unit stays in its string", "darwin", {.unit = "a\" OR process == \"b", .tail = 1},
       "log show --style compact --last 600s --predicate 'process == \"a\\\" OR process == \\\"b\"' | tail -n 1"},
      {"messages", "openbsd", {.since = "1h", .grep = "x", .tail = 3},
       "cat /var/log/messages | grep -Ei -- x | tail -n 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto command = build_logs_command(c.os, c.query);
    // Prints the refusal when a row unexpectedly gets one, and stops before the missing command is
    // read.
    ASSERT_TRUE(command) << command.error().message;
    EXPECT_EQ(*command, c.command);
  }
}

TEST(LogsCommand, Refusals) {
  // The accepted word is err; the near miss "error" is refused with the list of valid names
  // instead of being passed on.
  auto priority = build_logs_command("linux", LogQuery{.priority = "error", .tail = 1});
  ASSERT_FALSE(priority);
  EXPECT_EQ(priority.error().code, ErrorCode::Usage);
  EXPECT_EQ(priority.error().message, "invalid --priority 'error' (emerg|alert|crit|err|warning|notice|info|debug)");
  // This system's log source has no notion of a unit, so the request is refused with a way
  // forward, not answered with unfiltered lines.
  auto unit = build_logs_command("freebsd", LogQuery{.unit = "sshd", .tail = 1});
  ASSERT_FALSE(unit);
  EXPECT_EQ(unit.error().message, "--unit is only supported on Linux (journald) and macOS");
  EXPECT_EQ(unit.error().hint, "use --file /var/log/<name>");
  auto since = build_logs_command("linux", LogQuery{.since = "soon", .tail = 1});
  ASSERT_FALSE(since);
  EXPECT_EQ(since.error().code, ErrorCode::Usage);
}

// Hostile request values run through a real sh: the file named by the request is read, the
// pattern filters it, and nothing else happens.
TEST(LogsCommand, OutsideValuesCannotChangeTheCommand) {
  test::TempDir dir;
  // The quotes and $(q) are log text and must come back unchanged.
  dir.write("app.log", "one error\n'quoted' error $(q)\nplain\n");
  dir.write("-n", "dash file error\n");
  // Exists only if one of the injected touch commands has run.
  const std::filesystem::path witness = dir.path() / "witness";
  // Quoted so that the injected command would work if it got out; a broken touch would leave no
  // witness and prove nothing.
  const std::string touch = "touch " + shell_quote(witness.string());
  // Each value tries another way out: closing a single quote, the two forms of command
  // substitution, a new line, and closing a double quote. grep reads the line break as two
  // patterns, so the log must not contain an x either.
  const std::string hostile[] = {
      "'; " + touch + "; echo '",
      "$(" + touch + ")",
      "`" + touch + "`",
      "x\n" + touch,
      "error\" ; " + touch + " ; \"",
  };
  for (const auto& pattern : hostile) {
    SCOPED_TRACE(pattern);
    auto command = build_logs_command("linux", LogQuery{.file = (dir.path() / "app.log").string(), .grep = pattern,
                                                        .tail = 10});
    ASSERT_TRUE(command);
    auto r = test::run_process({"/bin/sh", "-c", *command});
    EXPECT_FALSE(std::filesystem::exists(witness));
    // Also catches an injected command that prints something without creating the witness.
    EXPECT_EQ(r.out, "");  // no log line holds the pattern
  }
  // The quoted text has to mean the same to both shells.
  for (const char* shell : {"/bin/sh", "/bin/bash"}) {
    auto quoted = build_logs_command("linux", LogQuery{.file = (dir.path() / "app.log").string(),
                                                       .grep = "'quoted' error", .tail = 10});
    ASSERT_TRUE(quoted);
    EXPECT_EQ(test::run_process({shell, "-c", *quoted}).out, "'quoted' error $(q)\n") << shell;
  }
  auto dash_file = build_logs_command("linux", LogQuery{.file = "-n", .tail = 10});
  ASSERT_TRUE(dash_file);
  // The name is relative, so the shell must first change to the folder. Without the ./ in front,
  // tail would read -n as its line-count option.
  EXPECT_EQ(test::run_process({"/bin/sh", "-c", "cd " + shell_quote(dir.path().string()) + " && " + *dash_file}).out,
            "dash file error\n");
}

// A missing file or a folder never reads as a file without matching lines.
TEST(LogsCommand, AFileThatCannotBeReadEndsTheCommandWithItsReason) {
  test::TempDir dir;
  dir.write("app.log", "one error\n");
  std::filesystem::create_directory(dir.path() / "folder");
  struct Case {
    std::string file;
    std::optional<std::string> grep;
    // The shell reports the status of the last command in a pipe. grep exits with 1 when nothing
    // matches, but tail still ends with 0, so "no match" is 0 with empty output and only an
    // unreadable file gives 66.
    int exit_code;
    std::string out, err;
  } cases[] = {
      {"app.log", std::nullopt, 0, "one error\n", ""},
      {"app.log", "nothing", 0, "", ""},
      {"missing.log", std::nullopt, 66, "", "no such file\n"},
      {"missing.log", "error", 66, "", "no such file\n"},
      {"folder", "error", 66, "", "is a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto command = build_logs_command("linux", LogQuery{.file = c.file, .grep = c.grep, .tail = 5});
    ASSERT_TRUE(command);
    auto r = test::run_process({"/bin/sh", "-c", "cd " + shell_quote(dir.path().string()) + " && " + *command});
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    // An exact match shows that the guard stopped the command before grep or tail could add an
    // error of its own.
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(LogsHint, NoteWindowAndEmptyAnswers) {
  // Twelve line breaks without any text still count as 12 lines.
  const std::string twelve_lines(12, '\n');
  struct Case {
    const char* name;
    // The fields rank: a note beats everything, then comes the hint from the run, and only then is
    // a remark worked out from the output. The default window is set when the user gave no
    // --since, and that is when non-empty output gets a remark.
    LogsHintInput input;
    std::optional<std::string> hint;
  };
  // With empty output a named unit matters more than the window, as a misspelt name is worth
  // checking. The suggested command quotes the unit together with its asterisks, so pasting it
  // neither expands them nor runs what the name contains.
  const Case cases[] = {
      {"lines with the default window", {.output = twelve_lines, .default_window = "24h", .window = "24h"},
       "12 lines from the last 24h (default window with --grep; widen with --since 7d)"},
      {"lines with --since", {.output = "a\nb", .window = "2h"}, std::nullopt},
      {"nothing in 2h", {.output = "", .window = "2h"}, "no matching lines in the last 2h"},
      {"nothing, no window", {.output = ""}, "no matching lines"},
      {"unit without entries", {.output = "", .unit = "nginx", .host = "web"},
       "no entries for unit 'nginx'; check the name with `pelk exec web -- systemctl list-units --all '*nginx*'`"},
      {"a quote in the unit stays inside the suggested word", {.output = "", .unit = "x';reboot;'", .host = "web"},
       "no entries for unit 'x';reboot;''; check the name with `pelk exec web -- systemctl list-units --all "
       "'*x'\\'';reboot;'\\''*'`"},
      {"the note wins", {.note = "--since/--priority are not supported on freebsd (/var/log/messages is read as is)",
                         .run_hint = "other", .output = "x\n", .default_window = "24h"},
       "--since/--priority are not supported on freebsd (/var/log/messages is read as is)"},
      {"the run's hint is kept", {.run_hint = "from the run", .output = ""}, "from the run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logs_hint(c.input), c.hint);
  }
}

}  // namespace
}  // namespace pelk
