// Connecting to a real sshd through connect_host: key login, the host key recorded on first use.
#include "engine/ssh/connect.h"

#include "engine/ssh/connect_test_util.h"

namespace pelk::test {
namespace {

using ssh::test::run;

TEST(Connect, LogsInWithTheHostsKeyAndRecordsAFirstSeenHostKey) {
  auto sshd = Sshd::start();
  ConnectFixture f;
  Host host = ConnectFixture::host_for(*sshd);
  run_io<bool>([&](asio::io_context& io) -> asio::awaitable<bool> {
    auto conn = co_await connect_host(host, f.context(io));
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message);
    if (!conn) co_return false;
    EXPECT_EQ(conn->auth, "publickey");
    EXPECT_EQ(conn->alias, "web");
    EXPECT_TRUE(conn->host_key_outcome);
    auto r = co_await run(*conn->connection, "echo ok");
    EXPECT_TRUE(r && r->out == "ok\n");
    co_return true;
  });
  EXPECT_EQ(read_file(f.data.own_known_hosts_path()), sshd->known_hosts_line() + "\n");
}

}  // namespace
}  // namespace pelk::test
