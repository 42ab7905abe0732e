// `pelk host` as a user runs it: the real binary with a private data folder, in text and JSON,
// with its exit codes and a password piped on standard input.
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace pelk::test {
namespace {

class HostBinaryTest : public ::testing::Test {
 protected:
  ProcessResult pelk(std::vector<std::string> args, std::string stdin_text = {}) {
    args.insert(args.begin(), {pelk_binary(), "--home", (dir_.path() / "data").string()});
    ProcessOptions options;
    options.env = {{"HOME", (dir_.path() / "home").string()},
                   {"PELK_SECRET_BACKEND", "file"},
                   {"PELK_SSH_CONFIG", (dir_.path() / "ssh_config").string()},
                   {"XDG_RUNTIME_DIR", dir_.path().string()}};
    options.unset_env = {"PELK_JSON", "PELK_NO_DAEMON", "PELK_HOME", "PELK_MASTER_KEY"};
    options.stdin_text = std::move(stdin_text);
    return run_process(args, options);
  }
  std::string hosts_file() const { return read_file(dir_.path() / "data" / "hosts.toml"); }

  TempDir dir_;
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

  r = pelk({"host", "add", "web", "--host", "h2", "--user", "u", "--no-test"});
  EXPECT_EQ(r.exit_code, 64);
  EXPECT_EQ(r.err,
            "error[ALREADY_EXISTS]: host 'web' already exists\n"
            "hint: use `pelk host edit` to modify it or `pelk host rm` first\n");
  EXPECT_EQ(hosts_file(), before);
}

}  // namespace
}  // namespace pelk::test
