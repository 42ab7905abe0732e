// Recoverable operations end to end on a real server: started once by id, read piece by piece,
// cancelled with their remote processes killed, and found "unknown" by a registry that starts
// afresh on the same data folder while the old one's operation is still out.
#include "engine/exec/exec_bench.h"
#include "engine/exec/exec_test_util.h"
#include "engine/exec/fanout.h"
#include "engine/operations/operation_store.h"
#include "engine/operations/registry.h"
#include "engine/operations/run_task.h"
#include "support/async_run.h"

namespace pelk {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::ExecBench;
using test::host_for;
using test::Sshd;


asio::awaitable<Result<OperationRecord>> wait_done(OperationRegistry& registry, std::string id) {
  auto wait = wait_operation(registry, std::move(id), 60s, {.poll = 20ms});
  co_return co_await std::move(wait);
}

// Until the host's command has shown standard output starting with `prefix`. The process id comes
// before any output, so from then on a cancel has something to kill. A running operation's read
// holds back its last few bytes: give a prefix, not the whole line.
asio::awaitable<bool> wait_output(OperationRegistry& registry, const std::string& id, const std::string& host,
                                  const std::string& prefix) {
  co_return co_await eventually([&] {
    auto out = registry.read_operation_output(id, host, "stdout", 0, 100);
    return out && (*out)["text"].is_string() && (*out)["text"].get<std::string>().starts_with(prefix);
  });
}

class OperationExec : public test::SshdSuite<OperationExec> {};

TEST_F(OperationExec, RunsOnceReadsAndRefusesAnotherRequestUnderItsId) {
  ExecBench bench(sshd(), {host_for(sshd(), "web"), host_for(sshd(), "db")});
  const ExecParams params{.host = "web,db", .command = "echo $((6*7)); echo warn >&2"};
  bench.run<bool>([&](ExecEngine engine) -> asio::awaitable<bool> {
    auto executor = co_await asio::this_coro::executor;
    OperationRegistry registry(bench.dir, 128);
    auto start = operation_starter(executor, bench.dir, operation_body(engine), 50ms);
    auto queued = registry.submit_operation("op1", params, start);
    EXPECT_TRUE(queued && queued->state == "queued");
    auto done = co_await wait_done(registry, "op1");
    EXPECT_TRUE(done);
    if (!done) co_return false;
    EXPECT_EQ(done->state, "completed");
    EXPECT_TRUE(done->result && done->result->size() == 2u);
    EXPECT_EQ(done->hosts.at("db").state, "completed");
    auto out = registry.read_operation_output("op1", "web", "stdout", 0, 100);
    EXPECT_TRUE(out && (*out)["text"] == "42\n" && (*out)["next_offset"] == 3);
    auto err = registry.read_operation_output("op1", "db", "stderr", 0, 100);
    EXPECT_TRUE(err && (*err)["text"] == "warn\n");

    auto again = registry.submit_operation("op1", params, start);
    EXPECT_TRUE(again && again->state == "completed");
    ExecParams other = params;
    other.command = "echo something else";
    EXPECT_EQ(registry.submit_operation("op1", other, start).error().code, ErrorCode::AlreadyExists);
    co_return true;
  });
  EXPECT_EQ(bench.events("exec").size(), 2u) << "one run per host, never a second";
  EXPECT_EQ(bench.events("operation").size(), 1u);
  auto audit = test::read_json_lines(bench.dir.audit_log_path());
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["action"], "operation_finish");
  EXPECT_EQ(audit[0]["ok"], true);
}

TEST_F(OperationExec, CancelKillsTheRemoteProcesses) {
  ExecBench bench(sshd(), {host_for(sshd(), "web")});
  // What the cancel left is counted below: its kill step may take as long as a loaded machine needs.
  bench.engine.timings.kill_limit = std::chrono::duration_cast<std::chrono::milliseconds>(test::kHangLimit);
  bench.run<bool>([&](ExecEngine engine) -> asio::awaitable<bool> {
    auto executor = co_await asio::this_coro::executor;
    OperationRegistry registry(bench.dir, 128);
    auto start = operation_starter(executor, bench.dir, operation_body(engine), 50ms);
    EXPECT_TRUE(registry.submit_operation(
        "long", {.host = "web", .command = "echo started-and-running; " + test::own_sleep(3005) + " & wait"}, start));
    // A cancel before the process id came could not kill anything and would leave the operation "unknown".
    EXPECT_TRUE(co_await wait_output(registry, "long", "web", "started"));
    EXPECT_TRUE(registry.cancel_operation("long"));
    auto done = co_await wait_done(registry, "long");
    EXPECT_TRUE(done);
    if (!done) co_return false;
    EXPECT_EQ(done->state, "cancelled");
    EXPECT_TRUE(done->result && (*done->result)[0].cancelled && (*done->result)[0].killed);
    auto acquire = engine.pool->acquire("web");
    auto connection = co_await std::move(acquire);
    if (!connection) co_return false;
    auto left = exec_capture(channel_source(*connection), test::count_own_sleeps({3005}), {}, test::kHangLimit, false);
    auto count = co_await std::move(left);
    EXPECT_TRUE(count && count->stdout_bytes == "0\n");
    co_return true;
  });
}

TEST_F(OperationExec, AFreshRegistryFindsTheUnfinishedOperationUnknown) {
  ExecBench bench(sshd(), {host_for(sshd(), "web")});
  const ExecParams params{.host = "web", .command = "echo started-and-running; sleep 3012"};
  bench.run<bool>([&](ExecEngine engine) -> asio::awaitable<bool> {
    auto executor = co_await asio::this_coro::executor;
    OperationRegistry before(bench.dir, 128);
    auto start = operation_starter(executor, bench.dir, operation_body(engine), 50ms);
    EXPECT_TRUE(before.submit_operation("op", params, start));
    // Running with its process id known (so the cancel at the end kills it), and saved with the
    // host "sent" by a progress save.
    EXPECT_TRUE(co_await wait_output(before, "op", "web", "started"));
    EXPECT_TRUE(co_await eventually([&] {
      auto saved = load_operation_record(bench.dir, "op");
      return saved && saved->hosts.contains("web") && saved->hosts.at("web").state == "sent";
    }));

    // A daemon started again on this folder knows the operation only by its file.
    OperationRegistry after(bench.dir, 128);
    int started_again = 0;
    OperationStarter count = [&](auto, auto, auto) { ++started_again; };
    auto found = after.find_operation("op");
    EXPECT_TRUE(found);
    if (found) {
      EXPECT_EQ(found->state, "unknown");
      EXPECT_EQ(found->hosts.at("web").state, "sent");
      EXPECT_TRUE(found->error && found->error->code == ErrorCode::Remote);
    }
    auto resubmitted = after.submit_operation("op", params, count);
    EXPECT_TRUE(resubmitted && resubmitted->state == "unknown");
    EXPECT_EQ(started_again, 0);
    EXPECT_EQ(after.count_active_operations(), 0u);

    // The first daemon's run is ended here so that nothing outlives the test.
    before.cancel_operation("op");
    auto done = co_await wait_done(before, "op");
    EXPECT_TRUE(done && done->state == "cancelled");
    co_return true;
  });
}

}  // namespace
}  // namespace pelk
