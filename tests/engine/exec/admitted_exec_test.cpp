// Exec under admission limits and the multi-host fan-out on real servers: results and events,
// secret environment values that never leave the command's input, selector order with a host that
// cannot be reached, BUSY under a full queue, a cancel while queued, and the one retry.
#include "engine/exec/fanout.h"

#include <signal.h>

#include <asio/detached.hpp>

#include "core/json/writer.h"
#include "core/protocol/result_codec.h"
#include "engine/exec/exec_bench.h"
#include "engine/exec/exec_test_util.h"
#include "support/async_run.h"
#include "support/held_port.h"

namespace pelk {
namespace {

using namespace std::chrono_literals;
using test::ExecBench;
using test::host_for;
using test::TempDir;
using test::Sshd;

// Awaitables with arguments are made before they are awaited (g++ 12 and co_await temporaries).
Result<ExecResult> run_one(ExecBench& bench, const Host& host, ExecParams params) {
  // Each call to bench.run builds a new pool and closes it before returning, so two run_one calls
  // never share a connection. A test about reuse has to make its runs inside one body.
  return bench.run<Result<ExecResult>>([&](ExecEngine engine) -> asio::awaitable<Result<ExecResult>> {
    auto run = log_exec_event(engine, host, std::move(params), {}, {}, nullptr);
    co_return co_await std::move(run);
  });
}

// Goes through exec_on_hosts, which picks hosts by the selector in params.host, so the hosts must
// be saved in the bench. The JSON value it gives is decoded into one ExecResult per host, while an
// error of the whole call is passed on unchanged for the tests to compare.
Result<std::vector<ExecResult>> fan_out(ExecBench& bench, ExecParams params) {
  auto value = bench.run<Result<JsonValue>>([&](ExecEngine engine) -> asio::awaitable<Result<JsonValue>> {
    auto run = exec_on_hosts(engine, std::move(params), nullptr);
    co_return co_await std::move(run);
  });
  if (!value) return fail(value.error());
  return decode_result_list<ExecResult>(std::move(*value));
}


class AdmittedExec : public test::SshdSuite<AdmittedExec> {};

TEST_F(AdmittedExec, RunsAndLogsTheEvent) {
  ExecBench bench(sshd(), {host_for(sshd(), "web")});
  auto r = run_one(bench, host_for(sshd(), "web"), {.host = "web", .command = "echo hi; exit 4"});
  // A non-zero exit is still a value: the command ran to its end, and its status 4 is data in the
  // result rather than an error.
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->host, "web");
  EXPECT_EQ(r->exit_code, 4);
  EXPECT_EQ(r->stdout_.text, "hi\n");
  EXPECT_EQ(r->execution_state, kExecCompleted);
  // The output file is there even for the three bytes of "hi\n", not only when the preview is cut.
  ASSERT_TRUE(r->stdout_.full_output_path);
  EXPECT_TRUE(r->stdout_.full_output_path->starts_with(bench.dir.outputs_dir().string()));
  auto events = bench.events("exec");
  ASSERT_EQ(events.size(), 1u);
  // The vectors are compared element by element, so a field that is added, renamed or moved in the
  // event fails here.
  EXPECT_EQ(test::keys_of(events[0]),
            (std::vector<std::string>{"ts", "pid", "event", "host", "sudo", "pty", "ms", "queue_ms", "connect_ms",
                                      "reconnected", "exec_slots_free", "admission_free", "ok", "run_ms",
                                      "exit_code", "signal", "state", "timed_out", "cancelled", "killed",
                                      "stdout_bytes", "stderr_bytes", "truncated", "capture_error"}));
  EXPECT_EQ(events[0]["exit_code"], 4);
  // The bench gets no config text in this test, so both counts follow from the default limits and
  // change with them.
  EXPECT_EQ(events[0]["exec_slots_free"], 32);
  EXPECT_EQ(events[0]["admission_free"], 160);
  EXPECT_EQ(events[0]["reconnected"], false);
}

TEST_F(AdmittedExec, SecretEnvironmentStaysOffTheCommandLine) {
  ExecBench bench(sshd(), {host_for(sshd(), "web")});
  const std::string token = "tok-Secret-5521";
  const std::string login = "login-Pass-3389";
  // Stored under "user/api" but asked for as "api" in env_secrets below: the command's parameters
  // leave out the "user/" part.
  bench.put_secret("user/api", token);
  // No parameter of the command asks for this password. It is stored so that the host's own login
  // secret is shown to be masked too when a command happens to print it.
  bench.put_secret("host/web/password", login);
  // Prints the token, then all of its input, then the login password. The $(cat) must give exactly
  // "input": had the secret's transport left anything unread on stdin, it would show up between
  // the bars.
  auto results = fan_out(bench, {.host = "web",
                                        .command = "printf '%s|%s|' \"$API_TOKEN\" \"$(cat)\"; echo " + login,
                                        .env_secrets = {{"API_TOKEN", "api"}},
                                        .stdin_b64 = "aW5wdXQ="});  // "input"
  ASSERT_TRUE(results) << results.error().message;
  ASSERT_EQ(results->size(), 1u);
  // One mask whatever the length: the length of a secret is itself a secret.
  EXPECT_EQ((*results)[0].stdout_.text, "******|input|******\n");
  const std::string events = test::read_file(bench.dir.event_log_path());
  const std::string saved = test::read_file(*(*results)[0].stdout_.full_output_path);
  // The token must be in none of the three: the event log, the saved output and the server's own
  // log.
  for (const auto& where : {events, saved, sshd().log()}) {
    EXPECT_EQ(where.find(token), std::string::npos);
  }
  // The login password is looked for in the saved output only, because the test itself writes it
  // into the command text that goes to the server.
  EXPECT_EQ(saved.find(login), std::string::npos);

  auto missing = fan_out(bench, {.host = "web", .command = "true", .env_secrets = {{"X", "nope"}}});
  EXPECT_EQ(missing.error(), error_with_hint(error_new(ErrorCode::NotFound, "secret 'nope' is not stored"),
                                             "ask the user to run `pelk secret set nope` (the value is never shown "
                                             "to you)"));
  // The same input as above without its final "=": seven characters, which the decoder refuses
  // because the last group is not padded.
  auto bad_input = fan_out(bench, {.host = "web", .command = "true", .stdin_b64 = "aW5wdXQ"});
  EXPECT_EQ(bad_input.error().code, ErrorCode::Usage);
  EXPECT_TRUE(bad_input.error().message.starts_with("bad stdin: ")) << bad_input.error().message;
  // Placed in a shell assignment, this name would end at the semicolon and "id" would run as a
  // command, so the name is refused rather than quoted.
  auto bad_name = fan_out(bench, {.host = "web", .command = "true", .env = {{"A;id", "x"}}});
  EXPECT_EQ(bad_name.error(), error_usage("invalid environment variable name 'A;id'"));
}

TEST_F(AdmittedExec, FanOutKeepsSelectorOrder) {
  Host down = host_for(sshd(), "down");
  test::HeldClosedPort closed;
  down.port = static_cast<std::uint16_t>(closed.port());
  // Saved as web, db, down but selected as web, down, db: the order of the results can then be
  // told apart from the order in the store.
  ExecBench bench(sshd(), {host_for(sshd(), "web"), host_for(sshd(), "db"), down});
  auto results = fan_out(bench, {.host = "web,down,db", .command = "echo ok"});
  ASSERT_TRUE(results) << results.error().message;
  ASSERT_EQ(results->size(), 3u);
  EXPECT_EQ((*results)[0].host, "web");
  EXPECT_EQ((*results)[0].exit_code, 0);
  EXPECT_EQ((*results)[1].host, "down");
  // With several hosts, a failure sits in that host's own entry and the call as a whole still
  // succeeds, so web and db keep their results.
  ASSERT_TRUE((*results)[1].error);
  EXPECT_EQ((*results)[1].error->code, ErrorCode::Connect);
  EXPECT_TRUE((*results)[1].error->message.starts_with("[down] ")) << (*results)[1].error->message;
  EXPECT_EQ((*results)[1].execution_state, kExecNotStarted);
  EXPECT_FALSE((*results)[1].cancelled);
  EXPECT_EQ((*results)[2].host, "db");
  EXPECT_EQ((*results)[2].stdout_.text, "ok\n");
  // The host that could not be reached is logged as well, one event for each of the three.
  EXPECT_EQ(bench.events("exec").size(), 3u);

  // One host: its error is the call's.
  auto alone = fan_out(bench, {.host = "down", .command = "true"});
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().code, ErrorCode::Connect);
}

TEST_F(AdmittedExec, BusyWhenTheQueueIsFullAndCancelWhileQueued) {
  // One running permit and one queue place make two admission slots, so a third command finds
  // none. The 60-second queue limit leaves the cancel, not a time-out, to end the wait of the
  // second.
  ExecBench bench(sshd(), {host_for(sshd(), "web")},
                  "exec_concurrency = 1\nexec_queue_limit = 1\nexec_queue_timeout_secs = 60\n");
  const Host web = host_for(sshd(), "web");
  // The server runs on this machine: the first command marks its start and runs until the test
  // makes the release file.
  TempDir files;
  const auto running = files / "running", release = files / "release";
  const std::string first_command =
      "touch '" + running.string() + "'; while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done";
  auto outcome = bench.run<std::vector<std::string>>([&](ExecEngine engine) -> asio::awaitable<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    // Filled by all three runs as they end, so its order is the order in which they ended.
    std::vector<std::string> seen;
    auto gate = std::make_shared<async::Watched<int>>(0);
    // The first run holds the only running permit until it ends.
    asio::co_spawn(ex,
                   [&, gate]() -> asio::awaitable<void> {
                     auto run = log_exec_event(engine, web, {.host = "web", .command = first_command}, {}, {}, nullptr);
                     auto r = co_await std::move(run);
                     seen.push_back(r ? "first ran" : r.error().message);
                     gate->set(1);
                   },
                   asio::detached);
    // Without this wait the second run could take the running permit before the first. EXPECT is
    // used because ASSERT contains a plain return, which a coroutine may not have.
    EXPECT_TRUE(co_await test::eventually([&] { return std::filesystem::exists(running); }));
    // The second waits in the queue (holding the one queue place) until its operation is cancelled.
    auto cancel = std::make_shared<OperationShared>();
    // Spawned before the second run is awaited, since that await does not come back until this
    // coroutine sets the cancel.
    asio::co_spawn(ex,
                   [&, cancel]() -> asio::awaitable<void> {
                     // Zero free slots means that the first is running and the second has its
                     // queue place; a third sent earlier could be queued instead of refused.
                     EXPECT_TRUE(co_await test::eventually([&] { return engine.limits->free_admission_slots() == 0; }));
                     auto third = log_exec_event(engine, web, {.host = "web", .command = "true"}, {}, {}, nullptr);
                     auto r = co_await std::move(third);
                     seen.push_back(r ? "third ran" : error_display(r.error()));
                     // Set only after the third's result is stored, which fixes "Busy" as the
                     // first entry and the cancelled run as the next.
                     cancel->cancel.set(true);
                   },
                   asio::detached);
    auto queued = log_exec_event(engine, web, {.host = "web", .command = "true"}, {}, {}, cancel);
    auto second = co_await std::move(queued);
    seen.push_back(second ? "second ran" : error_display(second.error()));
    // Released only now, so the first run held its permit for as long as the other two needed it
    // taken.
    files.write("release", "");
    // The spawned coroutine uses seen and engine by reference, and bench.run closes the pool once
    // this body returns, so the body must outlive the first run.
    co_await gate->wait_until([](int v) { return v == 1; });
    co_return seen;
  });
  EXPECT_EQ(outcome, (std::vector<std::string>{
                         "Busy: exec capacity exhausted; command was not sent (hint: retry later or lower --parallel; "
                         "inspect exec_concurrency/exec_queue_limit/exec_per_host)",
                         "Usage: cancelled before the command was sent", "first ran"}));
  auto events = bench.events("exec");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["error_code"], "BUSY");
  // A run turned away at admission has neither a queue time nor a connect time, and the event says
  // null rather than 0.
  EXPECT_EQ(events[0]["queue_ms"], nullptr);
  EXPECT_EQ(events[0]["connect_ms"], nullptr);
}

// A pty the server refuses is refused before the command goes out: the host's pooled entries are
// dropped, the run is tried once more on a fresh connection, and its error is the result.
TEST_F(AdmittedExec, ARefusedPtyIsTriedOnceMoreOnAFreshConnection) {
  // Refuses terminals only: commands without a pty still run on this server, which the second run
  // below relies on.
  auto no_tty = Sshd::start({.extra_config = {"PermitTTY no"}});
  const Host web = host_for(*no_tty, "web");
  ExecBench bench(*no_tty, {web});
  struct Runs {
    Result<ExecResult> pty = fail(ErrorCode::Internal, "not run");
    Result<ExecResult> next = fail(ErrorCode::Internal, "not run");
  };
  // Both runs share one body and so one pool, which lets the second find the connection that the
  // first one's retry left behind.
  auto runs = bench.run<Runs>([&](ExecEngine engine) -> asio::awaitable<Runs> {
    Runs out;
    auto pty = log_exec_event(engine, web, {.host = "web", .command = "true", .pty = true}, {}, {}, nullptr);
    out.pty = co_await std::move(pty);
    auto next = log_exec_event(engine, web, {.host = "web", .command = "echo again"}, {}, {}, nullptr);
    out.next = co_await std::move(next);
    co_return out;
  });
  ASSERT_FALSE(runs.pty);
  EXPECT_EQ(runs.pty.error().code, ErrorCode::Connect);
  EXPECT_TRUE(runs.pty.error().message.starts_with("[web] request pty: ")) << runs.pty.error().message;
  ASSERT_TRUE(runs.next) << runs.next.error().message;
  EXPECT_EQ(runs.next->stdout_.text, "again\n");
  auto events = bench.events("exec");
  ASSERT_EQ(events.size(), 2u);
  // True marks the run that needed the retry; the next one got by on its first attempt.
  EXPECT_EQ(events[0]["reconnected"], true);
  EXPECT_EQ(events[1]["reconnected"], false);
  auto drops = bench.events("conn_drop");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0]["reason"], "requested");
  // One connect for the first attempt and one for its retry. The second run adds none, as it
  // reuses the retry's connection.
  EXPECT_EQ(bench.events("connect").size(), 2u);
}

// A pooled connection the server dropped is not the next request's failure: it runs on a new one.
TEST_F(AdmittedExec, ADeadPooledConnectionIsReplaced) {
  // A server of its own, because the test kills every session the server has.
  auto server = Sshd::start();
  const Host web = host_for(*server, "web");
  ExecBench bench(*server, {web});
  struct Runs {
    Result<ExecResult> first = fail(ErrorCode::Internal, "not run");
    int killed = 0;
    Result<ExecResult> second = fail(ErrorCode::Internal, "not run");
  };
  auto runs = bench.run<Runs>([&](ExecEngine engine) -> asio::awaitable<Runs> {
    Runs out;
    auto first = log_exec_event(engine, web, {.host = "web", .command = "echo one"}, {}, {}, nullptr);
    out.first = co_await std::move(first);
    // Killed between two runs of the same pool, so the second run starts with an entry whose
    // connection is gone.
    out.killed = server->signal_sessions(SIGKILL);
    auto second = log_exec_event(engine, web, {.host = "web", .command = "echo two"}, {}, {}, nullptr);
    out.second = co_await std::move(second);
    co_return out;
  });
  ASSERT_TRUE(runs.first) << runs.first.error().message;
  // Guards the test itself: with no session killed, the second run would succeed on the old
  // connection and prove nothing.
  EXPECT_GT(runs.killed, 0);
  ASSERT_TRUE(runs.second) << runs.second.error().message;
  EXPECT_EQ(runs.second->stdout_.text, "two\n");
  EXPECT_EQ(runs.second->exit_code, 0);
}

}  // namespace
}  // namespace pelk
