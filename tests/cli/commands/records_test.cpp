// Command lines and the records they parse into, one table per command family.
#include <gtest/gtest.h>

#include "cli/commands/parse_support.h"

namespace pelk::cli::test {
namespace {

// Each row pairs a command line with the record it must parse into, and expect_records compares
// the two with the records' own ==, so a row also pins the values of options it leaves out.
// Builders such as add_args, session and send fill in what rows share. Tests of the globals, the
// environment and the command's name call parse directly. Records are compared before anything
// acts on them, so a duration like "soon" is expected back unchanged.
struct Case {
  std::vector<std::string_view> args;
  CliCommand expected;
};

// Parses with an empty environment, so no row depends on variables. A line that fails to parse
// ends the table there, because ASSERT returns from this function; a wrong record is noted and the
// loop goes on.
void expect_records(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto cli = parse(c.args);
    ASSERT_TRUE(cli.has_value()) << joined(c.args) << "\n" << cli.error().text;
    EXPECT_TRUE(cli->command == c.expected) << joined(c.args);
  }
}

CliCommand host(HostCmd cmd) { return {std::move(cmd)}; }
// Sets the three values that the `host add` rows give. The rest stay at the struct's own defaults,
// so a plain row checks that the parser arrives at those same values.
HostAddArgs add_args(std::string alias, std::string hostname, std::string user) {
  return {.alias = std::move(alias), .hostname = std::move(hostname), .user = std::move(user)};
}

TEST(CliRecords, Host) {
  HostAddArgs tagged = add_args("web1", "10.0.0.5", "root");
  // --tag can be repeated, but a comma does not split it: `-t a --tag b,c` gives two tags, not
  // three.
  tagged.tags = {"a", "b,c"};
  // Comes from `-p0`, a value attached to its short option. The parser lets port 0 through.
  tagged.port = 0;
  tagged.compression = "no";
  HostAddArgs dashed = add_args("w", "h", "r");
  // Written as `--note=-x` on the line, where the equals sign ties a text that starts with a dash
  // to its option.
  dashed.note = "-x";
  // The two --add-tag values are gathered in typed order although --port stands between them. The
  // empty note comes from an explicit `--note ""`.
  HostEditArgs edit{.alias = "web1", .port = 2222, .add_tag = {"a", "b"}, .rm_tag = {"c"}, .note = ""};
  // `ls` and `list` give the same record. Records written by position follow the order of the
  // fields, not of the words: `-g db --tag prod` becomes `{"web", "prod", "db"}`. Reordering
  // fields of one type would still compile, so such rows need care. The set-password rows show
  // that the parser accepts these mixes of --sudo, --passphrase, --stdin and --clear without
  // complaint.
  expect_records({
      {{"host", "ls"}, host({HostCmd::List{}})},
      {{"host", "list", "web", "-g", "db", "--tag", "prod"}, host({HostCmd::List{"web", "prod", "db"}})},
      {{"host", "list", "--group", "db"}, host({HostCmd::List{.group = "db"}})},
      {{"host", "add", "web1", "-H", "10.0.0.5", "-u", "root"}, host({HostCmd::Add{add_args("web1", "10.0.0.5", "root")}})},
      {{"host", "add", "web1", "--host", "10.0.0.5", "--user=root", "-t", "a", "--tag", "b,c", "-p0", "--compression", "no"},
       host({HostCmd::Add{tagged}})},
      {{"host", "add", "w", "-H", "h", "-u", "r", "--note=-x"}, host({HostCmd::Add{dashed}})},
      {{"host", "edit", "web1", "--add-tag", "a", "--port", "2222", "--add-tag", "b", "--rm-tag", "c", "--note", ""},
       host({HostCmd::Edit{edit}})},
      {{"host", "edit", "web1"}, host({HostCmd::Edit{{.alias = "web1"}}})},
      {{"host", "show", "a"}, host({HostCmd::Show{"a"}})},
      {{"host", "rm", "web", "--keep-secrets"}, host({HostCmd::Rm{"web", true}})},
      {{"host", "set-password", "web"}, host({HostCmd::SetPassword{.alias = "web"}})},
      {{"host", "set-password", "web", "--sudo", "--stdin", "--clear"},
       host({HostCmd::SetPassword{.alias = "web", .sudo = true, .from_stdin = true, .clear = true}})},
      // Both kinds named: the runner stores the sudo password.
      {{"host", "set-password", "web", "--sudo", "--passphrase", "--stdin"},
       host({HostCmd::SetPassword{.alias = "web", .sudo = true, .passphrase = true, .from_stdin = true}})},
      {{"host", "set-password", "web", "--passphrase", "--clear"},
       host({HostCmd::SetPassword{.alias = "web", .passphrase = true, .clear = true}})},
      {{"host", "set-password", "web", "--stdin", "--clear"},
       host({HostCmd::SetPassword{.alias = "web", .from_stdin = true, .clear = true}})},
      {{"host", "import"}, host({HostCmd::Import{}})},
      {{"host", "import", "--ssh-config", "/etc/ssh/cfg", "--dry-run"}, host({HostCmd::Import{"/etc/ssh/cfg", true}})},
      {{"host", "check-config", "--ssh-config", "C:\\cfg\\hosts", "web1"},
       host({HostCmd::CheckConfig{"web1", "C:\\cfg\\hosts"}})},
      {{"host", "check-config"}, host({HostCmd::CheckConfig{}})},
      {{"host", "test", "a"}, host({HostCmd::Test{"a"}})},
      {{"host", "prune", "--unused", "30d"}, host({HostCmd::Prune{"30d", false}})},
      {{"host", "prune", "--dry-run"}, host({HostCmd::Prune{std::nullopt, true}})},
      {{"host", "export"}, host({HostCmd::Export{}})},
      {{"host", "export", "@prod"}, host({HostCmd::Export{"@prod"}})},
      {{"host", "trust", "web1"}, host({HostCmd::Trust{"web1", std::nullopt}})},
      {{"host", "trust", "web1", "--fingerprint", "SHA256:xyz"}, host({HostCmd::Trust{"web1", "SHA256:xyz"}})},
      {{"host", "disconnect", "a"}, host({HostCmd::Disconnect{"a"}})},
  });
}

TEST(CliRecords, SecretAndKey) {
  // The key type is kept as typed, so `ECDSA` is not lowered to `ecdsa`; without --type it is
  // `ed25519`. --stdin may stand before the name it applies to.
  expect_records({
      {{"secret", "set", "db"}, {SecretCmd{SecretCmd::Set{"db", false}}}},
      {{"secret", "set", "--stdin", "db"}, {SecretCmd{SecretCmd::Set{"db", true}}}},
      {{"secret", "list"}, {SecretCmd{SecretCmd::List{}}}},
      {{"secret", "rm", "db"}, {SecretCmd{SecretCmd::Rm{"db"}}}},
      {{"key", "gen", "k"}, {KeyCmd{KeyCmd::Gen{"k", "ed25519"}}}},
      {{"key", "gen", "k", "--type", "rsa"}, {KeyCmd{KeyCmd::Gen{"k", "rsa"}}}},
      {{"key", "gen", "k", "--type=ECDSA"}, {KeyCmd{KeyCmd::Gen{"k", "ECDSA"}}}},
      {{"key", "list"}, {KeyCmd{KeyCmd::List{}}}},
      {{"key", "show", "k"}, {KeyCmd{KeyCmd::Show{"k"}}}},
      {{"key", "rm", "k"}, {KeyCmd{KeyCmd::Rm{"k"}}}},
      {{"key", "deploy", "web", "k"}, {KeyCmd{KeyCmd::Deploy{"web", "k"}}}},
  });
}

TEST(CliRecords, Exec) {
  // What the row with nearly all options must give. `B=x=y` stays one text with both equals signs,
  // `+5` is read as 5, and a parallel of 0 is kept. yield_time is left unset and has rows of its
  // own.
  ExecArgs full{.host = "H", .command = {"ls"}, .timeout = "5s", .sudo = true, .cwd = "/tmp", .env = {"A=1", "B=x=y"},
                .env_secret = {"X=y"}, .stdin_file = "f", .from_stdin = true, .max_output = 5, .pty = true,
                .encoding = "gbk", .parallel = 0, .no_wait = true, .id = "op1"};
  // Where a word stands decides whose it is: `H --timeout 5s uptime` sets the timeout, while `H
  // uptime --timeout 5s` is a command of three words. A `--` ahead of the command is dropped, and
  // one after `ls` is kept. A dashed word that exec does not know, such as `-la`, begins the
  // command. The value 18446744073709551615 is the largest unsigned 64-bit number, so max_output
  // must not be narrowed.
  expect_records({
      {{"exec", "web1", "ls", "-la"}, {ExecArgs{.host = "web1", .command = {"ls", "-la"}}}},
      {{"exec", "web1", "echo", "status"}, {ExecArgs{.host = "web1", .command = {"echo", "status"}}}},
      {{"exec", "H", "--", "cmd; cmd"}, {ExecArgs{.host = "H", .command = {"cmd; cmd"}}}},
      {{"exec", "H", "--", "-x"}, {ExecArgs{.host = "H", .command = {"-x"}}}},
      {{"exec", "H", "echo", "a  b"}, {ExecArgs{.host = "H", .command = {"echo", "a  b"}}}},
      {{"exec", "--timeout", "5s", "H", "uptime"}, {ExecArgs{.host = "H", .command = {"uptime"}, .timeout = "5s"}}},
      {{"exec", "H", "--timeout", "5s", "uptime"}, {ExecArgs{.host = "H", .command = {"uptime"}, .timeout = "5s"}}},
      // Once the command has begun, every word is the command's, options and "--" alike.
      {{"exec", "H", "uptime", "--timeout", "5s"}, {ExecArgs{.host = "H", .command = {"uptime", "--timeout", "5s"}}}},
      {{"exec", "H", "ls", "--", "x"}, {ExecArgs{.host = "H", .command = {"ls", "--", "x"}}}},
      {{"exec", "H", "-la"}, {ExecArgs{.host = "H", .command = {"-la"}}}},
      {{"exec", "H", "--unknown", "x"}, {ExecArgs{.host = "H", .command = {"--unknown", "x"}}}},
      {{"exec", "H", "-e", "A=1", "--env", "B=x=y", "--env-secret", "X=y", "--max-output", "+5", "--parallel", "0",
        "--sudo", "--pty", "--stdin", "--stdin-file", "f", "--cwd", "/tmp", "--encoding", "gbk", "--id", "op1",
        "--no-wait", "--timeout=5s", "ls"},
       {full}},
      {{"exec", "H", "--yield", "120s", "ls"}, {ExecArgs{.host = "H", .command = {"ls"}, .yield_time = "120s"}}},
      // Both waits named: the yield is kept and the arm waits as with --yield alone.
      {{"exec", "H", "--no-wait", "--yield", "1s", "--", "true"},
       {ExecArgs{.host = "H", .command = {"true"}, .no_wait = true, .yield_time = "1s"}}},
      {{"exec", "H", "--max-output", "18446744073709551615", "ls"},
       {ExecArgs{.host = "H", .command = {"ls"}, .max_output = 18446744073709551615ull}}},
  });
}

TEST(CliRecords, Operation) {
  // `op` and `operation` lead to the same records. A plain read means stdout from offset 0 with a
  // limit of 16000, and a plain wait means "30s", still as text. Offsets must hold the full
  // unsigned 64-bit range.
  expect_records({
      {{"op", "read", "X"}, {OperationCmd{OperationCmd::Read{"X", std::nullopt, "stdout", 0, 16000}}}},
      {{"operation", "read", "X", "--stream", "stderr", "--offset", "1024", "--limit", "500", "--host", "h"},
       {OperationCmd{OperationCmd::Read{"X", "h", "stderr", 1024, 500}}}},
      {{"op", "read", "X", "--limit", "+20", "--offset", "18446744073709551615"},
       {OperationCmd{OperationCmd::Read{"X", std::nullopt, "stdout", 18446744073709551615ull, 20}}}},
      {{"op", "wait", "X"}, {OperationCmd{OperationCmd::Wait{"X", "30s"}}}},
      {{"op", "wait", "X", "--timeout", "5m"}, {OperationCmd{OperationCmd::Wait{"X", "5m"}}}},
      {{"op", "list"}, {OperationCmd{OperationCmd::List{}}}},
      {{"operation", "status", "X"}, {OperationCmd{OperationCmd::Status{"X"}}}},
      {{"op", "cancel", "X"}, {OperationCmd{OperationCmd::Cancel{"X"}}}},
      {{"mcp"}, {Mcp{}}},
  });
}

// The agent sits beside the subcommand, not inside it, so `--as bot` gives the same record before
// and after `list`.
CliCommand session(SessionCmd cmd, std::optional<std::string> agent = std::nullopt) {
  return {SessionArgs{std::move(agent), std::move(cmd)}};
}
// Holds the default wait and timeout of `session send` in one place; if either default changes,
// the send rows fail together until this line follows.
SessionCmd::Send send(std::string id) { return {.id = std::move(id), .wait = "500ms", .timeout = "15s"}; }

TEST(CliRecords, Session) {
  // A dashed word that is no option of send becomes its text, as `-l` here and `--not-an-option`
  // below, whereas `--enter` is still read as the option.
  SessionCmd::Send minus_l = send("N");
  minus_l.text = "-l";
  SessionCmd::Send enter = send("N");
  enter.enter = true;
  SessionCmd::Send quoted = send("N");
  quoted.text = "echo a b";
  quoted.enter = true;
  SessionCmd::Send keys = send("N");
  keys.keys = "down,enter";
  // An option that needs a value takes the next word even if it spells an option: after `--until
  // --enter` the text to wait for is `--enter`, and the enter flag stays off.
  SessionCmd::Send until_word = send("N");
  until_word.wait_args.until = "--enter";
  // Option parsing picks up again after the dashed value, so the --if-prompt that follows is still
  // seen.
  SessionCmd::Send until_dash = send("N");
  until_dash.wait_args.until = "-x";
  until_dash.if_prompt = "foo";
  SessionCmd::Send long_text = send("N");
  long_text.text = "--not-an-option";
  // Columns of 0 and rows of 65535, the ends of the unsigned 16-bit range, both pass. In run,
  // `--timeout 5s` counts only ahead of the command; after `ls` it joins the command and the time
  // stays "90s". expect keeps a positional pattern and --pattern in separate fields. In `resize N
  // 120 --rows 40 30` the second positional is 30 and the option is 40. `--until ""` gives an
  // empty text, which is not the same as nullopt.
  expect_records({
      {{"session", "open", "h"}, session({SessionCmd::Open{.host = "h"}})},
      {{"session", "open", "h", "--cols", "0", "--rows", "65535", "--respond", "a=>b", "--respond", "c",
        "--no-autofill", "--persist", "--name", "n", "--encoding", "e"},
       session({SessionCmd::Open{"h", "n", 0, 65535, {"a=>b", "c"}, true, "e", true}})},
      {{"session", "run", "N", "ls", "-la", "/tmp"}, session({SessionCmd::Run{"N", {"ls", "-la", "/tmp"}, "90s", false}})},
      {{"session", "run", "N", "ls", "--timeout", "5s"},
       session({SessionCmd::Run{"N", {"ls", "--timeout", "5s"}, "90s", false}})},
      {{"session", "run", "N", "--timeout", "5s", "ls"}, session({SessionCmd::Run{"N", {"ls"}, "5s", false}})},
      {{"session", "run", "N", "--no-wait", "ls"}, session({SessionCmd::Run{"N", {"ls"}, "90s", true}})},
      {{"session", "send", "N"}, session({send("N")})},
      {{"session", "send", "N", "-l"}, session({minus_l})},
      {{"session", "send", "N", "--not-an-option"}, session({long_text})},
      {{"session", "send", "N", "--enter"}, session({enter})},
      {{"session", "send", "N", "echo a b", "--enter"}, session({quoted})},
      {{"session", "send", "N", "--keys", "down,enter"}, session({keys})},
      {{"session", "send", "N", "--until", "--enter"}, session({until_word})},
      {{"session", "send", "N", "--until", "-x", "--if-prompt", "foo"}, session({until_dash})},
      {{"session", "read", "N"}, session({SessionCmd::Read{"N", "500ms", "10s", {}}})},
      {{"session", "read", "N", "--wait", "abc", "--gone", "x"},
       session({SessionCmd::Read{"N", "abc", "10s", {std::nullopt, "x", std::nullopt}}})},
      {{"session", "wait", "N"}, session({SessionCmd::Wait{"N", "60s", {}}})},
      {{"session", "wait", "N", "--until", "", "--gone", "b", "--stable", "3s"},
       session({SessionCmd::Wait{"N", "60s", {"", "b", "3s"}}})},
      {{"session", "expect", "N", "P"}, session({SessionCmd::Expect{"N", "P", std::nullopt, "30s"}})},
      {{"session", "expect", "N", "--pattern", "X"}, session({SessionCmd::Expect{"N", std::nullopt, "X", "30s"}})},
      {{"session", "expect", "N", "--", "-x"}, session({SessionCmd::Expect{"N", "-x", std::nullopt, "30s"}})},
      {{"session", "expect", "N", "--pattern=-x"}, session({SessionCmd::Expect{"N", std::nullopt, "-x", "30s"}})},
      {{"session", "screen", "N"}, session({SessionCmd::Screen{"N"}})},
      {{"session", "resize", "N", "120", "40"}, session({SessionCmd::Resize{"N", 120, 40, std::nullopt, std::nullopt}})},
      {{"session", "resize", "N", "--cols", "120", "--rows", "40"},
       session({SessionCmd::Resize{"N", std::nullopt, std::nullopt, 120, 40}})},
      {{"session", "resize", "N", "120", "--rows", "40"}, session({SessionCmd::Resize{"N", 120, std::nullopt, std::nullopt, 40}})},
      // One size alone by its option: the other is left out and keeps its value.
      {{"session", "resize", "N", "--cols", "90"}, session({SessionCmd::Resize{"N", std::nullopt, std::nullopt, 90, std::nullopt}})},
      {{"session", "resize", "N", "--rows", "40"}, session({SessionCmd::Resize{"N", std::nullopt, std::nullopt, std::nullopt, 40}})},
      // A size and its option do not conflict: the record keeps both.
      {{"session", "resize", "N", "120", "40", "--cols", "100"}, session({SessionCmd::Resize{"N", 120, 40, 100, std::nullopt}})},
      {{"session", "resize", "N", "120", "--rows", "40", "30"}, session({SessionCmd::Resize{"N", 120, 30, std::nullopt, 40}})},
      {{"session", "list"}, session({SessionCmd::List{}})},
      {{"session", "list", "h"}, session({SessionCmd::List{"h"}})},
      {{"session", "close", "N"}, session({SessionCmd::Close{"N"}})},
      {{"session", "log", "N"}, session({SessionCmd::Log{"N", 200}})},
      {{"session", "log", "N", "--tail", "+5"}, session({SessionCmd::Log{"N", 5}})},
      {{"session", "--as", "bot", "list"}, session({SessionCmd::List{}}, "bot")},
      {{"session", "list", "--as", "bot"}, session({SessionCmd::List{}}, "bot")},
      {{"session", "list", "--as=  "}, session({SessionCmd::List{}}, "  ")},
  });
}

TEST(CliRecords, SessionAgentFromEnvironment) {
  // No --as on the line, so the variable supplies the agent.
  auto from_env = parse({"session", "list"}, {{"PELK_AGENT", "bot"}});
  ASSERT_TRUE(from_env.has_value());
  EXPECT_EQ(std::get<SessionArgs>(from_env->command.value).agent, "bot");
  // The same variable is set again, to show that the option beats it and is not just filling a
  // gap.
  auto option_wins = parse({"session", "list", "--as", "me"}, {{"PELK_AGENT", "bot"}});
  ASSERT_TRUE(option_wins.has_value());
  EXPECT_EQ(std::get<SessionArgs>(option_wins->command.value).agent, "me");
}

TEST(CliRecords, Job) {
  using S = JobCmd::Start;
  // The split between options and command is the one exec uses: `-q make` sets quiet, `make
  // --quiet` passes the word on. `--env B` is accepted without an equals sign. For logs, `--offset
  // 0` gives 0 while no option gives nullopt, so the two stay apart. A wait timeout of "soon"
  // passes, since the parser does not check durations. Without options, wait has a tail of 30 and
  // kill sends "TERM".
  expect_records({
      {{"job", "start", "H", "make"}, {JobCmd{S{.host = "H", .command = {"make"}}}}},
      {{"job", "start", "H", "make", "-j4", "all"}, {JobCmd{S{.host = "H", .command = {"make", "-j4", "all"}}}}},
      {{"job", "start", "H", "make", "--quiet"}, {JobCmd{S{.host = "H", .command = {"make", "--quiet"}}}}},
      {{"job", "start", "H", "-q", "make"}, {JobCmd{S{.host = "H", .command = {"make"}, .quiet = true}}}},
      {{"job", "start", "H", "--name", "build", "make"}, {JobCmd{S{.host = "H", .command = {"make"}, .name = "build"}}}},
      {{"job", "start", "H", "--", "--quiet"}, {JobCmd{S{.host = "H", .command = {"--quiet"}}}}},
      {{"job", "start", "H", "-la"}, {JobCmd{S{.host = "H", .command = {"-la"}}}}},
      {{"job", "start", "H", "-e", "A=1", "--env", "B", "--env-secret", "V=s", "--sudo", "--cwd", "/w", "make"},
       {JobCmd{S{.host = "H", .command = {"make"}, .cwd = "/w", .sudo = true, .env = {"A=1", "B"}, .env_secret = {"V=s"}}}}},
      {{"job", "status", "J"}, {JobCmd{JobCmd::Status{"J"}}}},
      {{"job", "logs", "J"}, {JobCmd{JobCmd::Logs{"J", std::nullopt, std::nullopt, 30000}}}},
      {{"job", "logs", "J", "--offset", "0", "--tail", "+7", "--max-bytes", "0"}, {JobCmd{JobCmd::Logs{"J", 0, 7, 0}}}},
      {{"job", "wait", "J1"}, {JobCmd{JobCmd::Wait{"J1", "90s", 30}}}},
      {{"job", "wait", "J1", "--timeout", "soon", "--tail", "+7"}, {JobCmd{JobCmd::Wait{"J1", "soon", 7}}}},
      {{"job", "kill", "J"}, {JobCmd{JobCmd::Kill{"J", "TERM"}}}},
      {{"job", "kill", "J", "--signal", "KILL"}, {JobCmd{JobCmd::Kill{"J", "KILL"}}}},
      {{"job", "list"}, {JobCmd{JobCmd::List{}}}},
      {{"job", "list", "--all", "--host", "web1"}, {JobCmd{JobCmd::List{"web1", true}}}},
      {{"job", "rm", "J"}, {JobCmd{JobCmd::Rm{"J"}}}},
      {{"job", "prune"}, {JobCmd{JobCmd::Prune{std::nullopt, "0s"}}}},
  });
}

TEST(CliRecords, File) {
  // An empty text and a missing one differ: `--content ""` must give an empty string, not nullopt.
  // `--old --replace-all` takes the second word as the text to find, so replace_all stays off. The
  // mode "abc" shows that modes are not checked here. The long write and edit rows are filled by
  // position with several bools in a row; two of them swapped would still compile, so a change to
  // those structs must be matched here by hand.
  expect_records({
      {{"file", "read", "H", "/etc/hosts"}, {FileCmd{FileCmd::Read{.host = "H", .path = "/etc/hosts"}}}},
      {{"file", "read", "H", "P", "--offset", "+5", "--limit", "18446744073709551615", "--sudo", "--encoding", "gbk"},
       {FileCmd{FileCmd::Read{"H", "P", 5, 18446744073709551615ull, true, "gbk"}}}},
      {{"file", "write", "H", "P", "--mkdirs"}, {FileCmd{FileCmd::Write{.host = "H", .path = "P", .mkdirs = true}}}},
      {{"file", "write", "H", "P", "--content=-x"}, {FileCmd{FileCmd::Write{.host = "H", .path = "P", .content = "-x"}}}},
      {{"file", "write", "H", "P", "--content", ""}, {FileCmd{FileCmd::Write{.host = "H", .path = "P", .content = ""}}}},
      {{"file", "write", "H", "P", "--from-file", "F", "--mode", "abc", "--no-backup", "--sudo", "--expect-sha256", "ab",
        "--secrets"},
       {FileCmd{FileCmd::Write{"H", "P", "F", false, std::nullopt, "abc", true, false, true, "ab", true}}}},
      {{"file", "edit", "H", "P", "--old-file", "F", "--new", "x"},
       {FileCmd{FileCmd::Edit{.host = "H", .path = "P", .new_ = "x", .old_file = "F"}}}},
      // The command, not the parser, asks for the texts: it reads --old-file before it looks for --new.
      {{"file", "edit", "H", "P", "--old-file", "F"}, {FileCmd{FileCmd::Edit{.host = "H", .path = "P", .old_file = "F"}}}},
      {{"file", "edit", "H", "P", "--old", "a", "--old-file", "F", "--new", "b"},
       {FileCmd{FileCmd::Edit{.host = "H", .path = "P", .old = "a", .new_ = "b", .old_file = "F"}}}},
      {{"file", "edit", "H", "P", "--old", "--replace-all", "--new", "-b"},
       {FileCmd{FileCmd::Edit{.host = "H", .path = "P", .old = "--replace-all", .new_ = "-b"}}}},
      {{"file", "edit", "H", "P", "--old", "", "--new-file", "G", "--replace-all", "--no-backup", "--sudo", "--secrets"},
       {FileCmd{FileCmd::Edit{"H", "P", "", std::nullopt, std::nullopt, "G", true, true, true, true}}}},
      {{"file", "ls", "H"}, {FileCmd{FileCmd::Ls{"H", "."}}}},
      {{"file", "ls", "H", "/tmp"}, {FileCmd{FileCmd::Ls{"H", "/tmp"}}}},
      {{"file", "stat", "H", "P"}, {FileCmd{FileCmd::Stat{"H", "P"}}}},
  });
}

TEST(CliRecords, Copy) {
  // Matches the row with the cluster `-cnl`, which between its letters sets checksum, dry_run and
  // links. The pattern "a,b" stays whole: --exclude repeats but does not split on commas.
  CopyOpts all{.sudo = true, .mode = "644", .recursive = true, .checksum = true, .exclude = {"*.log", "node_modules/", "a,b"},
               .delete_ = true, .dry_run = true, .links = true, .verify = true, .force = true};
  // The paths stay in one list in typed order, with the destination not set apart: `a b c` gives
  // three entries. -r and -R mean the same, and after `--` a word like `-b` is a path. upload and
  // download take their first word as the host and keep the rest as the list.
  expect_records({
      {{"cp", "./a", "web1:/srv/a"}, {Cp{{"./a", "web1:/srv/a"}, {}}}},
      // Options may stand anywhere among the paths.
      {{"cp", "a", "--sudo", "b", "c"}, {Cp{{"a", "b", "c"}, {.sudo = true}}}},
      {{"cp", "a", "-R", "b"}, {Cp{{"a", "b"}, {.recursive = true}}}},
      {{"cp", "-r", "a", "b"}, {Cp{{"a", "b"}, {.recursive = true}}}},
      {{"cp", "a", "b", "--exclude", "*.log", "--exclude", "node_modules/", "--exclude", "a,b", "-cnl", "-r", "--mode",
        "644", "--delete", "--verify", "--force", "--sudo"},
       {Cp{{"a", "b"}, all}}},
      {{"cp", "a", "--", "-b"}, {Cp{{"a", "-b"}, {}}}},
      {{"upload", "h", "a", "b", "/r"}, {Upload{"h", {"a", "b", "/r"}, {}}}},
      {{"download", "h", "r1", "r2", "l", "--dry-run"}, {Download{"h", {"r1", "r2", "l"}, {.dry_run = true}}}},
  });
}

TEST(CliRecords, HostHealth) {
  // --only both repeats and splits on commas: `cpu,mem` followed by `disk` gives three names,
  // unlike --tag and --exclude. An interval of "x" is kept as text, because durations are checked
  // when the request is built. `--top 0` stays 0 and does not fall back to the default of 8.
  expect_records({
      {{"status", "h"}, {Status{"h", {}, 8, false}}},
      {{"status", "h", "--only", "cpu,mem", "--only", "disk", "--top", "+3", "--sudo"},
       {Status{"h", {"cpu", "mem", "disk"}, 3, true}}},
      {{"status", "h", "--top", "0"}, {Status{"h", {}, 0, false}}},
      {{"perf", "h"}, {Perf{"h", "20s", "2s", false}}},
      {{"perf", "h", "--duration", "1m", "--interval", "x", "--series"}, {Perf{"h", "1m", "x", true}}},
      {{"diag", "h", "--sudo"}, {Diag{"h", true}}},
      {{"logs", "h"}, {Logs{.host = "h", .tail = 200}}},
      {{"logs", "h", "--unit", "u", "--file", "f", "--since", "10m", "--grep", "a|b", "--priority", "err", "--tail", "+7",
        "--sudo"},
       {Logs{"h", "u", "f", "10m", "a|b", "err", 7, true}}},
  });
}

TEST(CliRecords, ForwardAuditDaemon) {
  // Add holds the host and then the values of -L, -R and -D, so the place of the text in the row
  // tells which option it came from. The value may be attached, as in `-L8080:x:80`; in
  // `-R=9000:y:90` the equals sign is not part of it. Without --tail, audit takes 30 and `daemon
  // logs` 50.
  expect_records({
      {{"forward", "add", "h", "-D", "1080"}, {ForwardCmd{ForwardCmd::Add{"h", std::nullopt, std::nullopt, "1080"}}}},
      {{"forward", "add", "h", "-L", "127.0.0.1:8080:db:5432"},
       {ForwardCmd{ForwardCmd::Add{"h", "127.0.0.1:8080:db:5432", std::nullopt, std::nullopt}}}},
      {{"forward", "add", "-L8080:x:80", "h"}, {ForwardCmd{ForwardCmd::Add{"h", "8080:x:80", std::nullopt, std::nullopt}}}},
      {{"forward", "add", "h", "-R=9000:y:90"}, {ForwardCmd{ForwardCmd::Add{"h", std::nullopt, "9000:y:90", std::nullopt}}}},
      {{"forward", "list"}, {ForwardCmd{ForwardCmd::List{}}}},
      {{"forward", "stop", "F1"}, {ForwardCmd{ForwardCmd::Stop{"F1"}}}},
      {{"audit"}, {Audit{30, std::nullopt}}},
      {{"audit", "--host", "web", "--tail", "0"}, {Audit{0, "web"}}},
      {{"daemon", "run"}, {DaemonCmd{DaemonCmd::Run{}}}},
      {{"daemon", "start"}, {DaemonCmd{DaemonCmd::Start{}}}},
      {{"daemon", "status"}, {DaemonCmd{DaemonCmd::Status{}}}},
      {{"daemon", "stop"}, {DaemonCmd{DaemonCmd::Stop{false}}}},
      {{"daemon", "stop", "--force"}, {DaemonCmd{DaemonCmd::Stop{true}}}},
      {{"daemon", "restart", "--force"}, {DaemonCmd{DaemonCmd::Restart{true}}}},
      {{"daemon", "logs"}, {DaemonCmd{DaemonCmd::Logs{50}}}},
      {{"daemon", "logs", "--tail", "7"}, {DaemonCmd{DaemonCmd::Logs{7}}}},
  });
}

TEST(CliRecords, LocalCommands) {
  // `path` and `update` alone give "status", the same record as for `path status`. Parsing does
  // not look at the disk, so importing from a folder that does not exist is still a valid record.
  // -n and --dry-run set the same flag, before or after the folder. `--agent` collects by
  // repetition only, so `a,b` is one agent.
  expect_records({
      {{"config"}, {Config{}}},
      {{"config", "import", "/old"}, {Config{ConfigCmd{ConfigCmd::Import{"/old", false}}}}},
      {{"config", "import", "-n", "/old"}, {Config{ConfigCmd{ConfigCmd::Import{"/old", true}}}}},
      {{"config", "import", "/old", "--dry-run"}, {Config{ConfigCmd{ConfigCmd::Import{"/old", true}}}}},
      {{"config", "import", "/does/not/exist"}, {Config{ConfigCmd{ConfigCmd::Import{"/does/not/exist", false}}}}},
      {{"path"}, {Path{"status"}}},
      {{"path", "add"}, {Path{"add"}}},
      {{"path", "rm"}, {Path{"rm"}}},
      {{"path", "status"}, {Path{"status"}}},
      {{"update"}, {Update{"status"}}},
      {{"update", "now"}, {Update{"now"}}},
      {{"update", "background"}, {Update{"background"}}},
      {{"update", "post-install"}, {Update{"post-install"}}},
      {{"guide"}, {Guide{}}},
      {{"guide", "limits"}, {Guide{.topic = "limits"}}},
      {{"guide", "--install-skill", "--agent", "codex", "--agent", "cursor"},
       {Guide{.install_skill = true, .agents = {"codex", "cursor"}}}},
      {{"guide", "--install-skill", "--agent", "a,b"}, {Guide{.install_skill = true, .agents = {"a,b"}}}},
      {{"guide", "--install-skill", "--path", "/skills"}, {Guide{.install_skill = true, .path = "/skills"}}},
  });
}

TEST(CliRecords, CommandNameIsTheFullName) {
  auto cli = parse({"op", "list"});
  ASSERT_TRUE(cli.has_value());
  // The line was typed with the short `op`, so the name cannot be an echo of the word given.
  EXPECT_EQ(cli->command.name(), "operation");
  auto upload = parse({"upload", "h", "a", "b"});
  ASSERT_TRUE(upload.has_value());
  EXPECT_EQ(upload->command.name(), "upload");
}

// Expects the global options only. home is text here and nullopt when neither the option nor the
// variable gives one.
struct GlobalCase {
  std::vector<std::string_view> args;
  Env env;
  bool json;
  bool no_daemon;
  std::optional<std::string> home;
};

TEST(CliRecords, GlobalOptionsInAnyPositionAndFromTheEnvironment) {
  // In the exec row the globals stand between the host and `ls`, which is still ahead of the
  // command, so they count as pelk's own.
  const GlobalCase cases[] = {
      {{"host", "list"}, {}, false, false, std::nullopt},
      {{"--json", "host", "list"}, {}, true, false, std::nullopt},
      {{"host", "--json", "list"}, {}, true, false, std::nullopt},
      {{"host", "list", "--json"}, {}, true, false, std::nullopt},
      {{"exec", "H", "--no-daemon", "--home", "/d", "ls"}, {}, false, true, "/d"},
      {{"session", "list", "--home=/d"}, {}, false, false, "/d"},
      {{"host", "list"}, {{"PELK_JSON", "true"}, {"PELK_NO_DAEMON", "true"}, {"PELK_HOME", "/e"}}, true, true, "/e"},
      {{"host", "list"}, {{"PELK_JSON", "false"}, {"PELK_NO_DAEMON", "false"}}, false, false, std::nullopt},
      // The flags take the usual spellings of yes and no, in any letter case.
      {{"host", "list"}, {{"PELK_JSON", "1"}, {"PELK_NO_DAEMON", "1"}}, true, true, std::nullopt},
      {{"host", "list"}, {{"PELK_JSON", "YES"}, {"PELK_NO_DAEMON", "True"}}, true, true, std::nullopt},
      {{"host", "list"}, {{"PELK_JSON", "0"}, {"PELK_NO_DAEMON", "No"}}, false, false, std::nullopt},
      {{"host", "list"}, {{"PELK_JSON", "FALSE"}, {"PELK_NO_DAEMON", "no"}}, false, false, std::nullopt},
      // An empty variable is an unset one.
      {{"host", "list"}, {{"PELK_JSON", ""}, {"PELK_NO_DAEMON", ""}, {"PELK_HOME", ""}}, false, false, std::nullopt},
      {{"host", "list", "--home", "/d"}, {{"PELK_HOME", ""}}, false, false, "/d"},
      // The option on the command line wins over its variable.
      {{"host", "list", "--json", "--home", "/d"}, {{"PELK_JSON", "false"}, {"PELK_HOME", "/e"}}, true, false, "/d"},
      // A global given at two levels is no repetition; the deeper one counts.
      {{"--home", "/a", "host", "--home", "/b", "list"}, {}, false, false, "/b"},
  };
  for (const GlobalCase& c : cases) {
    auto cli = parse(c.args, c.env);
    ASSERT_TRUE(cli.has_value()) << joined(c.args) << "\n" << cli.error().text;
    EXPECT_EQ(cli->json, c.json) << joined(c.args);
    EXPECT_EQ(cli->no_daemon, c.no_daemon) << joined(c.args);
    // The record holds a path and the table a text, so it is converted only when set; an unset
    // home stays nullopt and compares equal to the table's.
    std::optional<std::string> home;
    if (cli->home) home = cli->home->string();
    EXPECT_EQ(home, c.home) << joined(c.args);
  }
}

TEST(CliRecords, CommandWordsThatSpellGlobalsStayCommandWords) {
  auto cli = parse({"exec", "H", "ls", "--json"});
  ASSERT_TRUE(cli.has_value());
  // Both halves matter: a parser that simply dropped the word would pass this check and fail the
  // next one.
  EXPECT_FALSE(cli->json);
  EXPECT_EQ(std::get<ExecArgs>(cli->command.value).command, (std::vector<std::string>{"ls", "--json"}));
}

}  // namespace
}  // namespace pelk::cli::test
