// The daemon under fan-out: many clients at once against one host whose server allows two
// session channels per connection. Every client gets an answer (a result, or BUSY when the
// admission is full) and the daemon serves on afterwards. (bench/load runs the large version.)
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/remote_pelk.h"
#include "core/text/shell_quote.h"
#include "support/temp_dir.h"

namespace pelk::test {
namespace {

SshdOptions two_sessions() { return SshdOptions{.extra_config = {"MaxSessions 2"}}; }

std::vector<ProcessResult> run_together(RemotePelk& p, const std::vector<std::vector<std::string>>& commands) {
  std::vector<ProcessResult> results(commands.size());
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    clients.emplace_back([&, i] { results[i] = p.run(commands[i]); });
  }
  for (auto& c : clients) c.join();
  return results;
}

std::uint64_t connections_of(RemotePelk& p, const std::string& alias) {
  auto status = p.run({"--json", "daemon", "status"});
  auto value = Json::parse(status.out, nullptr, false);
  if (value.is_discarded()) return 0;
  for (const auto& row : value["connections"]) {
    if (row["alias"] == alias) return row.value("conns", std::uint64_t{1});  // left out when 1
  }
  return 0;
}

// A server refusing a third channel makes the pool chain a second connection to the same host.
TEST(DaemonLoad, ARefusedChannelOpensAChainedConnection) {
  RemotePelk p("", two_sessions());
  ASSERT_EQ(p.run({"exec", "web", "--", "true"}).exit_code, 0);
  // The three commands wait for each other, so all three channels are open at once however slowly
  // the clients start (the loop's count only bounds a hang).
  TempDir met{"pelk-met"};
  const std::string together = fmt::format(
      "touch {0}/$$; n=0; while [ $(ls {0} | wc -l) -lt 3 ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n+1)); done; "
      "echo ok",
      shell_quote(met.path().string()));
  auto results = run_together(p, std::vector<std::vector<std::string>>(3, {"exec", "web", "--", together}));
  for (const auto& r : results) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "ok\n");
  }
  EXPECT_EQ(connections_of(p, "web"), 2u);
}

TEST(DaemonLoad, FiftyClientsOnAHostOfTwoSessionsEachGetAnAnswer) {
  RemotePelk p("", two_sessions());
  ASSERT_EQ(p.run({"exec", "web", "--", "true"}).exit_code, 0);
  constexpr int kClients = 50;
  std::vector<std::vector<std::string>> commands;
  for (int i = 0; i < kClients; ++i) commands.push_back({"exec", "web", "--", "sleep 1; echo ok " + std::to_string(i)});
  auto results = run_together(p, commands);

  int answered = 0, busy = 0;
  for (int i = 0; i < kClients; ++i) {
    const auto& r = results[static_cast<std::size_t>(i)];
    SCOPED_TRACE(i);
    if (r.exit_code == 75) {
      EXPECT_TRUE(r.err.starts_with("error[BUSY]: ")) << r.err;
      ++busy;
      continue;
    }
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "ok " + std::to_string(i) + "\n");
    ++answered;
  }
  EXPECT_EQ(answered + busy, kClients);
  EXPECT_GT(answered, 0);

  // The daemon serves on, within the chain's bound, with no request left behind.
  auto after = p.run({"exec", "web", "--", "echo still"});
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(after.out, "still\n");
  const std::uint64_t conns = connections_of(p, "web");
  EXPECT_GE(conns, 1u);
  EXPECT_LE(conns, 8u);
  auto status = Json::parse(p.run({"--json", "daemon", "status"}).out);
  EXPECT_EQ(status["requests_in_flight"], 0);
}

}  // namespace
}  // namespace pelk::test
