// The OpenSSH config files pelk takes are the ones OpenSSH's client takes: a file others can change
// (its ProxyCommand would run as the user) or that another user owns is refused naming the file,
// whether it is the config itself or a file it includes, active or not; what is no regular file
// is named for what it is. Compared with `ssh -G`, which reads an included file the same way.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/ssh_config_file.h"
#include "store/ssh_config_reader.h"
#include "support/fifo.h"
#include "support/openssh_word.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

using ::testing::HasSubstr;
using test::TempDir;

constexpr uid_t kSelf = static_cast<uid_t>(-1);

TEST(SshConfigFile, OnlyFilesTheirOwnerAloneCanChangeAreTaken) {
  struct Case {
    std::string name;
    mode_t mode;
    uid_t owner;       // kSelf: the test's own user
    std::string why;   // empty: taken
    bool openssh_too;  // whether `ssh -G` gives the same verdict here
  };
  const Case cases[] = {
      {"owner only", 0600, kSelf, "", true},
      {"readable by all", 0644, kSelf, "", true},
      {"writable by all", 0666, kSelf, "other users can write to it (mode 0666)", true},
      {"writable by others", 0602, kSelf, "other users can write to it (mode 0602)", true},
      // Debian's ssh takes a group-writable file whose group holds its owner alone; OpenSSH's own
      // rule, which pelk keeps, does not.
      {"writable by its group", 0660, kSelf, "its group can write to it (mode 0660)", false},
      {"another user's", 0644, 4321, "it belongs to another user (uid 4321)", true},
      {"root's", 0644, 0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != kSelf && ::geteuid() != 0) continue;  // only root gives a file away
    TempDir tmp;
    const auto file = tmp.write("included.conf", "Host web\n  ProxyCommand nc %h %p\n");
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    if (c.owner != kSelf) {
      ASSERT_EQ(::chown(file.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    }
    const std::string refusal = "bad owner or permissions on " + file.string() + ": " + c.why;

    auto read = read_ssh_config_file(file);
    // Included where no block applies: OpenSSH still opens it, and so still refuses it.
    const std::string top = "Host other\n  Include " + test::openssh_word(file.string()) + "\n";
    auto resolved = resolve_ssh_host(top, tmp.path(), "web");
    auto names = list_concrete_host_names(top, tmp.path());
    if (c.why.empty()) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(**read, "Host web\n  ProxyCommand nc %h %p\n");
      EXPECT_TRUE(resolved);
      EXPECT_TRUE(names);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().code, ErrorCode::Io);
      EXPECT_EQ(read.error().message, refusal);
      EXPECT_THAT(read.error().hint.value_or(""), HasSubstr("ProxyCommand"));
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error(), read.error());
      ASSERT_FALSE(names);
      EXPECT_EQ(names.error(), read.error());
    }

    if (!c.openssh_too) continue;
    auto config = tmp.write("config", top);
    auto ssh = test::run_process({"ssh", "-G", "-F", config.string(), "web"});
    if (c.why.empty()) {
      EXPECT_EQ(ssh.exit_code, 0) << ssh.err;
    } else {
      EXPECT_NE(ssh.exit_code, 0);
      EXPECT_THAT(ssh.err, HasSubstr("Bad owner or permissions on " + file.string()));
    }
  }
}

TEST(SshConfigFile, WhatIsNoRegularFileIsNamedNeverWaitedFor) {
  TempDir tmp;
  const auto pipe = tmp / "pipe.conf";
  ASSERT_TRUE(test::make_fifo(pipe));
  const auto folder = tmp / "folder.conf";
  std::filesystem::create_directory(folder);
  struct Case {
    std::filesystem::path path;
    std::string message;  // empty: no error
  };
  const Case cases[] = {
      {pipe, "OpenSSH config " + pipe.string() + " is a named pipe, not a regular file"},
      {folder, "OpenSSH config " + folder.string() + " is a folder, not a regular file"},
      {"/dev/null", ""},
      {tmp / "missing.conf", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto read = read_ssh_config_file(c.path, ErrorCode::NotFound);
    if (c.message.empty()) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(read->value_or(""), "");
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, ErrorCode::Io);
    EXPECT_EQ(read.error().message, c.message);
    EXPECT_TRUE(read.error().hint);
  }
  // Included, a pipe is refused; a folder and a missing file hold no settings, as for OpenSSH.
  auto piped = resolve_ssh_host("Include pipe.conf\n", tmp.path(), "web");
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().message, "OpenSSH config " + pipe.string() + " is a named pipe, not a regular file");
  auto quiet = resolve_ssh_host("Include folder.conf missing.conf\nPort 2\n", tmp.path(), "web");
  ASSERT_TRUE(quiet) << quiet.error().message;
  EXPECT_EQ(quiet->first("port"), "2");
}

}  // namespace
}  // namespace pelk
