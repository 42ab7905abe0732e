// The remote command plan and its wrappers: exact texts (they are a wire format), refused input,
// and the texts run through real sh, dash and bash as a login shell would hand them on.
#include "engine/exec/remote_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include "core/text/shell_quote.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

using test::ProcessOptions;
using test::run_process;
using test::TempDir;

// The shell chosen by the wrapper comes first, then the login shell, then /bin/sh. The remote
// shell expands this text, so it stays unexpanded in the plan.
const std::string kShellArg = "\"${PELK_SH:-${SHELL:-/bin/sh}}\"";
// In sh -c BODY SHELL COMMAND, the shell lands in $0 and the command in $1. The exec hands over
// the same standard input, so whatever the body's readers left there goes to the command.
const std::string kExecBody = "exec \"$0\" -c \"$1\"";

// A refused plan is recorded as a failure and replaced by an empty one, so the caller's later
// checks still run without touching a missing value.
RemoteCommand plan_of(RemoteCommandSpec spec) {
  auto plan = build_remote_command(spec);
  EXPECT_TRUE(plan.has_value()) << (plan ? "" : plan.error().message);
  return plan ? *plan : RemoteCommand{};
}

// The sizes catch a slip in the doubled C++ escapes: \036 counts as four characters here and
// becomes one byte when the remote printf runs.
TEST(RemoteCommand, FixedPiecesKeepTheirLengths) {
  EXPECT_EQ(kShellArg.size(), 31u);
  EXPECT_EQ(kExecBody.size(), 17u);
  const std::string marker = "printf '\\036PELK_PID=%s\\n' \"$$\"; ";
  const std::string stty = "stty -echo 2>/dev/null; ";
  EXPECT_EQ(marker.size(), 33u);
  EXPECT_EQ(stty.size(), 24u);
  EXPECT_TRUE(wrap_in_posix_shell("x", false).starts_with(marker));
  // Echo is switched off before the marker is printed, so input sent after the marker is seen does
  // not come back in the output.
  EXPECT_TRUE(wrap_in_posix_shell("x", true).starts_with(stty + marker));
  // The final exec keeps the process id, so the number the marker printed from $$ still names the
  // process running the chosen shell. The inner quotes of echo 'a' show how the script is quoted
  // once more for -c.
  EXPECT_EQ(wrap_in_posix_shell("echo 'a'", false),
            marker +
                "S=${SHELL:-/bin/sh}; case \"${S##*/}\" in sh|bash|zsh|dash|ksh|ksh93|mksh|oksh|loksh|pdksh|ash|yash|posh) "
                ";; *) S=$(command -v bash 2>/dev/null || echo /bin/sh) ;; esac; [ -x \"$S\" ] || S=/bin/sh; "
                "PELK_SH=$S; export PELK_SH; exec \"$S\" -c 'echo '\\''a'\\'''");
}

TEST(RemoteCommand, SudoPreludeText) {
  // The classification and report, unchanged from the wire format (713 bytes), after the check that
  // catches sudo's complaint in a private temporary file, or nowhere when none can be made; the
  // password's printf and sudo -v as the wire format has them.
  const std::string report =
      "if [ $__pelk_rc -ne 0 ]; then case \"$__pelk_e\" in *'not in the sudoers'*|*'is not allowed'*|*'may not run "
      "sudo'*|*'afraid I can'*|*'not permitted'*) __pelk_m=\"user $(id -un 2>/dev/null) may not use sudo on this "
      "host\" ;; *'terminal is required'*|*requiretty*|*'no tty'*) __pelk_m='sudo requires a terminal here (Defaults "
      "requiretty): use exec --pty or a session' ;; *'incorrect password'*|*'try again'*|*'Authentication "
      "failed'*|*'authentication failure'*|*'no password was provided'*) __pelk_m='wrong sudo password' ;; *'not "
      "found'*) __pelk_m='sudo is not installed' ;; *) __pelk_m='sudo -v failed' ;; esac; printf 'pelk: sudo: %s "
      "[%s]\\n' \"$__pelk_m\" \"$(printf '%s' \"$__pelk_e\" | tr '\\n' ' ')\" >&2; exit 126; fi; ";
  // The umask sits inside the command substitution, so it makes the temporary file private without
  // changing the umask of the command that follows. The status is saved right after the if,
  // because the next command would overwrite $?; it is the status of sudo, the last part of either
  // pipeline. The password variable is dropped as soon as it has been used.
  const std::string validate =
      "__pelk_f=$(umask 077; mktemp 2>/dev/null) || __pelk_f=; if [ -n \"$__pelk_f\" ]; then printf '%s\\n' "
      "\"$__pelk_pw\" | sudo -S -p '' -v >/dev/null 2>\"$__pelk_f\"; else printf '%s\\n' \"$__pelk_pw\" "
      "| sudo -S -p '' -v >/dev/null 2>/dev/null; fi; __pelk_rc=$?; unset __pelk_pw; __pelk_e=; if [ -n "
      "\"$__pelk_f\" ]; then __pelk_e=$(cat \"$__pelk_f\" 2>/dev/null); rm -f \"$__pelk_f\"; fi; ";
  EXPECT_EQ(report.size(), 713u);
  EXPECT_EQ(sudo_prelude(), validate + report);
  EXPECT_EQ(sudo_prelude().find("/tmp"), std::string::npos);
}

TEST(RemoteCommand, Plans) {
  struct Case {
    const char* name;
    RemoteCommandSpec spec;
    std::string script;
    std::string stdin_bytes;
    std::vector<std::string> secrets;
  };
  // One read for each secret, in the order of the input lines. The empty IFS and -r keep blanks
  // and backslashes as they are, and the helper variable is unset once its value is exported under
  // the real name.
  const std::string reader2 =
      "IFS= read -r __pelk_s0; export K1=\"$__pelk_s0\"; unset __pelk_s0; IFS= read -r __pelk_s1; export "
      "K2=\"$__pelk_s1\"; unset __pelk_s1; " +
      kExecBody;
  // Names and values are paired by position: K1 gets sekrit-1 and K2 gets sekrit-2. Input lines
  // follow the order of the readers: with sudo and a secret, the outer shell takes pass-word, the
  // shell under sudo takes tok-value, and the command is left with "in". Each shell level adds one
  // round of quoting.
  const Case cases[] = {
      {"plain", {.command = "ls -la"}, "ls -la", "", {}},
      {"cwd and env",
       {.command = "make", .cwd = "~/src dir", .env = {{"A", "x y"}, {"B", "plain"}}},
       "cd \"$HOME\"/'src dir' || exit 1; export A='x y'; export B=plain; make",
       "",
       {}},
      {"cwd home alone", {.command = "pwd", .cwd = "~"}, "cd \"$HOME\" || exit 1; pwd", "", {}},
      {"two secrets",
       {.command = "run it", .env_secrets = {{"K1", "a"}, {"K2", "b"}}, .secret_values = {"sekrit-1", "sekrit-2"},
        .stdin_bytes = "data"},
       "sh -c " + shell_quote(reader2) + " " + kShellArg + " 'run it'",
       "sekrit-1\nsekrit-2\ndata",
       {"sekrit-1", "sekrit-2"}},
      {"sudo without password",
       {.command = "id", .sudo = {.on = true}},
       "sh -c " + shell_quote("sudo -n -- sh -c " + shell_quote(kExecBody) + " " + kShellArg + " id"),
       "",
       {}},
      {"sudo with password and a secret",
       {.command = "id", .env_secrets = {{"T", "tok"}}, .secret_values = {"tok-value"}, .sudo = {.on = true, .password = "pass-word"},
        .stdin_bytes = "in"},
       "sh -c " + shell_quote("IFS= read -r __pelk_pw; " + sudo_prelude() + "sudo -n -- sh -c " +
                              shell_quote("IFS= read -r __pelk_s0; export T=\"$__pelk_s0\"; unset __pelk_s0; " +
                                          kExecBody) +
                              " " + kShellArg + " id"),
       "pass-word\ntok-value\nin",
       {"pass-word", "tok-value"}},
      {"password ignored with sudo off", {.command = "id", .sudo = {.on = false, .password = "pw"}}, "id", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteCommand plan = plan_of(c.spec);
    EXPECT_EQ(plan.script, c.script);
    EXPECT_EQ(plan.stdin_bytes, c.stdin_bytes);
    EXPECT_EQ(plan.secrets, c.secrets);
    // The script becomes a command line, which a process listing can show, so secret values may
    // appear in the standard input alone.
    for (const auto& s : c.secrets) EXPECT_EQ(plan.script.find(s), std::string::npos) << "secret in the script";
  }
}

TEST(RemoteCommand, RefusesUnsafeInput) {
  struct Case {
    RemoteCommandSpec spec;
    std::string message;
  };
  // A variable name goes into the export statement unquoted, so a name such as A;rm -rf /;B would
  // run as commands. The readers take one line for each value: with a secret of "a\nb", T would
  // get a, and b would pass to whatever reads next.
  const Case cases[] = {
      {{.command = "x", .env = {{"A;rm -rf /;B", "v"}}}, "invalid environment variable name 'A;rm -rf /;B'"},
      {{.command = "x", .env = {{"1A", "v"}}}, "invalid environment variable name '1A'"},
      {{.command = "x", .env = {{"", "v"}}}, "invalid environment variable name ''"},
      {{.command = "x", .env = {{"A-B", "v"}}}, "invalid environment variable name 'A-B'"},
      {{.command = "x", .env_secrets = {{"$(id)", "s"}}, .secret_values = {"v"}},
       "invalid environment variable name '$(id)'"},
      {{.command = "x", .env_secrets = {{"T", "s"}}, .secret_values = {"a\nb"}},
       "the secret for T holds a line break; it cannot be passed on standard input"},
      {{.command = "x", .sudo = {.on = true, .password = "a\nb"}},
       "the sudo password holds a line break; it cannot be passed on standard input"},
  };
  for (const auto& c : cases) {
    auto plan = build_remote_command(c.spec);
    ASSERT_FALSE(plan.has_value()) << c.message;
    EXPECT_EQ(plan.error(), error_usage(c.message));
  }
  // Underscores may lead and digits may follow, but a letter outside ASCII is refused.
  EXPECT_TRUE(is_env_var_name("_a1"));
  EXPECT_TRUE(is_env_var_name("PATH"));
  EXPECT_FALSE(is_env_var_name("é"));
}

TEST(RemoteCommand, LoginShellWrapper) {
  // Quote, line break, exclamation mark and backslash travel as the bytes 1 to 4, and tr turns
  // them back before eval. The dollar sign needs no swap inside single quotes. The expected
  // literal is split after each escape because C++ would read \x01b as one longer hex number.
  EXPECT_EQ(wrap_for_login_shell("a'b\nc!d\\e$f"),
            "exec sh -c 'eval \"$(printf %s \"$1\" | tr \"\\001\\002\\003\\004\" \"\\047\\012\\041\\134\")\"' pelk "
            "'a\x01"
            "b\x02"
            "c\x03"
            "d\x04"
            "e$f'");
  // A text that already holds one of the four bytes cannot use the swap: tr would turn its byte 3
  // into an exclamation mark.
  EXPECT_EQ(wrap_for_login_shell("x\x03y"), "exec sh -c 'x\x03y' pelk");
}

TEST(RemoteCommand, KillScriptText) {
  // The alive check succeeds while group 4242 has a process that is not a zombie, and gives 1 when
  // none is left and 2 when ps fails. A group already gone at the start exits 3. Otherwise TERM
  // goes to the group, or to the single process if that fails, and up to four waits of about half
  // a second follow before KILL. Exit 1 means that something still lives after KILL.
  EXPECT_EQ(kill_script(4242),
            "p=4242; alive() { l=$(ps -A -o pgid=,stat= 2>/dev/null || ps -o pgid=,stat= 2>/dev/null || ps -A -o pgid= "
            "2>/dev/null || ps -o pgid= 2>/dev/null) || return 2; printf '%s\\n' \"$l\" | awk -v p=\"$p\" '$1==p && $2 "
            "!~ /^Z/ {f=1} END {exit !f}'; }; alive; [ $? -eq 1 ] && exit 3; kill -TERM -$p 2>/dev/null || kill -TERM "
            "$p 2>/dev/null || alive || exit 3; for i in 1 2 3 4; do alive || exit 0; sleep 0.5 2>/dev/null || sleep 1; "
            "done; kill -KILL -$p 2>/dev/null || kill -KILL $p 2>/dev/null; sleep 0.5 2>/dev/null || sleep 1; alive && "
            "exit 1; exit 0");
}

// What a host's login shell does with the exec request: `$SHELL -c {text}`.
struct Ran {
  // True when the output opens with the marker and the process id after it consists of digits.
  bool marker = false;
  std::string out;  // after the marker line
  std::string err;
  int code = -1;
};

// Splits the marker line from the rest: a 0x1e byte, then PELK_PID=4242, a line break and hi give
// marker true and out hi. Output without the marker is kept whole, so a failed check can show what
// came instead.
Ran run_as_login(const std::string& login_shell, const std::string& text, ProcessOptions options) {
  options.env.emplace("SHELL", login_shell);  // kept when the caller set another
  auto r = run_process({login_shell, "-c", text}, options);
  Ran ran{.err = r.err, .code = r.exit_code};
  const std::string prefix = "\x1ePELK_PID=";
  auto nl = r.out.find('\n');
  if (r.out.starts_with(prefix) && nl != std::string::npos) {
    std::string pid = r.out.substr(prefix.size(), nl - prefix.size());
    ran.marker = !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos;
    ran.out = r.out.substr(nl + 1);
  } else {
    ran.out = r.out;
  }
  return ran;
}

// The parameter is the path of the login shell that receives the text.
class RealShells : public ::testing::TestWithParam<const char*> {};

TEST_P(RealShells, PlansRunAsWritten) {
  const std::string shell = GetParam();
  TempDir home;
  std::filesystem::create_directories(home / "sub dir");
  struct Case {
    const char* name;
    RemoteCommandSpec spec;
    std::string out;
    int code = 0;
  };
  // The secrets row prints "unset" if the reader variable is gone, and its cat then shows that the
  // input after the two secret lines still reaches the command.
  const Case cases[] = {
      {"quotes, bangs, backslashes and lines",
       {.command = "printf '%s|' \"it's\" '!x' 'a\\b' \"$((1+2))\"\nprintf 'second line\\n'"},
       "it's|!x|a\\b|3|second line\n"},
      {"env values stay literal",
       {.command = "printf '%s\\n' \"$A\" \"$B\"", .env = {{"A", "x y"}, {"B", "$HOME `id` '\""}}},
       "x y\n$HOME `id` '\"\n"},
      {"secrets come from stdin and the reader variables are gone",
       {.command = "printf '%s,%s,%s,' \"$K1\" \"$K2\" \"${__pelk_s0-unset}\"; cat",
        .env_secrets = {{"K1", "a"}, {"K2", "b"}},
        .secret_values = {"s1", "s 2 'q'"},
        .stdin_bytes = "data\n"},
       "s1,s 2 'q',unset,data\n"},
      {"cwd under home", {.command = "pwd", .cwd = "~/sub dir"}, (home.path() / "sub dir").string() + "\n"},
      {"missing cwd exits 1", {.command = "echo no", .cwd = "/nonexistent/pelk"}, "", 1},
      {"exit status passes through", {.command = "exit 7"}, "", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteCommand plan = plan_of(c.spec);
    auto ran = run_as_login(shell, remote_exec_command(plan.script, false),
                            {.env = {{"HOME", home.path().string()}}, .stdin_text = plan.stdin_bytes});
    // Holds for the missing folder too, as the marker is printed before the script tries to change
    // directory.
    EXPECT_TRUE(ran.marker);
    EXPECT_EQ(ran.out, c.out) << ran.err;
    EXPECT_EQ(ran.code, c.code) << ran.err;
  }
}

TEST_P(RealShells, ShellChoice) {
  const std::string shell = GetParam();
  const std::string text = remote_exec_command("printf '%s' \"$PELK_SH\"", false);
  // A login shell outside the POSIX family is replaced by bash; a POSIX name that is not there by
  // /bin/sh.
  auto fish = run_as_login(shell, text, {.env = {{"SHELL", "/usr/bin/fish"}}});
  // Only the ending is compared, because command -v gives the full path of bash, which differs
  // between hosts.
  EXPECT_TRUE(fish.out.ends_with("bash")) << fish.out;
  // The name zsh passes the list of known shells, but the test for an executable file fails, which
  // leads to the fallback.
  auto zsh = run_as_login(shell, text, {.env = {{"SHELL", "/nonexistent/zsh"}}});
  EXPECT_EQ(zsh.out, "/bin/sh");
  auto own = run_as_login(shell, text, {});
  EXPECT_EQ(own.out, shell);
  // Text holding the control bytes the tr form uses goes through plain quoting.
  auto ran = run_as_login(shell, remote_exec_command("printf '%s' 'x\x03y' | od -An -c | tr -d ' '", false), {});
  // od shows the control byte as 003, so the byte arrived unchanged between x and y.
  EXPECT_EQ(ran.out, "x003y\n");
}

// All three paths must exist on the machine that runs the tests.
INSTANTIATE_TEST_SUITE_P(Shells, RealShells, ::testing::Values("/bin/sh", "/bin/dash", "/bin/bash"));

// The sudo prelude against a stand-in sudo that answers like the real one does, remembering a
// validated login for the parent process as sudo does without a terminal: `sudo -n` only runs
// when the same shell validated first.
class SudoPrelude : public ::testing::Test {
 protected:
  // The run sees this folder as its whole PATH, so each outside tool the wrapper and prelude call
  // must be linked here. A new tool in either text needs an entry in this list, or the tests fail
  // with "not found".
  void SetUp() override {
    for (const char* tool : {"sh", "tr", "id", "cat", "mktemp", "rm"}) {
      std::string path = "/usr/bin/" + std::string(tool);
      if (access(path.c_str(), X_OK) != 0) path = "/bin/" + std::string(tool);
      std::filesystem::create_symlink(path, bin_ / tool);
    }
  }
  // The refusal is pasted between single quotes in the script, so it must not hold one itself.
  // Under -S the script reads one line and, if it is right, notes its parent's process id beside
  // itself. Under -n it compares that id, drops "-n --" with shift 2 and runs the rest.
  void fake_sudo(const std::string& refusal) {
    auto path = bin_.write("sudo",
                           "#!/bin/sh\n"
                           "ts=\"${0%/*}/validated-by\"\n"
                           "case \"$1\" in\n"
                           "  -S) IFS= read -r pw; if [ \"$pw\" = 'right pw' ]; then echo \"$PPID\" > \"$ts\"; exit 0; fi\n"
                           "      printf '%s\\n' '" +
                               refusal +
                               "' >&2; exit 1 ;;\n"
                               "  -n) [ \"$(cat \"$ts\" 2>/dev/null)\" = \"$PPID\" ] || { echo 'sudo: a password is required' >&2; "
                               "exit 1; }\n"
                               "      shift 2; exec \"$@\" ;;\n"
                               "esac\nexit 2\n");
    chmod(path.c_str(), 0755);
  }
  // The command's cat prints the input that is left, so a password line the prelude failed to
  // consume would show up in the output.
  Ran run(const std::string& password) {
    RemoteCommand plan = plan_of(
        {.command = "echo ran; cat", .sudo = {.on = true, .password = password}, .stdin_bytes = "input\n"});
    return run_as_login("/bin/sh", remote_exec_command(plan.script, false),
                        {.env = {{"PATH", bin_.path().string()}}, .stdin_text = plan.stdin_bytes});
  }
  TempDir bin_{"pelk-fake-sudo"};
};

TEST_F(SudoPrelude, ValidatesThenRuns) {
  fake_sudo("Sorry, try again.");
  auto ran = run("right pw");
  EXPECT_EQ(ran.out, "ran\ninput\n");
  EXPECT_EQ(ran.code, 0) << ran.err;
  // An empty error stream shows that the prelude adds no text of its own when the login succeeds.
  EXPECT_EQ(ran.err, "");
}

TEST_F(SudoPrelude, ClassifiesRefusals) {
  struct Case {
    std::string sudo_says;
    std::string line;
  };
  // The first matching pattern decides the reason, and sudo's own words follow in brackets. The
  // tty row is caught by "no tty", and the last row matches nothing and gets the general text.
  const Case cases[] = {
      {"Sorry, try again.", "pelk: sudo: wrong sudo password [Sorry, try again.]\n"},
      {"root is not in the sudoers file.", "pelk: sudo: user root may not use sudo on this host [root is not in the sudoers file.]\n"},
      {"sorry, you must have a tty to run sudo; no tty present",
       "pelk: sudo: sudo requires a terminal here (Defaults requiretty): use exec --pty or a session [sorry, you must "
       "have a tty to run sudo; no tty present]\n"},
      {"something else", "pelk: sudo: sudo -v failed [something else]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sudo_says);
    // The message names the user reported by id -un, so the row expecting root applies when the
    // tests run as root.
    if (getuid() != 0 && c.line.find("user root") != std::string::npos) continue;
    fake_sudo(c.sudo_says);
    auto ran = run("wrong");
    EXPECT_EQ(ran.code, 126);
    // The prelude exits with 126 before it reaches sudo -n, so the command must not have printed
    // anything.
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, c.line);
  }
}

// The password's printf may lose its pipe first and say so; the reason is the last line.
TEST_F(SudoPrelude, NoSudoOnTheHost) {
  auto ran = run("pw");
  EXPECT_EQ(ran.code, 126);
  // The search starts at the second last character to step over the final line break. For "a\nb\n"
  // it starts at index 2, finds the break at 1 and leaves "b\n" as the reason.
  const auto last = ran.err.rfind('\n', ran.err.size() - 2);
  const std::string reason = last == std::string::npos ? ran.err : ran.err.substr(last + 1);
  EXPECT_TRUE(reason.starts_with("pelk: sudo: sudo is not installed [")) << ran.err;
}

}  // namespace
}  // namespace pelk
