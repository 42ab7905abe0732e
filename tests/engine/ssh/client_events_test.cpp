// Routing forwarded-tcpip channels to the connection's remote forwards, and their counters.
#include "engine/ssh/client_events.h"

namespace pelk {
namespace {

TEST(RemoteForwards, AnExactMatchWinsThenAnyForwardOnThePort) {
  RemoteForwards table;
  EXPECT_FALSE(table.route("127.0.0.1", 8022));
  EXPECT_FALSE(table.take_stats({"127.0.0.1", 8022}));  // nothing counted for an unmatched channel

  table.add({"localhost", 8022}, {"db.internal", 5432});
  table.add({"0.0.0.0", 8022}, {"cache.internal", 6379});
  table.add({"10.0.0.1", 9000}, {"web", 80});

  auto exact = table.route("localhost", 8022);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->target, (ForwardTarget{"db.internal", 5432}));
  // The server reports another address form: matched by port alone.
  auto by_port = table.route("127.0.0.1", 9000);
  ASSERT_TRUE(by_port);
  EXPECT_EQ(by_port->key, (ForwardKey{"10.0.0.1", 9000}));
  EXPECT_FALSE(table.route("10.0.0.1", 9001));

  for (int i = 0; i < 9; ++i) ASSERT_TRUE(table.route("localhost", 8022));
  for (int i = 0; i < 10; ++i) table.note_failure({"localhost", 8022}, fmt::format("refused {}", i));
  auto stats = table.take_stats({"localhost", 8022});
  EXPECT_EQ(stats, (RemoteForwardStats{10, 10, "refused 9"}));
  EXPECT_FALSE(table.take_stats({"localhost", 8022}));

  table.remove({"10.0.0.1", 9000});
  EXPECT_FALSE(table.route("10.0.0.1", 9000));
}

}  // namespace
}  // namespace pelk
