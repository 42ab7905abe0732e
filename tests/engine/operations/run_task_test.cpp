// The operation run task over stand-in bodies (what exec_on_hosts would answer): final states by
// outcome, progress mirrored while it runs, save failures, and the event and audit lines.
#include "engine/operations/run_task.h"

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "core/json/parse.h"
#include "core/json/value.h"
#include "core/log/audit_log.h"
#include "core/log/event_log.h"
#include "core/protocol/result_codec.h"
#include "engine/operations/operation_store.h"
#include "store/host_store.h"
#include "support/async_run.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::read_file;
using test::TempDir;

// The process's event log, set up once for every test of this program.
const std::filesystem::path& event_dir() {
  // The order of these two statics matters: the log is opened inside a folder that must already
  // exist. Both are initialised on the first call only, so later calls just return the same path.
  // The comma expression drops whatever init_event_log returns and stores true.
  static TempDir dir{"pelk-events"};
  static bool ready = (init_event_log(dir.path(), {}), true);
  (void)ready;
  return dir.path();
}

// Reads the whole log again on each call and keeps the lines that parse, carry the event
// "operation" and match `id`. Lines that do not parse are skipped. Since the log is shared by the
// tests of this program, an id used twice would add up the events of both runs and break the
// checks for exactly one.
std::vector<JsonValue> operation_events(const std::string& id) {
  std::vector<JsonValue> out;
  std::string text = read_file(event_log_path(event_dir()));
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    // On a last line without a newline, nl is npos and the count becomes huge; substr cuts it at
    // the end of the text, so that line is still read.
    auto line = text.substr(pos, nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    auto v = parse_json_value(line);
    if (v && (*v)["event"] == "operation" && (*v)["id"] == id) out.push_back(*v);
  }
  return out;
}

// Suspends only the calling coroutine. The io_context runs on meanwhile, so progress saves and the
// waiting coroutine get their turn, which a blocking sleep would prevent.
asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer t(executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// An empty exit_code stands for a host whose command gave no exit status, as in the unknown and
// not-started cases.
ExecResult host_result(std::string host, std::optional<std::int64_t> exit_code, std::string_view state,
                       bool cancelled = false) {
  return ExecResult{.host = std::move(host), .exit_code = exit_code, .cancelled = cancelled,
                    .execution_state = std::string(state)};
}

// The members depend on each other in this order: the folder, the DataDir over it, then the
// registry using both. They are destroyed in reverse, so the folder outlives the registry.
struct TaskBench {
  TempDir temp{"pelk-run-task"};
  DataDir dir{temp.path()};
  OperationRegistry registry{dir, 128};

  TaskBench() {
    // The event log has to be set up before an operation finishes, or operation_events would have
    // no line to find.
    event_dir();
    // The two aliases must match the "web,db" that run() submits. The address is only a filler,
    // since the bodies here answer without connecting.
    EXPECT_TRUE(rewrite_hosts(open_host_store(dir), [](std::vector<Host>& hosts) -> Result<void> {
      for (std::string alias : {"web", "db"}) hosts.push_back(Host{.alias = alias, .host = "10.0.0.1", .user = "u"});
      return {};
    }));
  }

  // Starts `id` on web and db with `body` and returns its record once it is final.
  OperationRecord run(const std::string& id, OperationBody body, std::function<void()> before_start = {}) {
    asio::io_context io;
    OperationStarter start = operation_starter(io.get_executor(), dir, std::move(body), 5ms);
    // Wraps the real starter so that before_start runs after the registry has saved the queued
    // record but before the task starts. SaveFailures needs exactly this gap to make the first
    // running save fail.
    OperationStarter starter = [&](auto entry, ExecParams params, auto at) {
      if (before_start) before_start();
      start(std::move(entry), std::move(params), at);
    };
    auto submitted = registry.submit_operation(id, ExecParams{.host = "web,db", .command = "true"}, starter);
    EXPECT_TRUE(submitted) << (submitted ? "" : submitted.error().message);
    // Nothing on `io` has run yet at this point; the waiter is queued next to the task. io.run()
    // then drives both on this thread and returns when no work is left, so done.get() finds its
    // result ready. The 60 s limit is only there to end a stuck run.
    auto done = asio::co_spawn(io, wait_operation(registry, id, 60s, {.poll = 5ms}), asio::use_future);
    io.run();
    auto record = done.get();
    EXPECT_TRUE(record);
    // An empty record lets the caller's own checks fail with readable differences instead of
    // dereferencing a missing value.
    return record ? *record : OperationRecord{};
  }

  // The audit log lies in this bench's own folder, so ids need to be unique only within one bench.
  // An empty result means that no line was written for the id, which the failed start relies on.
  std::optional<AuditRecord> audit(const std::string& id) const {
    for (const auto& r : read_audit_log(dir.root, 100, std::nullopt)) {
      if (r.target == id) return r;
    }
    return std::nullopt;
  }
};

// Builds a body that marks the `sent` hosts, waits, then returns `results` encoded as JSON. The
// captured copies live in the closure and not in the coroutine frame, so the closure must stay
// alive until the coroutine ends.
OperationBody answer(std::vector<ExecResult> results, std::vector<std::string> sent = {}) {
  return [results, sent](ExecParams, std::shared_ptr<OperationShared> shared) -> asio::awaitable<Result<JsonValue>> {
    for (const auto& h : sent) store_sent_by_host(*shared, h, "/o/" + h + ".out", "/o/" + h + ".err");
    // Four save periods of 5 ms, which leaves room for progress saves while the operation is still
    // running.
    co_await sleep(20ms);
    co_return result_list_to_value(results);
  };
}

// Builds a body that ends with an error instead of results. `sent` and `cancel` set up what the
// task can weigh beside the error: whether a command may have reached a host, and whether a cancel
// was asked for.
OperationBody refuse(Error error, std::vector<std::string> sent = {}, bool cancel = false) {
  return [=](ExecParams, std::shared_ptr<OperationShared> shared) -> asio::awaitable<Result<JsonValue>> {
    for (const auto& h : sent) store_sent_by_host(*shared, h, "/o/out", "/o/err");
    if (cancel) shared->cancel.set(true);
    co_return fail(error);
  };
}

TEST(OperationRunTask, FinalStates) {
  const std::string audit_text = "; inspect operation status for per-host results";
  struct Case {
    const char* id;
    OperationBody body;
    std::string state;
    std::map<std::string, std::string> hosts;
    // Stricter than the state: an exit code of 1 or a timeout makes it false although the
    // operation is "completed". An empty result list leaves it true.
    bool audit_ok;
    std::optional<ErrorCode> error;
  };
  // Exit code 0 and a completed state leave timed_out as the only thing that can turn the audit
  // line to a failure.
  ExecResult timed_out = host_result("db", 0, kExecCompleted);
  timed_out.timed_out = true;
  // The error cases pin an order of precedence. With web already sent, the result is "unknown"
  // even though a cancel was set, since the command may have had effects. A Remote error is
  // "unknown" even with nothing sent. Otherwise a set cancel gives "cancelled", and a plain error
  // such as NotFound gives "failed".
  Case cases[] = {
      {"all-ok", answer({host_result("web", 0, kExecCompleted), host_result("db", 0, kExecCompleted)}), "completed",
       {{"web", "completed"}, {"db", "completed"}}, true, {}},
      {"one-exit-1", answer({host_result("web", 0, kExecCompleted), host_result("db", 1, kExecCompleted)}),
       "completed", {{"web", "completed"}, {"db", "completed"}}, false, {}},
      {"timed-out", answer({host_result("web", 0, kExecCompleted), timed_out}), "completed",
       {{"web", "completed"}, {"db", "completed"}}, false, {}},
      {"empty-list", answer({}), "completed", {{"web", "not_started"}, {"db", "not_started"}}, true, {}},
      {"unknown-beats-cancelled",
       answer({host_result("web", {}, kExecUnknown), host_result("db", {}, kExecNotStarted, true)}), "unknown",
       {{"web", "unknown"}, {"db", "not_started"}}, false, {}},
      {"all-cancelled",
       answer({host_result("web", {}, kExecNotStarted, true), host_result("db", {}, kExecNotStarted, true)}),
       "cancelled", {{"web", "not_started"}, {"db", "not_started"}}, false, {}},
      {"error-after-sent", refuse(error_new(ErrorCode::Connect, "x"), {"web"}, true), "unknown",
       {{"web", "sent"}, {"db", "not_started"}}, false, ErrorCode::Connect},
      {"remote-before-sent", refuse(error_new(ErrorCode::Remote, "lost")), "unknown",
       {{"web", "not_started"}, {"db", "not_started"}}, false, ErrorCode::Remote},
      {"cancelled-before-sent", refuse(error_usage("cancelled before the command was sent"), {}, true), "cancelled",
       {{"web", "not_started"}, {"db", "not_started"}}, false, ErrorCode::Usage},
      {"failed", refuse(error_new(ErrorCode::NotFound, "no such secret")), "failed",
       {{"web", "not_started"}, {"db", "not_started"}}, false, ErrorCode::NotFound},
      {"panic",
       [](ExecParams, std::shared_ptr<OperationShared>) -> asio::awaitable<Result<JsonValue>> {
         // The co_return below is never reached, but it makes the lambda a coroutine. Without it
         // the exception would leave the call itself rather than the awaited task.
         throw std::runtime_error("boom");
         co_return JsonValue();
       },
       "unknown", {{"web", "not_started"}, {"db", "not_started"}}, false, ErrorCode::Internal},
      {"not-results",
       [](ExecParams, std::shared_ptr<OperationShared>) -> asio::awaitable<Result<JsonValue>> {
         // Valid JSON, but an empty object is no host result, so decoding fails after the body has
         // run. That is why the state is "unknown" and not "failed".
         co_return JsonValue::array({JsonValue::object()});
       },
       "unknown", {{"web", "not_started"}, {"db", "not_started"}}, false, ErrorCode::Internal},
  };
  TaskBench run;
  for (auto& c : cases) {
    SCOPED_TRACE(c.id);
    OperationRecord r = run.run(c.id, c.body);
    EXPECT_EQ(r.state, c.state);
    std::map<std::string, std::string> hosts;
    for (const auto& [h, p] : r.hosts) hosts[h] = p.state;
    EXPECT_EQ(hosts, c.hosts);
    EXPECT_EQ(r.error ? std::optional(r.error->code) : std::nullopt, c.error);
    // The id is a const char*, so one side is made a std::string to compare the text and not the
    // pointers.
    if (c.id == std::string("panic")) {
      EXPECT_EQ(r.error->message, "execution task panicked; inspect command effects before retrying");
    }
    EXPECT_EQ(load_operation_record(run.dir, c.id), r) << "the file holds the final record";
    auto audit = run.audit(c.id);
    ASSERT_TRUE(audit);
    EXPECT_EQ(audit->action, "operation_finish");
    EXPECT_EQ(audit->ok, c.audit_ok);
    // For "one-exit-1" the expected text is "state=completed; inspect operation status for
    // per-host results": the state alone would not show what went wrong.
    EXPECT_EQ(audit->error, c.audit_ok ? std::nullopt : std::optional("state=" + c.state + audit_text));
    auto events = operation_events(c.id);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["state"], c.state);
    // Counts the hosts of the operation, not the results, so it is 2 for the empty list too.
    EXPECT_EQ(events[0]["hosts"], 2);
    EXPECT_EQ(events[0]["error"], r.error ? JsonValue(r.error->message) : JsonValue(nullptr));
    EXPECT_EQ(events[0]["persistence_error"], nullptr);
  }
}

// The body refuses to finish until the sent host shows up in the file, so the test can pass only
// if progress is saved during the run and not just at the end.
TEST(OperationRunTask, MirrorsProgressWhileRunning) {
  TaskBench run;
  std::optional<OperationRecord> seen;
  OperationBody body = [&](ExecParams, std::shared_ptr<OperationShared> shared) -> asio::awaitable<Result<JsonValue>> {
    store_sent_by_host(*shared, "web", "/o/web.out", "/o/web.err");
    // Until a progress save (every 5 ms) took the sent host to the file.
    co_await eventually([&] {
      // Reads the file itself rather than asking the registry, which would also show changes held
      // only in memory. A missing or unparsable record just means another try.
      auto on_disk = operation_record_from_json_text(read_file(run.dir.operations_dir() / "live.json"));
      if (!on_disk || !on_disk->hosts.contains("web") || on_disk->hosts.at("web").state != "sent") return false;
      seen = *on_disk;
      return true;
    });
    co_return result_list_to_value(std::vector<ExecResult>{host_result("web", 0, kExecCompleted)});
  };
  OperationRecord r = run.run("live", body);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->state, "running");
  EXPECT_EQ(seen->hosts.at("web"), (Progress{"sent", "/o/web.out", "/o/web.err"}));
  EXPECT_EQ(seen->hosts.at("db").state, "not_started");
  // The result for web sets no output paths, so the ones stored when it was sent must survive the
  // change from "sent" to "completed".
  EXPECT_EQ(r.hosts.at("web"), (Progress{"completed", "/o/web.out", "/o/web.err"}));
  EXPECT_EQ(r.hosts.at("db").state, "not_started") << "a host without a result keeps its word";
}

TEST(OperationRunTask, SaveFailures) {
  TaskBench run;
  const auto ops = run.dir.operations_dir();
  const auto aside = run.temp.path() / "operations.aside";
  // Puts a plain file where the folder was, so saving anything below that path fails. The records
  // written so far stay intact in the folder set aside.
  auto break_folder = [&] {
    std::filesystem::rename(ops, aside);
    run.temp.write("operations", "in the way");
  };
  // The plain file has to go first, because a directory cannot be renamed onto it.
  auto mend_folder = [&] {
    std::filesystem::remove(ops);
    std::filesystem::rename(aside, ops);
  };

  // A failed save while running is kept, also after later saves succeed.
  OperationBody flaky = [&](ExecParams, std::shared_ptr<OperationShared>) -> asio::awaitable<Result<JsonValue>> {
    // Broken only once the body runs, so the save at the start has already succeeded; otherwise
    // the body would not be reached.
    break_folder();
    // The error can be seen only in memory here, as no record can be written while the folder is
    // away.
    co_await eventually([&] {
      auto now = run.registry.find_operation("flaky");
      return now && now->persistence_error;
    });
    mend_folder();
    // A later progress save goes through, the kept error with it.
    co_await eventually([&] {
      auto saved = load_operation_record(run.dir, "flaky");
      return saved && saved->persistence_error;
    });
    co_return result_list_to_value(std::vector<ExecResult>{});
  };
  OperationRecord r = run.run("flaky", flaky);
  EXPECT_EQ(r.state, "completed");
  ASSERT_TRUE(r.persistence_error);
  EXPECT_TRUE(r.persistence_error->starts_with("Io: ")) << *r.persistence_error;
  // Equality covers persistence_error as well, so the final save must carry the old error to disk.
  EXPECT_EQ(load_operation_record(run.dir, "flaky"), r);
  auto events = operation_events("flaky");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["persistence_error"], *r.persistence_error);

  // The start cannot be saved: nothing runs, the record is "failed" in memory only, no event, no audit.
  bool ran = false;
  OperationBody never = [&](ExecParams, std::shared_ptr<OperationShared>) -> asio::awaitable<Result<JsonValue>> {
    ran = true;
    co_return JsonValue::array();
  };
  // break_folder runs between the queued save and the start, so the failure hits the first save
  // made by the task.
  OperationRecord failed = run.run("nostart", never, break_folder);
  // Needed before the file is read below, and so that the queued record is back under its usual
  // path.
  mend_folder();
  EXPECT_FALSE(ran);
  EXPECT_EQ(failed.state, "failed");
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->code, ErrorCode::Io);
  // The file still has the state from submission: the "failed" in memory could not be written over
  // it.
  EXPECT_NE(read_file(ops / "nostart.json").find(R"("state":"queued")"), std::string::npos);
  EXPECT_TRUE(operation_events("nostart").empty());
  EXPECT_FALSE(run.audit("nostart"));
}

}  // namespace
}  // namespace pelk
