// Command lines the parser refuses: the exact text printed, and that every refusal is a usage error.
#include <gtest/gtest.h>

#include "cli/commands/parse_support.h"

namespace pelk::cli::test {
namespace {

// Closes every message compared in full below. It is added once in the loop, so the table rows
// leave it out. The blank line at its start separates it from the usage or the tip above.
constexpr std::string_view kMore = "\n\nFor more information, try '--help'.\n";

// One command line with the whole text it must print. The words are views of string literals,
// which live as long as the program, so nothing here has to own them.
struct ExactCase {
  std::vector<std::string_view> args;
  // Variables handed to the parser for this case alone. Rows with an empty list depend on the
  // arguments only.
  Env env;
  // The message without the closing kMore.
  std::string text;
};

// Compares whole messages, so a change in wording, in line breaks or in the order of the parts
// fails here. A refusal whose cause alone matters belongs in the second table, which looks for a
// fragment.
TEST(CliErrors, ExactMessages) {
  // The usage line depends on the error. A conflict or a missing word shows the required words
  // plus the options already given: 'file write H P --stdin --content x' prints '--stdin <HOST>
  // <PATH>'. An unknown option without a near match shows the general form with '[OPTIONS]', but
  // with a near match it shows the suggested option: '--tmeout' leads to '--timeout <TIMEOUT>'. A
  // value that is bad in itself, such as 'both' for '--stream', prints no usage line at all.
  const ExactCase cases[] = {
      {{"file", "write", "H", "P", "--stdin", "--content", "x"},
       {},
       "error: the argument '--stdin' cannot be used with '--content <CONTENT>'\n\n"
       "Usage: pelk file write --stdin <HOST> <PATH>"},
      {{"exec"},
       {},
       "error: the following required arguments were not provided:\n  <HOST>\n  <COMMAND>...\n\n"
       "Usage: pelk exec <HOST> <COMMAND>..."},
      {{"exec", "--bogus"},
       {},
       "error: unexpected argument '--bogus' found\n\n  tip: to pass '--bogus' as a value, use '-- --bogus'\n\n"
       "Usage: pelk exec [OPTIONS] <HOST> <COMMAND>..."},
      {{"exec", "--tmeout", "5", "H", "ls"},
       {},
       "error: unexpected argument '--tmeout' found\n\n  tip: a similar argument exists: '--timeout'\n"
       "  tip: to pass '--tmeout' as a value, use '-- --tmeout'\n\n"
       "Usage: pelk exec --timeout <TIMEOUT> <HOST> <COMMAND>..."},
      {{"hots"},
       {},
       "error: unrecognized subcommand 'hots'\n\n  tip: a similar subcommand exists: 'host'\n\nUsage: pelk <COMMAND>"},
      {{"--json"},
       {},
       "error: 'pelk' requires a subcommand but one was not provided\n  [subcommands: host, secret, key, exec, "
       "operation, op, mcp, session, job, file, cp, upload, download, status, perf, diag, logs, forward, audit, "
       "daemon, config, path, update, guide, help]\n\nUsage: pelk <COMMAND>"},
      {{"status", "--version"},
       {},
       "error: unexpected argument '--version' found\n\n  tip: to pass '--version' as a value, use '-- --version'\n\n"
       "Usage: pelk status [OPTIONS] <HOST>"},
      {{"status", "h", "--top=-1"}, {}, "error: invalid value '-1' for '--top <TOP>': invalid digit found in string"},
      {{"status", "h", "--top", "-1"},
       {},
       "error: unexpected argument '-1' found\n\n  tip: to pass '-1' as a value, use '-- -1'\n\n"
       "Usage: pelk status [OPTIONS] <HOST>"},
      {{"op", "read", "x", "--stream", "both"},
       {},
       "error: invalid value 'both' for '--stream <STREAM>'\n  [possible values: stdout, stderr]"},
      {{"update", "Now"},
       {},
       "error: invalid value 'Now' for '[ACTION]'\n  [possible values: status, check, now, on, off]\n\n"
       "  tip: a similar value exists: 'now'"},
      {{"guide", "--agent", "x"},
       {},
       "error: the following required arguments were not provided:\n  --install-skill\n\n"
       "Usage: pelk guide --install-skill --agent <AGENTS> [TOPIC]"},
      {{"forward", "add", "h"},
       {},
       "error: the following required arguments were not provided:\n  -L <SPEC>\n\nUsage: pelk forward add -L <SPEC> <HOST>"},
      {{"forward", "add", "h", "-L", "a", "-R", "b"},
       {},
       "error: the argument '-L <SPEC>' cannot be used with '-R <SPEC>'\n\nUsage: pelk forward add -L <SPEC> <HOST>"},
      // The lone positional fills COLS, so ROWS is what is missing.
      {{"session", "resize", "N", "--cols", "100", "40"},
       {},
       "error: the following required arguments were not provided:\n  <ROWS>\n\n"
       "Usage: pelk session resize <ID> <COLS> <ROWS>"},
      {{"session", "open", "h", "--cols", "65536"},
       {},
       "error: invalid value '65536' for '--cols <COLS>': 65536 is not in 0..=65535"},
      {{"session", "wait", "N", "--stable", "--until", "x"},
       {},
       "error: a value is required for '--stable <STABLE>' but none was supplied"},
      {{"session", "expect", "N", "-x"},
       {},
       "error: unexpected argument '-x' found\n\n  tip: to pass '-x' as a value, use '-- -x'\n\n"
       "Usage: pelk session expect [OPTIONS] <ID> [PATTERN]"},
      {{"cp", "a"},
       {},
       "error: 2 values required by '<PATH> <PATH>...'; only 1 was provided\n\nUsage: pelk cp [OPTIONS] <PATH> <PATH>..."},
      {{"host", "add", "w"},
       {},
       "error: the following required arguments were not provided:\n  --host <HOSTNAME>\n  --user <USER>\n\n"
       "Usage: pelk host add --host <HOSTNAME> --user <USER> <ALIAS>"},
      {{"file", "write", "H", "P", "--from-file", "F", "--stdin", "--content", "x"},
       {},
       "error: the argument '--from-file <FROM_FILE>' cannot be used with:\n  --stdin\n  --content <CONTENT>\n\n"
       "Usage: pelk file write --from-file <FROM_FILE> <HOST> <PATH>"},
      {{"file", "write", "H", "P", "--secrets=yes"},
       {},
       "error: unexpected value 'yes' for '--secrets' found; no more were expected\n\n"
       "Usage: pelk file write --secrets <HOST> <PATH>"},
      {{"file", "edit", "H", "P", "--old-file=", "--new", "x"},
       {},
       "error: a value is required for '--old-file <OLD_FILE>' but none was supplied"},
      {{"logs", "h", "--tail", "1", "--tail", "2"},
       {},
       "error: the argument '--tail <TAIL>' cannot be used multiple times\n\nUsage: pelk logs [OPTIONS] <HOST>"},
      {{"host", "--dry-run", "import"},
       {},
       "error: unexpected argument '--dry-run' found\n\n  tip: 'import --dry-run' exists\n\nUsage: pelk host <COMMAND>"},
      {{"--", "host"},
       {},
       "error: unexpected argument '--' found\n\n  tip: subcommand 'host' exists; to use it, remove the '--' before it\n\n"
       "Usage: pelk <COMMAND>"},
      // The name another command gives the option points to this command's own, not to '--'.
      {{"host", "set-password", "web", "--password-stdin"},
       {},
       "error: unexpected argument '--password-stdin' found\n\n  tip: a similar argument exists: '--stdin'\n\n"
       "Usage: pelk host set-password --stdin <ALIAS>"},
      {{"host", "add", "web", "-H", "a", "-u", "b", "--stdin"},
       {},
       "error: unexpected argument '--stdin' found\n\n  tip: a similar argument exists: '--password-stdin'\n\n"
       "Usage: pelk host add --host <HOSTNAME> --user <USER> --password-stdin <ALIAS>"},
      {{"config", "foo"}, {}, "error: unrecognized subcommand 'foo'\n\nUsage: pelk config [COMMAND]"},
      {{"help", "nope"}, {}, "error: unrecognized subcommand 'nope'\n\nUsage: pelk <COMMAND>"},
      // A bad variable is named as the variable: the user typed no option.
      {{"host", "list"},
       {{"PELK_JSON", "on"}},
       "error: invalid value 'on' for the environment variable PELK_JSON (use 1 or 0, true or false, yes or no)"},
      {{"host", "list"},
       {{"PELK_NO_DAEMON", "2"}},
       "error: invalid value '2' for the environment variable PELK_NO_DAEMON (use 1 or 0, true or false, yes or "
       "no)"},
      {{"--home"}, {}, "error: a value is required for '--home <HOME>' but none was supplied"},
      {{"exec", "H", "--cwd", "\xff", "ls"},
       {},
       "error: invalid UTF-8 was detected in one or more arguments\n\nUsage: pelk exec [OPTIONS] <HOST> <COMMAND>..."},
  };
  // All rows share the checks below, so a row differs only in its words, its variables and its
  // text. The loop variable is a reference, which avoids copying the vectors and the string.
  for (const ExactCase& c : cases) {
    // The variables go in as an argument, so a case can set PELK_JSON without touching the
    // environment of the test process or leaking into the next row.
    auto cli = parse(c.args, c.env);
    // Has to be an ASSERT: the lines below read cli.error(), which exists only when parsing
    // failed. The joined words name the row, since the loop gives each failure the same source
    // position.
    ASSERT_FALSE(cli.has_value()) << joined(c.args);
    // The kind is checked apart from the text, because a message can read correctly and still be
    // filed under another kind of failure.
    EXPECT_EQ(cli.error().kind, ParseFailure::Kind::Usage) << joined(c.args);
    // Each refusal in this table ends with exit code 64, whether the cause is a missing word, a
    // bad number or a bad variable, so a script can tell it by the code without reading the text.
    EXPECT_EQ(cli.error().exit_code(), 64);
    // A refusal must stay off standard output, where a script that captures the output of the
    // command would take it for a result.
    EXPECT_FALSE(cli.error().to_stdout());
    // The view is turned into a string by hand because std::string_view does not convert to
    // std::string implicitly.
    EXPECT_EQ(cli.error().text, c.text + std::string(kMore)) << joined(c.args);
  }
}

// A lighter case for refusals where the cause matters and the full text does not. It has no
// variables, so parse is called with the arguments alone.
struct RefusedCase {
  // The words after the program name, one entry for each word as a shell would pass it:
  // '--limit=-1' is one entry, while '--limit', '-1' are two, and they fail in different ways.
  std::vector<std::string_view> args;
  std::string_view fragment;  // a part of the message that names the cause
};

// Covers the breadth of the commands, while the test above pins the wording. A new rule for an
// option or a word needs a row here, with a fragment that could not come from another cause.
TEST(CliErrors, RefusedAsUsageErrors) {
  // How a value is attached decides the error. In '--limit=-1' the value reaches the number
  // reader, which refuses the minus sign; in '--limit -1' the dashed word is taken as an option of
  // its own and is unexpected. The limits are tried one past the end: 18446744073709551616 is
  // 2^64, which no 64-bit unsigned value holds, and 65536 is one more than the 65535 allowed for
  // ports and terminal sizes. An empty value, as in '--parallel=', has its own message, and a lone
  // '+' has no digit.
  const RefusedCase cases[] = {
      // Integers: no sign but '+', no overflow, no wrap.
      {{"op", "read", "X", "--limit", "-1"}, "unexpected argument '-1'"},
      {{"op", "read", "X", "--limit=-1"}, "invalid digit found in string"},
      {{"op", "read", "X", "--limit", "1e3"}, "invalid digit found in string"},
      {{"op", "read", "X", "--offset", "18446744073709551616"}, "number too large to fit in target type"},
      {{"job", "logs", "J", "--max-bytes", "30k"}, "invalid digit found in string"},
      {{"job", "logs", "J", "--tail", "+"}, "invalid digit found in string"},
      {{"job", "wait", "J", "--tail="}, "cannot parse integer from empty string"},
      {{"job", "wait", "J", "--tail", "99999999999999999999"}, "number too large to fit in target type"},
      {{"file", "read", "H", "P", "--limit", "18446744073709551616"}, "number too large to fit in target type"},
      {{"status", "h", "--top", "ten"}, "invalid digit found in string"},
      {{"audit", "--tail", "x"}, "invalid digit found in string"},
      {{"daemon", "logs", "--tail=-5"}, "invalid digit found in string"},
      {{"session", "log", "N", "--tail=-5"}, "invalid digit found in string"},
      {{"exec", "H", "--parallel=", "ls"}, "cannot parse integer from empty string"},
      {{"exec", "H", "--max-output=-1", "ls"}, "invalid digit found in string"},
      {{"session", "open", "h", "--rows=-1"}, "-1 is not in 0..=65535"},
      {{"session", "open", "h", "--cols", "80x"}, "invalid digit found in string"},
      {{"session", "resize", "N", "65536", "1"}, "65536 is not in 0..=65535"},
      {{"host", "add", "w", "-H", "h", "-u", "r", "--port", "65536"}, "65536 is not in 0..=65535"},
      {{"host", "edit", "w", "--port=-1"}, "-1 is not in 0..=65535"},
      // Missing or surplus words.
      {{"secret", "set"}, "<NAME>"},
      {{"secret", "list", "extra"}, "unexpected argument 'extra' found"},
      {{"key", "deploy", "web"}, "<KEY>"},
      {{"op", "list", "x"}, "unexpected argument 'x' found"},
      {{"session", "run", "N"}, "<COMMAND>..."},
      {{"session", "run"}, "<ID>"},
      {{"session", "read", "N", "M"}, "unexpected argument 'M' found"},
      {{"session", "send", "N", "a", "b"}, "unexpected argument 'b' found"},
      {{"session", "send", "N", "a", "--bogus"}, "unexpected argument '--bogus' found"},
      {{"session", "list", "a", "b"}, "unexpected argument 'b' found"},
      {{"session", "expect", "N"}, "<PATTERN>"},
      {{"session", "resize", "N"}, "<COLS>\n  <ROWS>"},
      {{"session", "resize", "N", "120"}, "<ROWS>"},
      {{"job", "start", "H"}, "<COMMAND>..."},
      {{"job", "rm", "J1", "J2"}, "unexpected argument 'J2' found"},
      {{"job", "wait"}, "<ID>"},
      {{"file", "stat", "H"}, "<PATH>"},
      {{"upload", "h", "a"}, "2 values required"},
      {{"cp"}, "<PATH> <PATH>..."},
      {{"diag"}, "<HOST>"},
      {{"logs", "--sudo"}, "<HOST>"},
      {{"mcp", "x"}, "unexpected argument 'x' found"},
      {{"host", "show", "a", "b"}, "unexpected argument 'b' found"},
      {{"host", "test"}, "<ALIAS>"},
      {{"host", "import", "--dry-run", "foo"}, "unexpected argument 'foo' found"},
      {{"host", "prune", "--unused"}, "a value is required for '--unused <UNUSED>'"},
      {{"config", "import", "-n"}, "<DIR>"},
      {{"config", "import", ""}, "a value is required for '<DIR>' but none was supplied"},
      {{"path", "add", "rm"}, "unexpected argument 'rm' found"},
      {{"daemon", "status", "--force"}, "unexpected argument '--force' found"},
      {{"daemon", "bogus"}, "unrecognized subcommand 'bogus'"},
      {{"forward", "stop"}, "<ID>"},
      {{"forward", "list", "x"}, "unexpected argument 'x' found"},
      // Conflicts, requirements and repetitions.
      {{"host", "edit", "w", "--legacy-algos", "--no-legacy-algos"}, "cannot be used with '--no-legacy-algos'"},
      {{"file", "write", "H", "P", "--stdin", "--content", "x"}, "cannot be used with '--content <CONTENT>'"},
      {{"file", "write", "H", "P", "--from-file", "F", "--stdin"}, "cannot be used with '--stdin'"},
      {{"session", "expect", "N", "P", "--pattern", "Q"}, "cannot be used with '--pattern <PATTERN_FLAG>'"},
      {{"forward", "add", "h", "-R", "a", "-D", "b"}, "cannot be used with '-D <SPEC>'"},
      {{"forward", "add", "h", "-L", "a", "-L", "b"}, "cannot be used multiple times"},
      {{"guide", "limits", "--install-skill"}, "the argument '[TOPIC]' cannot be used with '--install-skill'"},
      {{"guide", "--path", "/x"}, "--install-skill"},
      {{"guide", "--install-skill", "--path", "/x", "--agent", "a"}, "cannot be used with '--agent <AGENTS>'"},
      {{"guide", "--install-skill", "--install-skill"}, "cannot be used multiple times"},
      {{"guide", "--install-skill", "--path="}, "a value is required for '--path <PATH>'"},
      {{"daemon", "stop", "--force", "--force"}, "cannot be used multiple times"},
      {{"file", "edit", "H", "P", "--old", "a", "--old", "b", "--new", "c"}, "cannot be used multiple times"},
      {{"config", "import", "d", "--dry-run", "-n"}, "cannot be used multiple times"},
      // An option waiting for its value takes no dashed word, even where TEXT would.
      {{"session", "send", "N", "--keys", "-x"}, "unexpected argument '-x' found"},
      {{"session", "send", "N", "--wait", "--bogus"}, "unexpected argument '--bogus' found"},
      {{"exec", "H", "--timeout", "-5", "ls"}, "unexpected argument '-5' found"},
      // Words outside the accepted ones.
      {{"path", "Add"}, "[possible values: status, add, rm]"},
      {{"update", "bogus"}, "[possible values: status, check, now, on, off]"},
      {{"host", "add", "w", "-H", "h", "-u", "r", "--compression", "default"}, "[possible values: yes, no]"},
      {{"host", "edit", "w", "--compression", "maybe"}, "[possible values: yes, no, default]"},
      {{"op", "read", "X", "--stream", "STDOUT"}, "[possible values: stdout, stderr]"},
      // Names: in full, never abbreviated; short forms only where defined.
      {{"host", "list", "-t", "prod"}, "unexpected argument '-t' found"},
      {{"cp", "a", "b", "--recursive"}, "unexpected argument '--recursive' found"},
      {{"host", "edit", "w", "--tag", "x"}, "unexpected argument '--tag' found"},
      {{"host", "add", "w", "-H", "h", "-u", "r", "--no-key"}, "unexpected argument '--no-key' found"},
      {{"exec", "--time", "5s", "H", "ls"}, "unexpected argument '--time' found"},
      {{"stat", "h"}, "unrecognized subcommand 'stat'"},
      {{"exec", "-x", "H", "ls"}, "unexpected argument '-x' found"},
      {{"secret"}, "Store named secrets"},
  };
  // Some rows break one rule in two ways, since the parser may find the conflict from either side
  // or read the value by another path. Keep both when one of them looks redundant.
  for (const RefusedCase& c : cases) {
    // Without a second argument no variable is given to the parser, so only the words can cause
    // the refusal.
    auto cli = parse(c.args);
    // Stops the test at the first command line that is accepted, because there is no error to read
    // from it.
    ASSERT_FALSE(cli.has_value()) << joined(c.args);
    // The kind is not checked here, only the exit code. A bare 'secret' is in this table too: its
    // text holds the description of the command, and it still has to end with 64.
    EXPECT_EQ(cli.error().exit_code(), 64) << joined(c.args);
    // Searches the whole message, so the fragment may sit in the error line, in the list of
    // missing words or in the possible values. '<COLS>\n  <ROWS>' spans two lines and so also
    // fixes the order of the missing words. On failure the full text is printed, because the
    // fragment alone does not show what came instead.
    EXPECT_NE(cli.error().text.find(c.fragment), std::string::npos) << joined(c.args) << "\n" << cli.error().text;
  }
}

// A variable stands in for an option that was not typed. Its value is judged only when it is
// needed, so a bad setting in the environment can be overridden on the command line.
TEST(CliErrors, AnInvalidVariableIsIgnoredWhenTheOptionIsGiven) {
  // '--json' decides the matter, so 'maybe' is not looked at. With the option left out, a bad
  // value of the same variable is refused, as the last line of this test shows.
  EXPECT_TRUE(parse({"host", "list", "--json"}, {{"PELK_JSON", "maybe"}}).has_value());
  // No option is given here that could replace the variable, so its bad value stops a command that
  // is otherwise valid.
  EXPECT_FALSE(parse({"host", "list"}, {{"PELK_NO_DAEMON", "maybe"}}).has_value());
  // Only the full words and digits count: 'yes' is accepted, but its first letter is not.
  EXPECT_FALSE(parse({"host", "list"}, {{"PELK_JSON", "y"}}).has_value());
}

}  // namespace
}  // namespace pelk::cli::test
