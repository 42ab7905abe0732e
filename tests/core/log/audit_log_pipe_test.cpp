// A named pipe in the place of the audit log, with nobody at its other end: neither the writer nor
// the reader may wait on it, or a request (and a daemon stop waiting for it) or `pelk audit` would
// hang for good.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <memory>

#include "core/json/parse.h"
#include "core/json/value.h"
#include "core/log/audit_log.h"
#include "core/log/event_log.h"
#include "support/fifo.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace pelk {
namespace {

namespace fs = std::filesystem;

// Opens the pipe for both ends without waiting, which releases an open blocked on either end.
void release_pipe(const fs::path& pipe) {
  int fd = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

std::string line(const std::string& action) { return R"({"ts":"t","action":")" + action + R"(","ok":true})" "\n"; }

TEST(AuditLogPipe, AppendAndTailRefuseAPipeAtOnceAndTheEventLogNamesIt) {
  // A writer released from a pipe it waited on would meet no reader there.
  ::signal(SIGPIPE, SIG_IGN);
  auto data = std::make_shared<test::TempDir>("pelk-audit-pipe");
  init_event_log(data->path(), {});
  const fs::path pipe = data->path() / "audit.jsonl";
  data->write("audit.1.jsonl", line("older") + line("old"));
  ASSERT_TRUE(test::make_fifo(pipe));

  AuditRecord record = new_audit_record("exec");
  record.host = "web";
  const bool appended = test::ends_within_hang_limit([data, record] { append_audit_record(data->path(), record); });
  if (!appended) release_pipe(pipe);
  EXPECT_TRUE(appended) << "the append waited on the pipe";

  auto read = std::make_shared<std::vector<AuditRecord>>();
  const bool answered = test::ends_within_hang_limit([data, read] { *read = read_audit_log(data->path(), 2, std::nullopt); });
  if (!answered) release_pipe(pipe);
  ASSERT_TRUE(answered) << "the tail waited on the pipe";
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].action, "older");
  EXPECT_EQ((*read)[1].action, "old");

  // The record is dropped, and the event log says which file refused it and why.
  std::optional<JsonValue> dropped;
  const std::string events = test::read_file(data->path() / "logs" / "events.jsonl");
  for (std::size_t start = 0; start < events.size();) {
    std::size_t end = events.find('\n', start);
    if (end == std::string::npos) end = events.size();
    auto event = parse_json_value(events.substr(start, end - start));
    if (event && event->value("event", "") == "audit_dropped") dropped = *event;
    start = end + 1;
  }
  ASSERT_TRUE(dropped) << events;
  EXPECT_EQ((*dropped)["action"], "exec");
  EXPECT_EQ((*dropped)["error"], "write " + pipe.string() + ": a named pipe, not a regular file");
  EXPECT_TRUE(fs::is_fifo(pipe));
}

}  // namespace
}  // namespace pelk
