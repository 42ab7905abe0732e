// Commands on a real sshd: exit codes and signals, input, environment and secrets, working folder,
// the posix shell picked from $SHELL, time-outs and cancels that kill the process tree, captures
// larger than the preview, lost connections, and the refused terminal.
#include "engine/exec/exec_channel.h"

#include <signal.h>

#include <fstream>

#include <asio/detached.hpp>

#include "core/text/shell_quote.h"
#include "engine/exec/result_builder.h"
#include "engine/exec/exec_test_util.h"
#include "engine/ssh/ssh_test_util.h"

namespace pelk {
namespace {

using namespace std::chrono_literals;
using pelk::ssh::test::login;
using pelk::test::read_file;
using pelk::test::run_io;
using pelk::test::Sshd;
using pelk::test::SshdOptions;
using pelk::test::TempDir;

// Awaitables with arguments are made before they are awaited: g++ 12 destroys the arguments of a
// call inside a co_await expression twice.

// Runs `body` with a logged-in connection to `sshd`.
template <class T>
T with_connection(const Sshd& sshd, std::function<asio::awaitable<T>(ChannelSource)> body) {
  return run_io<T>([&](asio::io_context& io) -> asio::awaitable<T> {
    auto conn = co_await login(sshd, io);
    if (!conn) throw std::runtime_error("login failed: " + conn.error().message);
    auto op = body(channel_source(*conn));
    co_return co_await std::move(op);
  });
}

RemoteCommand plan(RemoteCommandSpec spec) {
  auto p = build_remote_command(spec);
  if (!p) throw std::runtime_error(p.error().message);
  return *p;
}

ExecRequest request(RemoteCommand p,
                    std::uint64_t timeout_ms = std::chrono::milliseconds(test::kHangLimit).count()) {
  return {.script = p.script, .stdin_bytes = p.stdin_bytes, .timeout_ms = timeout_ms};
}

// For a test that counts what a killed command left: the kill step may take as long as a loaded
// machine needs (the kill script's channel, its login and its looks at the process group), so an
// unverified kill, still on its way when the count is read, is no outcome of chance.
constexpr ExecTimings kKillUntilHang{.kill_limit = std::chrono::duration_cast<std::chrono::milliseconds>(test::kHangLimit)};

class ExecChannel : public test::SshdSuite<ExecChannel> {};

TEST_F(ExecChannel, EndsStreamsAndInput) {
  struct Case {
    const char* name;
    RemoteCommandSpec spec;
    std::string out, err;
    std::optional<std::uint32_t> status;
    std::optional<std::string> signal;
  };
  TempDir work;
  const Case cases[] = {
      {"exit code", {.command = "echo out; echo err >&2; exit 3"}, "out\n", "err\n", 3u, {}},
      {"term signal", {.command = "kill -TERM $$"}, "", "", {}, "TERM"},
      {"signal outside the twelve", {.command = "kill -USR2 $$"}, "", "", {}, "Custom(\"USR2\")"},
      {"stdin", {.command = "cat; echo", .stdin_bytes = "line 1\nline 2"}, "line 1\nline 2\n", "", 0u, {}},
      {"cwd and env",
       {.command = "pwd; printf '%s\\n' \"$GREETING\"", .cwd = work.path().string(), .env = {{"GREETING", "hi 'you'"}}},
       work.path().string() + "\nhi 'you'\n", "", 0u, {}},
      {"missing cwd", {.command = "echo no 2>/dev/null", .cwd = "/nonexistent/pelk"}, "", "*", 1u, {}},
      {"quotes and bangs", {.command = "printf '%s|' \"a'b\" '!x' 'c\\d'"}, "a'b|!x|c\\d|", "", 0u, {}},
  };
  with_connection<bool>(sshd(), [&](ChannelSource source) -> asio::awaitable<bool> {
    // (No SCOPED_TRACE here: a coroutine may resume on another thread than the one that pushed it.)
    for (const auto& c : cases) {
      auto o_op = exec_on_channel(source, request(plan(c.spec)));
      auto o = co_await std::move(o_op);
      EXPECT_TRUE(o) << c.name << ": " << (o ? "" : o.error().message);
      if (!o) continue;
      EXPECT_EQ(o->stdout_bytes, c.out) << c.name;
      if (c.err != "*") {
        EXPECT_EQ(o->stderr_bytes, c.err) << c.name;
      }
      EXPECT_EQ(o->exit_status, c.status) << c.name;
      EXPECT_EQ(o->signal, c.signal) << c.name;
      EXPECT_FALSE(o->timed_out) << c.name;
      EXPECT_FALSE(o->error) << c.name;
    }
    // A megabyte of input while the command writes as much back.
    std::string big(1 << 20, 'z');
    auto o_op = exec_on_channel(source, request(plan({.command = "cat", .stdin_bytes = big})));
    auto o = co_await std::move(o_op);
    EXPECT_TRUE(o && o->stdout_bytes == big);
    co_return true;
  });
}

TEST_F(ExecChannel, SecretsTravelOnStdinOnly) {
  const std::string secret = "s3cret-Value-91";
  const std::string sudo_pw = "sudo-Pass-27";
  TempDir data;
  std::filesystem::create_directories(data / "outputs");
  RemoteCommand p = plan({.command = "printf 'token=%s\\n' \"$API_TOKEN\"; id -u",
                          .env_secrets = {{"API_TOKEN", "api"}},
                          .secret_values = {secret},
                          .sudo = {.on = true, .password = sudo_pw}});
  EXPECT_EQ(p.script.find(secret), std::string::npos);
  EXPECT_EQ(remote_exec_command(p.script, false).find(sudo_pw), std::string::npos);
  ExecRequest r = request(p);
  r.sudo = {.on = true, .password = sudo_pw};
  r.capture = ExecCapture{.options = {.outputs_dir = data / "outputs", .label = "web", .secrets = p.secrets}};
  auto out = with_connection<Truncated>(sshd(), [&](ChannelSource source) -> asio::awaitable<Truncated> {
    auto o_op = exec_on_channel(source, r);
    auto o = co_await std::move(o_op);
    EXPECT_TRUE(o) << (o ? "" : o.error().message);
    if (!o) co_return Truncated{};
    EXPECT_EQ(o->exit_status, 0u) << o->captures->err.text;
    co_return o->captures->out;
  });
  // Root validates any password; the command ran under sudo and saw the secret, which is masked.
  EXPECT_EQ(out.text, "token=******\n0\n");
  ASSERT_TRUE(out.full_output_path);
  EXPECT_EQ(read_file(*out.full_output_path).find(secret), std::string::npos);
  EXPECT_EQ(sshd().log().find(secret), std::string::npos);
  EXPECT_EQ(sshd().log().find(sudo_pw), std::string::npos);
}

TEST_F(ExecChannel, PosixShellFollowsShell) {
  // The login shell runs the outer text; $SHELL (set per key here) picks the shell that runs the script.
  auto sshd = Sshd::start({.extra_config = {"PermitUserEnvironment yes"}});
  const std::string key = read_file(sshd->authorized_keys());
  for (const std::string shell : {"/bin/sh", "/bin/dash", "/bin/bash", "/usr/bin/fish"}) {
    SCOPED_TRACE(shell);
    std::ofstream(sshd->authorized_keys()) << "environment=\"SHELL=" << shell << "\" " << key;
    auto o = with_connection<Result<ExecOutcome>>(*sshd, [&](ChannelSource source) {
      return exec_on_channel(source, request(plan({.command = "printf '%s %s' \"$PELK_SH\" \"$(ps -o comm= -p $$)\"",
                                                   .env_secrets = {{"X", "x"}},
                                                   .secret_values = {"v"}})));
    });
    ASSERT_TRUE(o) << o.error().message;
    std::string expected = shell == "/usr/bin/fish" ? "bash bash" : shell + " " + shell.substr(shell.rfind('/') + 1);
    EXPECT_TRUE(o->stdout_bytes.ends_with(expected)) << o->stdout_bytes;
  }
}

TEST_F(ExecChannel, TimeOutKillsTheProcessTree) {
  TempDir data;
  std::filesystem::create_directories(data / "outputs");
  with_connection<bool>(sshd(), [&](ChannelSource source) -> asio::awaitable<bool> {
    const std::string sleep = test::own_sleep(3001);
    ExecRequest r = request(plan({.command = sleep + " & " + sleep + " & echo started; wait"}), 1000);
    r.capture = ExecCapture{.options = {.outputs_dir = data / "outputs", .label = "web"}};
    auto o_op = exec_on_channel(source, r, kKillUntilHang);
    auto o = co_await std::move(o_op);
    EXPECT_TRUE(o) << (o ? "" : o.error().message);
    if (!o) co_return false;
    EXPECT_TRUE(o->timed_out);
    EXPECT_TRUE(o->killed);
    // The time-out counts from the send: a shell that waited on busy cores for longer than it may
    // not have printed yet. Either way nothing of the command is left (below).
    EXPECT_TRUE(o->captures->out.text == "started\n" || o->captures->out.text.empty()) << o->captures->out.text;
    ExecResult result = build_exec_result({.host = "web", .timeout_ms = 1000}, *o);
    EXPECT_EQ(result.execution_state, kExecCompleted);
    auto left_op = exec_capture(source, test::count_own_sleeps({3001}), {}, test::kHangLimit, false);
    auto left = co_await std::move(left_op);
    EXPECT_TRUE(left && left->stdout_bytes == "0\n") << (left ? left->stdout_bytes : left.error().message);
    co_return true;
  });
}

TEST_F(ExecChannel, CancelBeforeAndWhileRunning) {
  TempDir data, marks;
  std::filesystem::create_directories(data / "outputs");
  with_connection<bool>(sshd(), [&](ChannelSource source) -> asio::awaitable<bool> {
    auto shared = std::make_shared<OperationShared>();
    auto capture = ExecCapture{.options = {.outputs_dir = data / "outputs", .label = "web"}, .operation = shared};
    shared->cancel.set(true);
    ExecRequest early = request(plan({.command = "touch " + shell_quote((marks / "ran").string())}));
    early.capture = capture;
    auto refused_op = exec_on_channel(source, early);
    auto refused = co_await std::move(refused_op);
    EXPECT_EQ(refused.error(), error_usage("cancelled before the command was sent"));
    EXPECT_FALSE(std::filesystem::exists(marks / "ran"));
    EXPECT_TRUE(shared->progress.empty());

    shared = std::make_shared<OperationShared>();
    ExecRequest r = request(plan({.command = "echo started-and-running; sleep 3002"}));
    r.capture = ExecCapture{.options = capture.options, .operation = shared};
    auto executor = co_await asio::this_coro::executor;
    // Cancelled once its first output is in its file: the process id came before it, so there is
    // something to kill.
    asio::co_spawn(executor,
                   [shared]() -> asio::awaitable<void> {
                     co_await test::eventually([&] {
                       auto progress = progress_copy(*shared);
                       auto web = progress.find("web");
                       return web != progress.end() && web->second.stdout_path &&
                              read_file(*web->second.stdout_path).starts_with("started");
                     });
                     shared->cancel.set(true);
                   },
                   asio::detached);
    auto o_op = exec_on_channel(source, r, kKillUntilHang);
    auto o = co_await std::move(o_op);
    EXPECT_TRUE(o);
    if (!o) co_return false;
    EXPECT_TRUE(o->cancelled);
    EXPECT_FALSE(o->timed_out);
    EXPECT_TRUE(o->killed);
    auto p = progress_copy(*shared);
    EXPECT_EQ(p.at("web").state, "sent");
    EXPECT_EQ(p.at("web").stdout_path, o->captures->out.full_output_path);
    co_return true;
  });
}

// Once the command of "web" went out: cancel it, then let a server that holds every command back
// until `release` exists start it.
asio::awaitable<void> cancel_once_sent(std::shared_ptr<OperationShared> shared, std::string release) {
  co_await test::eventually([&] {
    auto progress = progress_copy(*shared);
    auto web = progress.find("web");
    return web != progress.end() && web->second.state == "sent";
  });
  shared->cancel.set(true);
  std::ofstream(release).put('\n');
}

// A cancel that comes after the command went out but before its process-id line: the server holds
// every command back until the test makes the release file, so the line cannot have arrived.
TEST(ExecChannelSlowStart, CancelBeforeTheProcessIdStillKillsAndVerifies) {
  TempDir data, marks;
  std::filesystem::create_directories(data / "outputs");
  const std::string release = (marks / "release").string();
  auto sshd = Sshd::start({.extra_config = {"ForceCommand while [ ! -e " + shell_quote(release) +
                                            " ]; do sleep 0.05; done; eval \"$SSH_ORIGINAL_COMMAND\""}});
  with_connection<bool>(*sshd, [&](ChannelSource source) -> asio::awaitable<bool> {
    auto shared = std::make_shared<OperationShared>();
    ExecRequest r = request(plan({.command = test::own_sleep(3003)}));
    r.capture = ExecCapture{.options = {.outputs_dir = data / "outputs", .label = "web"}, .operation = shared};
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, cancel_once_sent(shared, release), asio::detached);
    auto o_op = exec_on_channel(source, r, kKillUntilHang);
    auto o = co_await std::move(o_op);
    EXPECT_TRUE(o) << (o ? "" : o.error().message);
    if (!o) co_return false;
    EXPECT_TRUE(o->cancelled);
    EXPECT_TRUE(o->killed);
    EXPECT_EQ(o->captures->out.text, "");
    ExecResult result = build_exec_result({.host = "web"}, *o);
    EXPECT_EQ(result.execution_state, kExecCompleted);
    auto left_op = exec_capture(source, test::count_own_sleeps({3003}), {}, test::kHangLimit, false);
    auto left = co_await std::move(left_op);
    EXPECT_TRUE(left && left->stdout_bytes == "0\n") << (left ? left->stdout_bytes : left.error().message);
    co_return true;
  });
}

// A command that ends after its time-out or cancel but before the kill reaches it was not killed:
// the kill finds its group gone, and the result says it ended. Each session the server starts
// takes a lock its processes hold until they all end, so the kill's own session starts only once
// the command's group is gone; the first waits for the release file, so a cancel can come first.
TEST(ExecChannelEndedBeforeTheKill, AGroupFoundGoneWasNotKilled) {
  struct Case {
    const char* name;
    std::string command;
    bool cancel;  // else a time-out
  };
  const Case cases[] = {
      // Its output ends with the channel the time-out closes, and so does the command.
      {"ends once its channel closes after the time-out", "while echo .; do sleep 0.05; done", false},
      // Released only after the cancel, before its process id came: it ends at once.
      {"ends before the process id of a cancelled run came", "true", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data, marks;
    std::filesystem::create_directories(data / "outputs");
    const std::string release = (marks / "release").string();
    const std::string lock = (marks / "lock").string();
    if (!c.cancel) std::ofstream(release).put('\n');
    auto sshd = Sshd::start({.extra_config = {"ForceCommand while [ ! -e " + shell_quote(release) + " ]; do sleep 0.05; done; " +
                                              "exec 9>>" + shell_quote(lock) + "; flock 9; eval \"$SSH_ORIGINAL_COMMAND\""}});
    using Outcome = Result<ExecOutcome>;
    auto o = with_connection<Outcome>(*sshd, [&](ChannelSource source) -> asio::awaitable<Outcome> {
      auto shared = std::make_shared<OperationShared>();
      ExecRequest r = request(plan({.command = c.command}), c.cancel ? test::kHangLimit.count() * 1000 : 1000);
      r.capture = ExecCapture{.options = {.outputs_dir = data / "outputs", .label = "web"}, .operation = shared};
      if (c.cancel) {
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, cancel_once_sent(shared, release), asio::detached);
      }
      auto running = exec_on_channel(source, r, kKillUntilHang);
      co_return co_await std::move(running);
    });
    ASSERT_TRUE(o) << o.error().message;
    EXPECT_EQ(o->timed_out, !c.cancel);
    EXPECT_EQ(o->cancelled, c.cancel);
    EXPECT_FALSE(o->killed);
    ExecResult result = build_exec_result({.host = "web", .timeout_ms = 1000}, *o);
    EXPECT_FALSE(result.killed);
    EXPECT_EQ(result.execution_state, kExecCompleted);
    ASSERT_TRUE(result.hint);
    EXPECT_NE(result.hint->find("; the remote process group had already ended on its own (verified)"),
              std::string::npos)
        << *result.hint;
  }
}

// A login that prints text before it runs the command (a ForceCommand wrapper saying "Welcome",
// with or without a line end): the process id is still found, so a command that times out or is
// cancelled is killed, and the login's text stays in the output on a line of its own.
TEST(ExecChannelChattyLogin, FindsTheProcessIdBehindTheLoginsText) {
  struct Case {
    std::string name, login, shown;  // shown: the login's text as it reaches the output
  };
  const Case cases[] = {
      {"no line end", "printf Welcome", "Welcome\n"},
      {"lines, the last without its end", "printf 'Line one\\nWelcome'", "Line one\nWelcome\n"},
      {"whole lines", "echo Welcome", "Welcome\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    std::filesystem::create_directories(data / "outputs");
    auto sshd = Sshd::start({.extra_config = {"ForceCommand " + c.login + "; eval \"$SSH_ORIGINAL_COMMAND\""}});
    struct Seen {
      Result<ExecOutcome> memory = fail(ErrorCode::Internal, "not run");
      Result<ExecOutcome> terminal = fail(ErrorCode::Internal, "not run");
      Result<ExecOutcome> timed = fail(ErrorCode::Internal, "not run");
      Result<ExecOutcome> cancelled = fail(ErrorCode::Internal, "not run");
      std::string left;
    };
    auto seen = with_connection<Seen>(*sshd, [&](ChannelSource source) -> asio::awaitable<Seen> {
      Seen out;
      auto memory = exec_capture(source, "echo hi", {}, 60s, false);
      out.memory = co_await std::move(memory);
      ExecRequest terminal = request(plan({.command = "tty >/dev/null && echo hi"}));
      terminal.pty = true;
      auto in_terminal = exec_on_channel(source, terminal);
      out.terminal = co_await std::move(in_terminal);

      ExecRequest timed = request(plan({.command = test::own_sleep(3006) + " & echo started; wait"}), 1000);
      timed.capture = ExecCapture{.options = {.outputs_dir = data / "outputs", .label = "web"}};
      auto timing_out = exec_on_channel(source, timed, kKillUntilHang);
      out.timed = co_await std::move(timing_out);

      auto shared = std::make_shared<OperationShared>();
      ExecRequest r = request(plan({.command = "echo started-and-running; " + test::own_sleep(3007)}));
      r.capture = ExecCapture{.options = {.outputs_dir = data / "outputs", .label = "db"}, .operation = shared};
      auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor,
                     [shared]() -> asio::awaitable<void> {
                       co_await test::eventually([&] {
                         auto progress = progress_copy(*shared);
                         auto db = progress.find("db");
                         return db != progress.end() && db->second.stdout_path &&
                                read_file(*db->second.stdout_path).find("started") != std::string::npos;
                       });
                       shared->cancel.set(true);
                     },
                     asio::detached);
      auto cancelling = exec_on_channel(source, r, kKillUntilHang);
      out.cancelled = co_await std::move(cancelling);

      auto left = exec_capture(source, test::count_own_sleeps({3006, 3007}), {}, test::kHangLimit, false);
      auto counted = co_await std::move(left);
      out.left = counted ? counted->stdout_bytes : counted.error().message;
      co_return out;
    });
    ASSERT_TRUE(seen.memory) << seen.memory.error().message;
    EXPECT_EQ(seen.memory->stdout_bytes, c.shown + "hi\n");
    ASSERT_TRUE(seen.terminal) << seen.terminal.error().message;
    std::string shown_in_terminal;
    for (char ch : c.shown) shown_in_terminal += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    EXPECT_EQ(seen.terminal->stdout_bytes, shown_in_terminal + "hi\r\n");
    ASSERT_TRUE(seen.timed) << seen.timed.error().message;
    EXPECT_TRUE(seen.timed->timed_out);
    EXPECT_TRUE(seen.timed->killed);
    // The login's text on a line of its own, then whatever the command printed before its second
    // ran out (on busy cores the shell may not have come that far).
    const std::string& timed_text = seen.timed->captures->out.text;
    EXPECT_TRUE(timed_text == c.shown + "started\n" || timed_text == c.shown) << timed_text;
    ASSERT_TRUE(seen.cancelled) << seen.cancelled.error().message;
    EXPECT_TRUE(seen.cancelled->cancelled);
    EXPECT_TRUE(seen.cancelled->killed);
    EXPECT_EQ(seen.cancelled->captures->out.text, c.shown + "started-and-running\n");
    // Neither command left a process behind.
    EXPECT_EQ(seen.left, c.shown + "0\n");
  }
}

TEST_F(ExecChannel, OutputBeyondThePreviewIsSavedWhole) {
  TempDir data;
  std::filesystem::create_directories(data / "outputs");
  auto o = with_connection<Result<ExecOutcome>>(sshd(), [&](ChannelSource source) {
    ExecRequest r = request(plan({.command = "i=0; while [ $i -lt 20000 ]; do echo \"line $i\"; i=$((i+1)); done"}));
    r.capture = ExecCapture{.options = {.outputs_dir = data / "outputs", .label = "web", .max_output = 16000}};
    return exec_on_channel(source, r);
  });
  ASSERT_TRUE(o) << o.error().message;
  std::string all;
  for (int i = 0; i < 20000; ++i) all += "line " + std::to_string(i) + "\n";
  const Truncated& out = o->captures->out;
  EXPECT_TRUE(out.truncated);
  EXPECT_EQ(out.total_bytes, all.size());
  ASSERT_TRUE(out.full_output_path);
  EXPECT_EQ(read_file(*out.full_output_path), all);
  EXPECT_TRUE(out.text.starts_with("line 0\nline 1\n"));
  EXPECT_TRUE(out.text.ends_with("line 19999\n"));
  EXPECT_LE(out.text.size(), 16000u + 200u);
}

TEST_F(ExecChannel, InMemoryCallers) {
  with_connection<bool>(sshd(), [&](ChannelSource source) -> asio::awaitable<bool> {
    auto ok_op = exec_capture_checked(source, "echo fine", 10s);
    auto ok = co_await std::move(ok_op);
    EXPECT_EQ(ok, std::string("fine\n"));
    auto bad_op = exec_capture_checked(source, "echo boom >&2; exit 2", 10s);
    auto bad = co_await std::move(bad_op);
    EXPECT_EQ(bad.error(), error_new(ErrorCode::Remote, "remote command failed (exit Some(2)): boom"));
    // A number no other test counts: this sleep outlives its time-out while tests beside it run `ps`.
    auto slow_op = exec_capture_checked(source, "sleep 3009", 500ms);
    auto slow = co_await std::move(slow_op);
    EXPECT_EQ(slow.error(), error_new(ErrorCode::Timeout, "remote command timed out after 0s"));
    co_return true;
  });
}

TEST_F(ExecChannel, LostConnectionAfterSending) {
  auto sshd = Sshd::start();
  TempDir data;
  std::filesystem::create_directories(data / "outputs");
  for (bool captured : {false, true}) {
    SCOPED_TRACE(captured);
    auto o = with_connection<Result<ExecOutcome>>(*sshd, [&](ChannelSource source) -> asio::awaitable<Result<ExecOutcome>> {
      // The server runs on this machine: the marker shows the command running, and a captured run's
      // first bytes in its file show its output arrived.
      const auto marker = data / fmt::format("started-{}", captured);
      ExecRequest r = request(plan({.command = "echo before; touch '" + marker.string() + "'; sleep 3004"}));
      if (captured) r.capture = ExecCapture{.options = {.outputs_dir = data / "outputs", .label = "web"}};
      auto arrived = [&] {
        if (!captured) return true;
        for (const auto& entry : std::filesystem::directory_iterator(data / "outputs")) {
          if (read_file(entry.path()).starts_with("bef")) return true;
        }
        return false;
      };
      auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor,
                     [&]() -> asio::awaitable<void> {
                       co_await test::eventually([&] { return std::filesystem::exists(marker) && arrived(); });
                       sshd->signal_sessions(SIGKILL);
                     },
                     asio::detached);
      auto op = exec_on_channel(source, r);
      co_return co_await std::move(op);
    });
    const Error lost = error_with_hint(
        error_new(ErrorCode::Remote,
                  "connection lost after the command was sent (the SSH connection closed); it may have run, fully or "
                  "partly"),
        "check its effects before running it again (pelk does not retry commands that were already sent)");
    if (!captured) {
      EXPECT_EQ(o.error(), lost);
    } else {
      ASSERT_TRUE(o) << o.error().message;
      EXPECT_EQ(o->error, lost);
      EXPECT_EQ(o->captures->out.text, "before\n");
      EXPECT_EQ(build_exec_result({.host = "web"}, *o).execution_state, kExecUnknown);
    }
  }
}

TEST_F(ExecChannel, RefusedTerminalIsNotSent) {
  auto sshd = Sshd::start({.extra_config = {"PermitTTY no"}});
  auto o = with_connection<Result<ExecOutcome>>(*sshd, [&](ChannelSource source) {
    ExecRequest r = request(plan({.command = "echo hi"}));
    r.pty = true;
    return exec_on_channel(source, r);
  });
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().code, ErrorCode::Connect);
  EXPECT_TRUE(o.error().message.starts_with("request pty: ")) << o.error().message;
}

TEST_F(ExecChannel, UnderATerminal) {
  auto o = with_connection<Result<ExecOutcome>>(sshd(), [&](ChannelSource source) {
    ExecRequest r = request(plan({.command = "tty >/dev/null && echo hi"}), 10000);
    r.pty = true;
    return exec_on_channel(source, r);
  });
  ASSERT_TRUE(o) << o.error().message;
  EXPECT_EQ(o->stdout_bytes, "hi\r\n");  // the marker line, ending in CR LF under a terminal, is gone
  EXPECT_EQ(o->exit_status, 0u);
}

TEST(TakePidLine, Table) {
  struct Case {
    std::string held;
    bool found;
    std::uint32_t pid;
    std::string left;
  };
  const Case cases[] = {
      {"\x1ePELK_PID=4242\nout", true, 4242, "out"},
      {"\x1ePELK_PID=4242\r\nout", true, 4242, "out"},
      {"\x1ePELK_PID=+77\n", true, 77, ""},
      {"\x1ePELK_PID=1\nout", false, 0, "out"},
      {"\x1ePELK_PID=0\nout", false, 0, "out"},
      {"\x1ePELK_PID=4294967296\nx", false, 0, "x"},
      {"\x1ePELK_PID=12", false, 0, "\x1ePELK_PID=12"},
      // A login that prints before the wrapper: its text stays, as a line of its own.
      {"banner\n\x1ePELK_PID=12\n", true, 12, "banner\n"},
      {"Welcome\x1ePELK_PID=17091\nout", true, 17091, "Welcome\nout"},
      {"Welcome\x1ePELK_PID=17091\r\nout", true, 17091, "Welcome\r\nout"},
      {"one\ntwo\x1ePELK_PID=33\n", true, 33, "one\ntwo\n"},
      // Only the first line counts: what the command prints later is its own output.
      {"\x1ePELK_PID=5\nfake \x1ePELK_PID=9\n", true, 5, "fake \x1ePELK_PID=9\n"},
      {"Welcome\x1ePELK_PID=12", false, 0, "Welcome\x1ePELK_PID=12"},
      {"\x1ePELK_PID=\xff\n", false, 0, "\x1ePELK_PID=\xff\n"},
      {"short", false, 0, "short"},
  };
  for (auto c : cases) {
    PidLine p = take_pid_line(c.held);
    EXPECT_EQ(p.found, c.found) << c.left;
    EXPECT_EQ(p.pid, c.pid);
    EXPECT_EQ(c.held, c.left);
  }
}

}  // namespace
}  // namespace pelk
