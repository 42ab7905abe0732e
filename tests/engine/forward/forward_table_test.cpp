/*
 * Checks the table of running forwards and the snapshot that reports one of them. The table part
 * covers listing order, id clashes and removal. The snapshot part builds entries by hand, without
 * a listener, and changes the shared stats, task and slot they point to. A snapshot has to combine
 * those live parts with the stored info, and for a remote forward also the counts held by its
 * connection.
 */
#include "engine/forward/forward_table.h"

#include <gtest/gtest.h>

#include "engine/ssh/client_events.h"

namespace pelk {
namespace {

// Gives each entry its own stats, task and slot, so tests cannot affect each other through them.
// The stored alive flag is true, so a snapshot that reports false must have got it from the live
// parts.
ForwardEntry entry(std::string id, ForwardKind kind, std::string created_at) {
  ForwardEntry e;
  e.info.id = std::move(id);
  e.info.host = "web";
  e.info.spec = ForwardSpec{kind, "127.0.0.1", 9000, "localhost", 80};
  e.info.created_at = std::move(created_at);
  e.info.alive = true;
  e.stats = std::make_shared<ForwardStats>();
  e.task = std::make_shared<ForwardTask>();
  e.slot = std::make_shared<ListenerSlot>();
  return e;
}

TEST(ForwardTable, ListsOldestFirstKeepingTheOrderOfOneMillisecond) {
  ForwardTable table;
  EXPECT_TRUE(list_forwards(table).empty());
  EXPECT_EQ(forward_count(table), 0u);
  // The latest entry goes in first, and the two that share a millisecond go in as fbbbb, then
  // faaaa. Sorting by insertion alone or breaking ties by id would each give a different list.
  table.insert(entry("fzzzz", ForwardKind::Local, "2026-01-01T10:00:00.002+01:00"));
  table.insert(entry("fbbbb", ForwardKind::Local, "2026-01-01T10:00:00.001+01:00"));
  table.insert(entry("faaaa", ForwardKind::Local, "2026-01-01T10:00:00.001+01:00"));
  auto listed = list_forwards(table);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].id, "fbbbb");
  EXPECT_EQ(listed[1].id, "faaaa");
  EXPECT_EQ(listed[2].id, "fzzzz");
  EXPECT_EQ(forward_count(table), 3u);
  // A drawn id that is in use is drawn again rather than replacing the running forward.
  std::string other = table.insert(entry("faaaa", ForwardKind::Local, "2026-01-01T10:00:00.003+01:00"));
  EXPECT_NE(other, "faaaa");
  EXPECT_EQ(other.size(), 6u);
  EXPECT_TRUE(table.remove(other));
  EXPECT_TRUE(table.remove("fbbbb"));
  EXPECT_FALSE(table.remove("fbbbb"));
  // Four inserts less two successful removals.
  EXPECT_EQ(forward_count(table), 2u);
}

TEST(ForwardTable, SnapshotShowsLiveCountersAndAnEndedTaskAsDown) {
  auto e = entry("f1", ForwardKind::Local, "t");
  e.stats->connections += 3;
  record_forward_failure(*e.stats, "first");
  record_forward_failure(*e.stats, "second");
  auto live = forward_info_snapshot(e);
  EXPECT_EQ(live.connections, 3u);
  EXPECT_EQ(live.failures, 2u);
  EXPECT_EQ(live.last_error, "second");
  EXPECT_TRUE(live.alive);
  // Ending the task is enough to turn the snapshot's alive to false, though e.info.alive stays
  // true.
  e.task->mark_finished();
  EXPECT_FALSE(forward_info_snapshot(e).alive);
  // The stored record is never touched.
  EXPECT_EQ(e.info.connections, 0u);
  EXPECT_FALSE(e.info.last_error);
}

TEST(ForwardTable, RemoteCountsMoveFromTheConnectionExactlyOnce) {
  auto e = entry("f2", ForwardKind::Remote, "t");
  auto conn = std::make_shared<PooledConnection>();
  conn->remote_forwards = std::make_shared<RemoteForwards>();
  conn->remote_forwards->add(ForwardKey{"127.0.0.1", 9000}, ForwardTarget{"localhost", 80});
  // A server reporting the address in another form still finds the route by its port.
  ASSERT_TRUE(conn->remote_forwards->route("localhost", 9000));
  // Each route that is found counts as a connection, so these two make the 2 expected below; the
  // miss on port 9001 adds nothing.
  ASSERT_TRUE(conn->remote_forwards->route("127.0.0.1", 9000));
  EXPECT_FALSE(conn->remote_forwards->route("127.0.0.1", 9001));
  conn->remote_forwards->note_failure(ForwardKey{"127.0.0.1", 9000}, "connect localhost:80: refused");
  // The slot is the entry's only link to the connection and the counts kept there.
  e.slot->connection = conn;
  e.stats->registered = true;
  auto first = forward_info_snapshot(e);
  EXPECT_EQ(first.connections, 2u);
  EXPECT_EQ(first.failures, 1u);
  EXPECT_EQ(first.last_error, "connect localhost:80: refused");
  // No handle: the connection counts as closed, so the listener is not alive.
  EXPECT_FALSE(first.alive);
  // Adding the connection's counts a second time would give 4 and 2 here.
  auto second = forward_info_snapshot(e);
  EXPECT_EQ(second.connections, 2u);
  EXPECT_EQ(second.failures, 1u);
}

}  // namespace
}  // namespace pelk
