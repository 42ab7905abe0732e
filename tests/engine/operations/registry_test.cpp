// The operations registry without the run task: starts decided by id and request, the limit, status
// with live progress, cancel, the listing, output reads and waits. A stand-in starter records what
// would have run, so "never run twice" is counted directly.
#include "engine/operations/registry.h"

#include <thread>

#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/protocol/result_codec.h"
#include "engine/exec/output_capture.h"
#include "engine/operations/operation_store.h"
#include "store/host_store.h"
#include "support/async_run.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

using test::read_file;
using test::TempDir;

Host saved_host(std::string alias) {
  Host h;
  h.alias = std::move(alias);
  h.host = "10.0.0.1";
  h.user = "deploy";
  return h;
}

// The starter captures `this`, which stays valid because the mutex member makes Ops impossible to
// copy or move. `temp` comes before `dir`, which is built from its path.
struct Ops {
  TempDir temp{"pelk-registry"};
  DataDir dir{temp.path()};
  // Guards `started` while several threads submit at once.
  std::mutex mutex;
  std::vector<std::shared_ptr<OperationEntry>> started;
  // Keeps the entry and runs nothing, so an operation stays "queued" until a test changes it. The
  // entry is shared with the registry, so changes made through `started` show in the registry's
  // answers.
  OperationStarter starter = [this](std::shared_ptr<OperationEntry> entry, ExecParams, auto) {
    std::lock_guard lock(mutex);
    started.push_back(std::move(entry));
  };

  // Saves the hosts that the tests submit to. "broken" carries a configuration error, so that a
  // submit naming it is refused.
  Ops() {
    auto ok = rewrite_hosts(open_host_store(dir), [](std::vector<Host>& hosts) -> Result<void> {
      Host broken = saved_host("broken");
      broken.config_errors = {"ProxyJump with a port range"};
      hosts = {saved_host("web"), saved_host("db"), broken};
      return {};
    });
    EXPECT_TRUE(ok);
  }
  std::filesystem::path file(const std::string& id) const { return dir.operations_dir() / (id + ".json"); }
  // Plays the end of a run: state and file change under one hold of the record's lock. Live host
  // progress is not copied into the record, which the status test relies on.
  void finish(OperationEntry& entry, std::string_view state = kOperationCompleted) const {
    std::lock_guard lock(entry.record_mutex);
    entry.record.state = std::string(state);
    ASSERT_TRUE(save_operation_record(dir, entry.record));
  }
};

ExecParams params(std::string host = "web") { return {.host = std::move(host), .command = "uptime"}; }

TEST(OperationRegistry, StartsOnceByIdAndRequest) {
  Ops ops;
  OperationRegistry reg(ops.dir, 128);
  auto first = reg.submit_operation("op1", params("web,db"), ops.starter);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->state, "queued");
  EXPECT_EQ(first->fingerprint, operation_fingerprint(params("web,db")));
  ASSERT_EQ(first->hosts.size(), 2u);
  EXPECT_EQ(first->hosts.at("db"), Progress{.state = "not_started"});
  // The record is already on disk when the submit returns, equal to the one returned.
  EXPECT_EQ(operation_record_from_json_text(read_file(ops.file("op1"))), *first);
  ASSERT_EQ(ops.started.size(), 1u);

  {
    // The block gives up the lock before the registry needs the record again.
    std::lock_guard lock(ops.started[0]->record_mutex);
    ops.started[0]->record.state = "running";
  }
  auto again = reg.submit_operation("op1", params("web,db"), ops.starter);
  ASSERT_TRUE(again);
  // Only the entry in memory was changed and the file still says "queued", so this state must come
  // from memory.
  EXPECT_EQ(again->state, "running");
  EXPECT_EQ(ops.started.size(), 1u);

  // Host and command stay the same in both variants: a different timeout or working folder alone
  // makes it another request.
  ExecParams other = params("web,db");
  other.timeout_ms = 5000;
  ExecParams with_cwd = params("web,db");
  with_cwd.cwd = "/tmp";
  for (const auto& p : {other, with_cwd}) {
    EXPECT_EQ(reg.submit_operation("op1", p, ops.starter).error(),
              error_new(ErrorCode::AlreadyExists, "operation id already belongs to a different request"));
  }
  EXPECT_EQ(ops.started.size(), 1u);
}

TEST(OperationRegistry, AfterARestartTheFileAnswers) {
  Ops ops;
  {
    // The inner block ends the first registry before the second opens the folder. The entry itself
    // lives on through `ops.started`.
    OperationRegistry before(ops.dir, 128);
    ASSERT_TRUE(before.submit_operation("op1", params(), ops.starter));
    store_sent_by_host(*ops.started[0]->shared, "web", "/o/out.log", "/o/err.log");
    std::lock_guard lock(ops.started[0]->record_mutex);
    ops.started[0]->record.state = "running";
    // store_sent_by_host changes only the shared live progress. Without this copy the saved file
    // would still show the host as not started.
    ops.started[0]->record.hosts = progress_copy(*ops.started[0]->shared);
    ASSERT_TRUE(save_operation_record(ops.dir, ops.started[0]->record));
  }
  OperationRegistry after(ops.dir, 128);
  auto again = after.submit_operation("op1", params(), ops.starter);
  ASSERT_TRUE(again);
  // The file says "running" but no run belongs to the new registry, so loading it gives "unknown".
  EXPECT_EQ(again->state, "unknown");
  EXPECT_EQ(again->hosts.at("web").state, "sent");
  ASSERT_TRUE(again->error);
  EXPECT_EQ(again->error->code, ErrorCode::Remote);
  EXPECT_EQ(ops.started.size(), 1u) << "never run again";
  // The fingerprint is kept in the file, so a different request under this id is still refused
  // after the restart.
  EXPECT_EQ(after.submit_operation("op1", params("db"), ops.starter).error().code, ErrorCode::AlreadyExists);
  EXPECT_EQ(after.find_operation("op1"), again);
  EXPECT_EQ(after.count_active_operations(), 0u);
}

TEST(OperationRegistry, RefusalsLeaveNothing) {
  Ops ops;
  // A limit of two, so that the third operation below is the first one over it.
  OperationRegistry reg(ops.dir, 2);
  EXPECT_EQ(reg.submit_operation("a b", params(), ops.starter).error(),
            error_usage("operation id must be 1..80 letters, digits, '-' or '_'"));
  // One unusable host refuses the whole operation, even though "web" could have run.
  auto broken = reg.submit_operation("b", params("web,broken"), ops.starter);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, ErrorCode::Usage);
  EXPECT_TRUE(broken.error().message.starts_with("host 'broken': unsupported SSH configuration")) << broken.error().message;
  // Both refusals come before anything is written, so not even the folder exists.
  EXPECT_FALSE(std::filesystem::exists(ops.dir.operations_dir()));

  ASSERT_TRUE(reg.submit_operation("one", params(), ops.starter));
  ASSERT_TRUE(reg.submit_operation("two", params(), ops.starter));
  EXPECT_EQ(reg.submit_operation("three", params(), ops.starter).error(),
            error_new(ErrorCode::Busy, "too many active operations; command was not sent"));
  EXPECT_FALSE(std::filesystem::exists(ops.file("three")));
  EXPECT_TRUE(reg.submit_operation("two", params(), ops.starter)) << "a repeat is not a new operation";
  // Finishing "one" brings the active count from 2 to 1, which makes room for "three".
  ops.finish(*ops.started[0]);
  EXPECT_TRUE(reg.submit_operation("three", params(), ops.starter)) << "finished ones do not count";
  // "one", "two" and the second try of "three" started; the repeat of "two" and the refused
  // "three" added nothing.
  EXPECT_EQ(ops.started.size(), 3u);
  EXPECT_EQ(reg.count_active_operations(), 2u);
}

TEST(OperationRegistry, FailedFirstSaveRegistersNothing) {
  Ops ops;
  // A plain file takes the folder's name, so the record cannot be saved.
  ops.temp.write("operations", "a file where the folder belongs");
  OperationRegistry reg(ops.dir, 128);
  auto r = reg.submit_operation("op1", params(), ops.starter);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Io);
  // The starter may be called only after the first save succeeds; otherwise a command could run
  // with no record of it.
  EXPECT_TRUE(ops.started.empty());
  EXPECT_EQ(reg.count_active_operations(), 0u);
}

TEST(OperationRegistry, ConcurrentStartsOfOneIdRunOnce) {
  Ops ops;
  OperationRegistry reg(ops.dir, 128);
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  // All eight threads submit the same request: each must get an answer, but just one of them may
  // cause a start.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (reg.submit_operation("same", params(), ops.starter)) ++answered;
      // Listing and looking up run in between, so that they meet the registry while other threads
      // are submitting.
      reg.list_operations();
      EXPECT_EQ(reg.find_operation("same")->state, "queued");
    });
  }
  // After the joins no other thread touches `started`, so it can be read without its mutex.
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 8);
  EXPECT_EQ(ops.started.size(), 1u);
}

TEST(OperationRegistry, StatusShowsLiveProgressOfActiveOperations) {
  Ops ops;
  OperationRegistry reg(ops.dir, 128);
  ASSERT_TRUE(reg.submit_operation("op1", params("web,db"), ops.starter));
  auto& entry = *ops.started[0];
  // The record itself is not touched, so the "sent" seen below has to be merged in from the shared
  // progress.
  store_sent_by_host(*entry.shared, "web", "/o/out.log", "/o/err.log");
  auto live = reg.find_operation("op1");
  EXPECT_EQ(live->hosts.at("web"), (Progress{"sent", "/o/out.log", "/o/err.log"}));
  EXPECT_EQ(live->hosts.at("db").state, "not_started");
  // From here the shared progress says "completed" while the record still holds "not_started".
  // Once the operation is finished, the lookup must answer from the record alone.
  store_text_by_host(*entry.shared, "web", "completed");
  ops.finish(entry, kOperationFailed);
  EXPECT_EQ(reg.find_operation("op1")->hosts.at("web").state, "not_started") << "a finished record is final";
  EXPECT_EQ(reg.find_operation("nope").error(), error_with_hint(error_new(ErrorCode::NotFound, "operation 'nope' not found"), "run `pelk op list`"));
}

TEST(OperationRegistry, Cancel) {
  Ops ops;
  OperationRegistry reg(ops.dir, 128);
  ASSERT_TRUE(reg.submit_operation("op1", params(), ops.starter));
  ASSERT_TRUE(reg.submit_operation("op2", params(), ops.starter));
  ops.finish(*ops.started[1]);
  EXPECT_EQ(reg.cancel_operation("op1")->state, "queued");
  EXPECT_TRUE(ops.started[0]->shared->cancel.get());
  // A finished operation is answered with its record, without an error and without raising its
  // flag.
  EXPECT_EQ(reg.cancel_operation("op2")->state, "completed");
  EXPECT_FALSE(ops.started[1]->shared->cancel.get());
  // "zz" is a valid id that nobody used, while "z/z" breaks the id rule and is refused as a usage
  // error.
  EXPECT_EQ(reg.cancel_operation("zz").error().code, ErrorCode::NotFound);
  EXPECT_EQ(reg.cancel_operation("z/z").error().code, ErrorCode::Usage);
}

TEST(OperationRegistry, ListNewestFirstUnreadableLast) {
  Ops ops;
  OperationRegistry reg(ops.dir, 128);
  EXPECT_EQ(reg.list_operations(), JsonValue::array()) << "no operations folder yet";
  auto put = [&](const std::string& name, const std::string& text) { ops.temp.write("operations/" + name, text); };
  auto record = [](const std::string& id, const std::string& state, const std::string& created) {
    return R"({"id":")" + id + R"(","state":")" + state + R"(","created_at":")" + created +
           R"(","hosts":{"web":{"state":"sent"}},"fingerprint":"f"})";
  };
  put("old.json", record("old", "completed", "2026-01-01T00:00:00.000+00:00"));
  // Left active with no entry in this registry, so the listing has to recover it as a lookup
  // would.
  put("stale.json", record("stale", "running", "2026-01-03T00:00:00.000+00:00"));
  // The content is readable and newer than "stale", but the file's name is not a valid id, so it
  // belongs with the unreadable ones at the end.
  put("bad name.json", record("bad name", "completed", "2026-01-04T00:00:00.000+00:00"));
  put(std::string(81, 'x') + ".json", "{}");
  put("damaged.json", "{");
  put("notes.txt", "not a record");
  put(".json", "{}");
  ASSERT_TRUE(reg.submit_operation("live", params(), ops.starter));

  JsonValue list = reg.list_operations();
  std::vector<std::string> order;
  for (const auto& item : list) order.push_back(item["id"].get<std::string>() + "=" + item["state"].get<std::string>());
  // Three readable records and three unreadable ones; notes.txt and the nameless .json are left
  // out.
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(order[0], "live=queued");
  EXPECT_EQ(order[1], "stale=unknown");
  EXPECT_EQ(order[2], "old=completed");
  std::vector<std::string> unreadable(order.begin() + 3, order.end());
  // The order among the unreadable ones is not part of the check, so they are sorted before
  // comparing.
  std::sort(unreadable.begin(), unreadable.end());
  EXPECT_EQ(unreadable, (std::vector<std::string>{"bad name=unreadable", "damaged=unreadable",
                                                  std::string(81, 'x') + "=unreadable"}));
  // The listing gives a summary: hosts appear by name only, and the result and fingerprint are
  // left out.
  EXPECT_EQ(json_to_compact_text(list[2]),
            R"({"id":"old","state":"completed","created_at":"2026-01-01T00:00:00.000+00:00","hosts":["web"],)"
            R"("error":null,"persistence_error":null})");
  for (const auto& item : list) {
    if (item["id"] == "damaged") {
      EXPECT_EQ(item["error"]["code"], "INTERNAL");
    }
    if (item["id"] == "bad name") {
      EXPECT_EQ(json_to_compact_text(item), R"({"id":"bad name","state":"unreadable","error":{"code":"USAGE",)"
                                            R"("message":"operation id must be 1..80 letters, digits, '-' or '_'"}})");
    }
  }
  // Listing saved the recovery to the file as well as showing it.
  EXPECT_NE(read_file(ops.file("stale")).find(R"("state":"unknown")"), std::string::npos);
}

// Holds one single-host operation, "one", and one on two hosts, "two"; they are `started[0]` and
// `started[1]`. `ops_` must be declared before `reg_`, which is built from its folder.
class OperationRead : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(reg_.submit_operation("one", params(), ops_.starter));
    ASSERT_TRUE(reg_.submit_operation("two", params("web,db"), ops_.starter));
  }
  Result<JsonValue> read(const std::string& id, std::optional<std::string> host, std::string stream,
                         std::uint64_t offset, std::uint64_t limit) {
    return reg_.read_operation_output(id, host, stream, offset, limit);
  }
  // A refusal becomes the word "error", so that tables can list texts and refusals in one column.
  std::string text(const Result<JsonValue>& r) { return r ? (*r)["text"].get<std::string>() : "error"; }
  std::uint64_t next(const Result<JsonValue>& r) { return r ? (*r)["next_offset"].get<std::uint64_t>() : 0; }
  // Writes a new numbered file and makes it the output of "one" on "web", replacing the path
  // before it, so a test can change the output midway. The stderr path names a file that is not
  // created.
  std::filesystem::path spool(const std::string& content) {
    auto path = ops_.temp.write("outputs/web-stdout-" + std::to_string(n_++) + ".log", content);
    store_sent_by_host(*ops_.started[0]->shared, "web", path.string(), (ops_.temp / "outputs/none.log").string());
    return path;
  }
  Ops ops_;
  OperationRegistry reg_{ops_.dir, 128};
  int n_ = 0;
};

TEST_F(OperationRead, ChoosesTheHost) {
  EXPECT_EQ(read("one", {}, "both", 0, 10).error(), error_usage("stream must be stdout or stderr"));
  // The host may be left out only when the operation has a single one.
  EXPECT_EQ(read("two", {}, "stdout", 0, 10).error(), error_usage("multi-host operation: specify --host"));
  EXPECT_EQ(read("two", "mail", "stdout", 0, 10).error(),
            error_new(ErrorCode::NotFound, "host does not belong to this operation"));
  // Nothing was sent to "db", so there is no output to check the offset against. The answer is
  // empty text with the offset 77 handed back, and a reader can go on from there.
  auto not_sent = read("two", "db", "stdout", 77, 10);
  ASSERT_TRUE(not_sent);
  EXPECT_EQ(json_to_compact_text(*not_sent),
            R"({"id":"two","host":"db","stream":"stdout","text":"","next_offset":77,"state":"queued"})");
}

TEST_F(OperationRead, PagesThroughWholeCharacters) {
  // Byte offsets are a=0, b=1, é=2 and 3, c=4, d=5, with the end at 6. The literal is split
  // because c and d are hex digits and would be taken into the escape.
  spool("ab\xC3\xA9" "cd");  // a, b, é (2 bytes), c, d
  struct Case {
    std::uint64_t offset, limit;
    std::string text;  // "error" for a refusal
    std::uint64_t next;
  };
  // Offset 1 with limit 2 reads four bytes, 1 to 4: b, both bytes of é, and c, so the next offset
  // is 5. Four bytes is the longest UTF-8 character, so a tiny limit can still get past any
  // character.
  const Case cases[] = {
      {0, 1, "ab\xC3\xA9", 4},     // a limit below 4 reads 4
      {0, 3, "ab\xC3\xA9", 4},
      {1, 2, "b\xC3\xA9" "c", 5},
      {2, 4, "\xC3\xA9" "cd", 6},
      {0, 5000000, "ab\xC3\xA9" "cd", 6},
      {6, 10, "", 6},              // the end is a valid offset
      {3, 10, "error", 0},         // inside é
      {7, 10, "error", 0},         // past the end
  };
  for (const auto& c : cases) {
    auto r = read("one", {}, "stdout", c.offset, c.limit);
    EXPECT_EQ(text(r), c.text) << c.offset << "+" << c.limit;
    if (r) {
      EXPECT_EQ(next(r), c.next);
    }
  }
  EXPECT_EQ(read("one", {}, "stdout", 3, 10).error(),
            error_usage("offset is not a UTF-8 boundary; use next_offset from the preceding read"));
  EXPECT_EQ(read("one", {}, "stdout", 7, 10).error(), error_usage("offset is beyond the captured output"));
  // The text is 5 + 3 = 8 bytes. A limit of 7 would take two of the sign's three bytes, so the
  // read stops at 5 and the next one starts with the whole sign.
  std::string tail = std::string(5, 'x') + "\xE2\x82\xAC";  // a limit that cuts the euro sign
  spool(tail);
  auto cut = read("one", {}, "stdout", 0, 7);
  EXPECT_EQ(text(cut), "xxxxx");
  EXPECT_EQ(next(cut), 5u);
  // The file has 2 MiB and 5 MiB are asked for, yet one read gives at most 1048576 bytes.
  std::string big(2 * 1048576, 'y');
  spool(big);
  EXPECT_EQ(text(read("one", {}, "stdout", 0, 5 * 1048576)).size(), 1048576u);
}

TEST_F(OperationRead, FilesNotThereYetOrNoMore) {
  CaptureOptions options{.outputs_dir = ops_.temp / "outputs", .label = "web"};
  {
    // While the capture is alive its path is known though no file exists, and a read must take
    // that as empty output, not as an error.
    OutputCapture live(options, "web-stdout");  // no output yet, so no file
    store_sent_by_host(*ops_.started[0]->shared, "web", live.path_text(), live.path_text());
    auto r = read("one", {}, "stdout", 0, 10);
    ASSERT_TRUE(r);
    EXPECT_EQ(text(r), "");
  }
  // The path is the same as before; only the capture is gone, and that turns the missing file from
  // "nothing yet" into NotFound.
  auto gone = read("one", {}, "stdout", 0, 10);
  EXPECT_EQ(gone.error(), error_with_hint(error_new(ErrorCode::NotFound, "captured output expired or is unavailable"),
                                          "inspect operation status for its preview/capture_error and "
                                          "outputs_retention_hours for file retention"));
  // A finished host whose stream printed nothing never had a file.
  auto& entry = *ops_.started[0];
  {
    std::lock_guard lock(entry.record_mutex);
    // A finished operation is answered from its record and not from live progress, so the hosts
    // have to be copied in along with the final state.
    entry.record.hosts = progress_copy(*entry.shared);
    entry.record.result = std::vector<ExecResult>{ExecResult{.host = "web", .execution_state = "completed"}};
    entry.record.state = "completed";
  }
  EXPECT_EQ(text(read("one", {}, "stderr", 0, 10)), "");
  EXPECT_EQ(read("one", {}, "stdout", 0, 10).error().code, ErrorCode::NotFound);
}

TEST(OperationRegistry, Wait) {
  Ops ops;
  OperationRegistry reg(ops.dir, 128);
  ASSERT_TRUE(reg.submit_operation("op1", params(), ops.starter));
  auto entry = ops.started[0];
  auto results = test::run_io<std::vector<std::string>>([&](asio::io_context&) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    // A wait of zero answers at once with the state as it is.
    auto now_op = wait_operation(reg, "op1", std::chrono::milliseconds(0));
    auto now = co_await std::move(now_op);
    seen.push_back(now->state);
    // The cap cuts the hour down to 50 ms. Running out of time is not an error: the record comes
    // back still "queued".
    auto capped_op = wait_operation(reg, "op1", std::chrono::hours(1), {.cap = std::chrono::milliseconds(50),
                                                                              .poll = std::chrono::milliseconds(5)});
    auto capped = co_await std::move(capped_op);
    seen.push_back(capped->state);
    // The record is finished from another thread while this one waits, and the wait notices by
    // polling every 5 ms. The result is the same if the finish comes first.
    std::thread finisher([&] { ops.finish(*entry); });
    auto done_op = wait_operation(reg, "op1", std::chrono::hours(1), {.poll = std::chrono::milliseconds(5)});
    auto done = co_await std::move(done_op);
    finisher.join();
    seen.push_back(done->state);
    // An unknown id ends the wait with its error instead of being polled for an hour.
    auto missing_op = wait_operation(reg, "nope", std::chrono::hours(1));
    auto missing = co_await std::move(missing_op);
    seen.push_back(missing ? "found" : missing.error().message);
    co_return seen;
  });
  EXPECT_EQ(results, (std::vector<std::string>{"queued", "queued", "completed", "operation 'nope' not found"}));
}

}  // namespace
}  // namespace pelk
