/*
 * Checks that a session registry keeps names unique among sessions whose shell still runs, looks
 * entries up by id or name, lists them by creation time and removes them by id. Handles are
 * shared, so a test can change a session after registering it.
 */
#include "engine/session/registry.h"

#include <gtest/gtest.h>

namespace pelk {
namespace {

// The dates are year-first text, so comparing them as strings also orders them by time.
SessionPtr make_session(std::string id, std::optional<std::string> name, std::string created_at = "2026-01-01") {
  auto s = std::make_shared<SessionHandle>();
  s->id = std::move(id);
  s->name = std::move(name);
  s->host = "web";
  s->created_at = std::move(created_at);
  s->state = std::make_unique<SessionOutputState>(5, 20, std::nullopt);
  return s;
}

TEST(SessionRegistry, NamesAreUniqueAmongOpenSessions) {
  SessionRegistry registry;
  auto first = make_session("s11111", "build");
  ASSERT_TRUE(registry.register_session(first));
  auto taken = registry.register_session(make_session("s22222", "build"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, ErrorCode::AlreadyExists);
  EXPECT_EQ(taken.error().message, "a session named 'build' is already open");
  EXPECT_EQ(registry.count_open(), 1u);

  // Once its shell has ended the name is free, and the new session replaces the old entry.
  first->state->shell_exited = true;
  // The registry is not told of the exit; the count falls from 1 to 0 through the flag in the
  // shared state.
  EXPECT_EQ(registry.count_open(), 0u);
  ASSERT_TRUE(registry.register_session(make_session("s33333", "build")));
  EXPECT_EQ((*registry.find("build"))->id, "s33333");
  EXPECT_FALSE(registry.find("s11111"));
}

TEST(SessionRegistry, FindsByIdBeforeNameAndListsOldestFirst) {
  SessionRegistry registry;
  // This session's name equals the other's id and it is registered first, so a lookup trying names
  // first would return s22222.
  ASSERT_TRUE(registry.register_session(make_session("s22222", "s11111", "2026-02-01")));
  ASSERT_TRUE(registry.register_session(make_session("s11111", std::nullopt, "2026-01-01")));
  EXPECT_EQ((*registry.find("s11111"))->id, "s11111");
  auto missing = registry.find("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
  EXPECT_EQ(missing.error().message, "no session 'nope'");
  auto rows = registry.infos();
  ASSERT_EQ(rows.size(), 2u);
  // Registered second but created a month earlier, so insertion order would fail here.
  EXPECT_EQ(rows[0].id, "s11111");
  EXPECT_EQ(rows[1].name, "s11111");
  EXPECT_TRUE(registry.remove("s22222"));
  EXPECT_FALSE(registry.remove("s22222"));
}

}  // namespace
}  // namespace pelk
