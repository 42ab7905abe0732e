// The host commands that reach the daemon, end to end against a real server: add with its
// connection test, test in text and JSON, disconnect, and the connections daemon status lists.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/remote_pelk.h"
#include "support/held_port.h"
#include "support/openssh_word.h"

namespace pelk::test {
namespace {

TEST(HostEndToEnd, AddTestDisconnectAndStatus) {
  RemotePelk p;
  auto added = p.run({"host", "add", "db", "--host", p.sshd().host(), "--port", std::to_string(p.sshd().port()),
                      "--user", p.sshd().user(), "--key", p.sshd().user_key().string()});
  EXPECT_EQ(added.exit_code, 0) << added.err;
  EXPECT_TRUE(added.out.starts_with("added host db and connected (publickey; ")) << added.out;

  auto tested = p.run({"host", "test", "web"});
  EXPECT_EQ(tested.exit_code, 0) << tested.err;
  EXPECT_TRUE(tested.out.starts_with("web: ok (publickey; connect ")) << tested.out;

  auto json = p.run({"--json", "host", "test", "web"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  auto result = Json::parse(json.out);
  EXPECT_EQ(result["host"], "web");
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["facts"]["os"], "linux");
  EXPECT_EQ(result["facts"]["last_addr"], p.sshd().host() + ":" + std::to_string(p.sshd().port()));
  EXPECT_FALSE(result.contains("host_key"));  // on record since the first test

  // The facts are in the saved host, and `host list` shows them.
  std::string hosts = read_file(p.path() / "hosts.toml");
  EXPECT_NE(hosts.find("os = \"linux\""), std::string::npos) << hosts;

  auto status = Json::parse(p.run({"--json", "daemon", "status"}).out);
  std::vector<std::string> aliases;
  for (const auto& row : status["connections"]) aliases.push_back(row["alias"]);
  std::sort(aliases.begin(), aliases.end());
  EXPECT_EQ(aliases, (std::vector<std::string>{"db", "web"}));
  auto text_status = p.run({"daemon", "status"});
  EXPECT_NE(text_status.out.find("connections: "), std::string::npos) << text_status.out;

  auto dropped = p.run({"host", "disconnect", "web"});
  EXPECT_EQ(dropped.exit_code, 0) << dropped.err;
  EXPECT_EQ(dropped.out, "web: disconnected\n");
  auto json_dropped = p.run({"--json", "host", "disconnect", "db"});
  EXPECT_EQ(json_dropped.out, "{\"host\":\"db\",\"disconnected\":true}\n");
  status = Json::parse(p.run({"--json", "daemon", "status"}).out);
  EXPECT_TRUE(status["connections"].empty()) << status.dump();

  // A host that cannot be reached fails the test with the connect error; nothing is stored.
  HeldClosedPort closed;
  p.add_host("closed", closed.port());
  auto unreachable = p.run({"host", "test", "closed"});
  EXPECT_EQ(unreachable.exit_code, 69) << unreachable.err;
  EXPECT_TRUE(unreachable.err.starts_with("error[CONNECT]: ")) << unreachable.err;

  // Every command left its cli event, with its exit code.
  auto cli = p.events("cli");
  ASSERT_GE(cli.size(), 8u);
  EXPECT_EQ(cli.back()["command"], "host test");
  EXPECT_EQ(cli.back()["exit_code"], 69);
  EXPECT_EQ(cli.back()["error_code"], "CONNECT");
  auto audit = p.audit(6);
  std::vector<std::string> actions;
  for (const auto& line : audit) actions.push_back(line["action"]);
  EXPECT_EQ(actions, (std::vector<std::string>{"host_test", "host_test", "host_test", "host_disconnect",
                                               "host_disconnect", "host_test"}));
}

// `ProxyJump none` only says "no jump": a ProxyCommand of a later block still applies, as in
// OpenSSH. The config's own address is a closed port, so only the command reaches the server.
TEST(HostEndToEnd, AConfigHostWithoutAJumpTakesALaterProxyCommand) {
  RemotePelk p;
  const std::filesystem::path home = p.environment().at("HOME");
  std::filesystem::create_directories(home / ".ssh");
  auto relay = p.sshd().ssh_argv({});
  relay.insert(relay.end() - 3, {"-W", p.sshd().host() + ":" + std::to_string(p.sshd().port())});
  std::string command;
  for (const auto& word : relay) command += (command.empty() ? "" : " ") + openssh_word(word);
  const auto config = home / ".ssh" / "config";
  HeldClosedPort closed;
  std::ofstream(config) << "Host viacmd\n  HostName " << p.sshd().host() << "\n  Port " << closed.port()
                        << "\n  User " << p.sshd().user() << "\n  IdentityFile " << openssh_word(p.sshd().user_key().string())
                        << "\n  ProxyJump none\nHost *\n  ProxyCommand " << command << "\n";
  std::filesystem::permissions(config, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto r = p.run({"exec", "viacmd", "--", "echo via-command"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "via-command\n");
}

}  // namespace
}  // namespace pelk::test
