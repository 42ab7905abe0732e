// `pelk host` as a user runs it: the real binary with a private data folder, in text and JSON,
// with its exit codes and a password piped on standard input, through the runner and main.
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/pelk_home.h"
#include "support/fifo.h"
#include "support/openssh_word.h"

namespace pelk::test {
namespace {

// A file only its owner can change, as the user's own OpenSSH files are.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), 0600);
}

class HostBinaryTest : public ::testing::Test {
 protected:
  // The user's home, OpenSSH config and daemon socket folder lie outside the data folder.
  ProcessResult pelk(std::vector<std::string> args, std::string stdin_text = {},
                     std::map<std::string, std::string> env = {}) {
    env.insert({{"HOME", (outside_.path() / "home").string()},
                {"PELK_SSH_CONFIG", (outside_.path() / "ssh_config").string()},
                {"XDG_RUNTIME_DIR", outside_.path().string()}});
    return home_.run(std::move(args), std::move(stdin_text), std::move(env));
  }
  std::string hosts_file() const { return read_file(home_.path() / "hosts.toml"); }

  PelkHome home_;
  TempDir outside_;
};

TEST_F(HostBinaryTest, AddListShowAndRemove) {
  auto r = pelk({"host", "add", "web", "--host", "10.0.0.5", "--user", "deploy", "--group", "prod", "--no-test"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "added host web\n");
  r = pelk({"host", "add", "db", "--host", "10.0.0.6", "--user", "pg", "--no-test", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"alias":"db","host":"10.0.0.6","port":22,"user":"pg"})"
                   "\n");

  r = pelk({"host", "set-password", "web", "--stdin"}, "s3cret\r\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "password for web stored in the file secret store\n");
  EXPECT_EQ(r.err, "");

  r = pelk({"host", "list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "[default] 1\n"
            "db        pg@10.0.0.6:22  auth=agent/default-keys\n"
            "[prod] 1\n"
            "web       deploy@10.0.0.5:22  auth=password\n");
  r = pelk({"--json", "host", "show", "web"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"alias":"web","host":"10.0.0.5","port":22,"user":"deploy","group":"prod",)"
                   R"("password_stored":true,"sudo_password_stored":false,"passphrase_stored":false,"auth":"password"})"
                   "\n");
  EXPECT_EQ(hosts_file().find("s3cret"), std::string::npos);

  r = pelk({"host", "rm", "web"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "removed host web\n");
}

TEST_F(HostBinaryTest, ErrorsAndExitCodes) {
  ASSERT_EQ(pelk({"host", "add", "web", "--host", "h", "--user", "u", "--no-test"}).exit_code, 0);
  const std::string before = hosts_file();

  auto r = pelk({"host", "edit", "Web", "--user", "x"});
  EXPECT_EQ(r.exit_code, 66);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error[NOT_FOUND]: unknown host alias 'Web' (did you mean web?)\n");

  r = pelk({"--json", "host", "edit", "web", "--host", "h\n  ProxyCommand x"});
  EXPECT_EQ(r.exit_code, 64);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with(R"({"error":{"code":"USAGE","message":"invalid host )")) << r.out;

  r = pelk({"host", "set-password", "web", "--stdin"}, "a\nb\n");
  EXPECT_EQ(r.exit_code, 64);
  EXPECT_EQ(r.err, "error[USAGE]: secret values must be a single line\n");

  r = pelk({"host", "set-password", "web"});
  EXPECT_EQ(r.exit_code, 64);
  EXPECT_EQ(r.err,
            "error[USAGE]: no terminal and no desktop dialog for a hidden prompt\n"
            "hint: the user runs this command in their own terminal window, or pipes the value with --stdin\n");

  // A password piped to `host add --ask-password`: the hint names the option `host add` takes.
  r = pelk({"host", "add", "web2", "--host", "h", "--user", "u", "--ask-password", "--no-test"}, "pw\n");
  EXPECT_EQ(r.exit_code, 64);
  EXPECT_EQ(r.err,
            "error[USAGE]: no terminal and no desktop dialog for a hidden prompt\n"
            "hint: the user runs this command in their own terminal window, or pipes the value with "
            "--password-stdin\n");

  r = pelk({"host", "add", "web", "--host", "h2", "--user", "u", "--no-test"});
  EXPECT_EQ(r.exit_code, 64);
  EXPECT_EQ(r.err,
            "error[ALREADY_EXISTS]: host 'web' already exists\n"
            "hint: use `pelk host edit` to modify it or `pelk host rm` first\n");
  EXPECT_EQ(hosts_file(), before);
}

TEST_F(HostBinaryTest, JsonListThroughTheConsoleWriters) {
  auto r = pelk({"host", "add", "web", "--host", "10.0.0.5", "--user", "deploy", "--note", "caf\xc3\xa9 \xf0\x9f\x98\x80",
                 "--no-test"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = pelk({"host", "list", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[{\"alias\":\"web\",\"host\":\"10.0.0.5\",\"port\":22,\"user\":\"deploy\",\"note\":\"caf\xc3\xa9 "
                   "\xf0\x9f\x98\x80\",\"group\":\"default\",\"auth\":\"agent/default-keys\"}]\n");
  // A console that does not take UTF-8: the JSON line stays ASCII, the text shows what the code
  // page lacks as "?".
  r = pelk({"--json", "host", "list"}, "", {{"PELK_OUTPUT_ENCODING", "gbk"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(R"("note":"caf\u00e9 \ud83d\ude00")"), std::string::npos) << r.out;
  r = pelk({"host", "list"}, "", {{"PELK_OUTPUT_ENCODING", "gbk"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("  # caf\xa8\xa6 ?\n")) << r.out;

  auto events = home_.events();
  ASSERT_EQ(events.size(), 4u);
  auto first = nlohmann::ordered_json::parse(events[0]);
  EXPECT_EQ(first["command"], "host add");
  EXPECT_EQ(first["exit_code"], 0);
}

TEST_F(HostBinaryTest, ABadOptionIsAUsageErrorAndChangesNothing) {
  ASSERT_EQ(pelk({"host", "add", "web", "--host", "h", "--user", "u", "--no-test"}).exit_code, 0);
  const std::string before = hosts_file();
  const std::vector<std::string> cases[] = {
      {"host", "list", "--bogus"},
      {"host", "add", "db", "--host", "h", "--user", "u", "--port", "x", "--no-test"},
      {"host", "set-password", "web", "--stdin", "--sudo", "--passphrase", "--bogus"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto r = pelk(args, "pw\n");
    EXPECT_EQ(r.exit_code, 64);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  }
  EXPECT_EQ(hosts_file(), before);
  EXPECT_EQ(home_.stored("host/web/sudo"), std::nullopt);
  EXPECT_EQ(home_.stored("host/web/passphrase"), std::nullopt);
}

// Both kinds named, in either order: the sudo password is stored, and nothing as the passphrase.
TEST_F(HostBinaryTest, SudoWinsOverPassphraseWhenBothAreNamed) {
  ASSERT_EQ(pelk({"host", "add", "web", "--host", "h", "--user", "u", "--no-test"}).exit_code, 0);
  const std::vector<std::string> cases[] = {
      {"host", "set-password", "web", "--sudo", "--passphrase", "--stdin"},
      {"host", "set-password", "web", "--passphrase", "--sudo", "--stdin"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto r = pelk(args, "pw-" + args[3] + "\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "sudo password for web stored in the file secret store\n");
    EXPECT_EQ(home_.stored("host/web/sudo"), "pw-" + args[3]);
    EXPECT_EQ(home_.stored("host/web/passphrase"), std::nullopt);
  }
}

// An OpenSSH config that OpenSSH would not take either stops check-config, import and a command on
// a config host alike: one code (IO), the file named with what it is, a hint, and nothing saved.
// A config that is there is never read as if it were empty: the host would be reached without
// its settings.
TEST_F(HostBinaryTest, AConfigOpenSshWouldRefuseIsNamedByEveryCommand) {
  const auto config = outside_.path() / "home" / ".ssh" / "config";
  std::filesystem::create_directories(config.parent_path());
  const std::map<std::string, std::string> env{{"PELK_SSH_CONFIG", config.string()}};
  const std::string text = "Host web\n  HostName 127.0.0.1\n  ProxyCommand nc %h %p\n";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string error;
  };
  const Case cases[] = {
      {"a named pipe", [&] { ASSERT_TRUE(make_fifo(config)); },
       "error[IO]: OpenSSH config " + config.string() + " is a named pipe, not a regular file\n"},
      {"a folder", [&] { std::filesystem::create_directory(config); },
       "error[IO]: OpenSSH config " + config.string() + " is a folder, not a regular file\n"},
      {"writable by others",
       [&] {
         write_file(config, text);
         ::chmod(config.c_str(), 0666);
       },
       "error[IO]: bad owner or permissions on " + config.string() + ": other users can write to it (mode 0666)\n"},
  };
  const std::vector<std::string> commands[] = {
      {"host", "check-config"},
      {"host", "check-config", "web"},
      {"host", "import"},
      {"host", "import", "--dry-run"},
      {"--no-daemon", "exec", "web", "--", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(config);
    c.make();
    for (const auto& args : commands) {
      SCOPED_TRACE(testing::PrintToString(args));
      auto r = pelk(args, "", env);
      EXPECT_EQ(r.exit_code, 125);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
      EXPECT_NE(r.err.find("\nhint: "), std::string::npos) << r.err;
    }
    EXPECT_EQ(hosts_file(), "");
  }
  // What the guide tells an agent about such a file is what the commands did.
  auto guide = pelk({"guide", "ssh-config"});
  EXPECT_NE(guide.out.find("belongs to another user or that others can write is refused by name (exit 125)"),
            std::string::npos)
      << guide.out;
  // The same file made private is taken.
  std::filesystem::remove_all(config);
  write_file(config, text);
  ::chmod(config.c_str(), 0600);
  auto r = pelk({"host", "import"}, "", env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(hosts_file().find("proxy_command = \"nc %h %p\""), std::string::npos) << hosts_file();
}

// A config that includes a file holding bytes that are not UTF-8 (a Latin-1 comment) is read
// whole, as OpenSSH reads it; a value the host would use with such bytes refuses it by its line.
TEST_F(HostBinaryTest, LatinOneBytesInAnIncludedFileLoseNothing) {
  const auto config = outside_.path() / "ssh_config";
  const auto included = outside_.path() / "latin1.conf";
  write_file(config, "# caf\xe9\nHost web\n  HostName 10.0.0.7\n  Include " + openssh_word(included.string()) + "\n");
  write_file(included, "# r\xe9seau\nUser fromlatin1\nProxyJump bastion\n");
  auto r = pelk({"--json", "host", "check-config", "web"});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  auto hosts = nlohmann::ordered_json::parse(r.out)["hosts"];
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0]["user"], "fromlatin1");
  EXPECT_EQ(hosts[0]["jump"], "bastion");

  write_file(included, "User from\xe9\n");
  r = pelk({"host", "check-config", "web"});
  EXPECT_EQ(r.exit_code, 64);
  EXPECT_NE(r.out.find("user: not UTF-8 text (" + included.string() + ", line 1)"), std::string::npos) << r.out;
  r = pelk({"--no-daemon", "exec", "web", "--", "true"});
  EXPECT_EQ(r.exit_code, 64);
  EXPECT_NE(r.err.find("user: not UTF-8 text (" + included.string() + ", line 1)"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace pelk::test
