// What `daemon stop` and `daemon restart` would cut off, judged from a daemon_status value.
#include <gtest/gtest.h>

#include "cli/daemon_command.h"
#include "core/json/value.h"

namespace pelk::cli {
namespace {

// Both label functions take a parsed status and give one "name@host" string per open entry, in
// input order. The name falls back to the id, and any part that is absent or not a string becomes
// "?".
TEST(OpenEntryLabels, NameElseIdElseQuestionMark) {
  // Session "p" is left out of the expected labels because its persistent is the boolean true; "q"
  // stays in, since the string "yes" does not count as true. The bare 3 is not skipped but
  // labelled "?@?", like the entry whose fields are all numbers.
  auto status = JsonValue::parse(R"({
    "sessions": [
      {"id": "a1", "name": "s1", "host": "web"},
      {"id": "s2", "host": "db", "persistent": false},
      {"id": "p", "name": "keep", "host": "web", "persistent": true},
      {"id": "q", "host": "web", "persistent": "yes"},
      {"name": 5, "id": 6, "host": 7},
      3
    ],
    "forwards": [{"id": "f1", "host": "web", "persistent": true}, {}]
  })");
  EXPECT_EQ(open_session_labels(status), (std::vector<std::string>{"s1@web", "s2@db", "q@web", "?@?", "?@?"}));
  // Persistence exempts sessions only: f1 is marked persistent and is still listed.
  EXPECT_EQ(open_forward_labels(status), (std::vector<std::string>{"f1@web", "?@?"}));
  // A container of the wrong type, here an object for the list and below an array for the whole
  // status, gives no labels instead of an error.
  EXPECT_TRUE(open_session_labels(JsonValue::parse(R"({"sessions": {}})")).empty());
  EXPECT_TRUE(open_forward_labels(JsonValue::parse("[]")).empty());
}

TEST(DaemonStopCheck, RefusesInThisOrder) {
  const std::string busy_hint_stop =
      "to re-test a host use `pelk host test H` (always a new connection); to drop one host's connection "
      "`pelk host disconnect H`; only if the user agrees: `pelk daemon stop --force`";
  struct Case {
    const char* status;
    const char* verb;
    bool force;
    // Empty means the stop is allowed.
    std::optional<Error> refusal;
  };
  // Expected for both verbs with the same text, and force does not waive it.
  const Error operations{ErrorCode::Busy, "active operations must complete or be cancelled before stopping the daemon",
                         "use `pelk operation list`, then wait or cancel by id"};
  // Active operations are judged first, so 1 operation with 3 requests reports the operations.
  // Force waives the requests in flight and the open sessions. A count that is a string or
  // negative refuses nothing.
  const Case cases[] = {
      {R"({})", "stop", false, std::nullopt},
      {R"({"active_operations": 2})", "stop", true, operations},
      {R"({"active_operations": 1, "requests_in_flight": 3})", "restart", false, operations},
      {R"({"active_operations": 0, "requests_in_flight": 3})", "restart", false,
       Error{ErrorCode::Busy, "3 request(s) from other clients are still running (foreground exec, waits)",
             "retry when they finish; `pelk daemon restart --force` cuts them off after a 10s grace period"}},
      {R"({"requests_in_flight": 3, "sessions": [{"id": "s"}]})", "stop", true, std::nullopt},
      {R"({"active_operations": "2", "requests_in_flight": -1})", "stop", false, std::nullopt},
      {R"({"sessions": [{"id": "p", "persistent": true}]})", "stop", false, std::nullopt},
      {R"({"sessions": [{"name": "s1", "host": "web"}, {"id": "s2", "host": "db"}],
           "forwards": [{"id": "f1", "host": "web"}]})",
       "stop", false,
       Error{ErrorCode::Busy, "daemon stop would close open sessions: s1@web, s2@db; forwards: f1@web (possibly other agents')",
             busy_hint_stop}},
      {R"({"forwards": [{"id": "f1", "host": "web"}]})", "stop", false,
       Error{ErrorCode::Busy, "daemon stop would close open forwards: f1@web (possibly other agents')", busy_hint_stop}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    auto checked = check_daemon_stop_allowed(c.verb, c.force, JsonValue::parse(c.status));
    if (!c.refusal) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      // A fatal check, because error() is read next and exists only on a refusal.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), *c.refusal);
    }
  }
}

}  // namespace
}  // namespace pelk::cli
