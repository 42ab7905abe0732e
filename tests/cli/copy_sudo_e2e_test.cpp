// `pelk cp --sudo` end to end as a login that is not root: the real binary, its daemon and a real
// sshd (on this machine, so a remote path is a path here too), with the non-root test account
// that may run anything through sudo. Root only, skipped otherwise.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/remote_pelk.h"
#include "support/test_user.h"

namespace pelk::test {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& text, mode_t mode) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The server saved as "box" for the test account (key login, its sudo password stored) beside the
// fixture's root login "web". The server's own authorized_keys is root's alone: the account reads
// a copy open to it. Sources sit in a folder only root may enter.
class CopySudoEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = ensure_test_user();
    if (!user_) GTEST_SKIP() << "needs root to make the test account";
    if (!grant_test_user_sudo()) GTEST_SKIP() << "cannot give the test account sudo";
    const passwd* pw = ::getpwnam(user_->name.c_str());
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(::chown(remote_home_.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
    ::chmod(open_keys_.path().c_str(), 0755);
    p_ = std::make_unique<RemotePelk>(
        "", SshdOptions{.extra_config = {"AuthorizedKeysFile " + (open_keys_.path() / "authorized_keys").string(),
                                         "SetEnv SHLVL=1 HOME=" + remote_home_.path().string()}});
    fs::copy_file(p_->sshd().authorized_keys(), open_keys_.path() / "authorized_keys");
    ::chmod((open_keys_.path() / "authorized_keys").c_str(), 0644);
    auto added = p_->run({"host", "add", "box", "--host", p_->sshd().host(), "--port",
                          std::to_string(p_->sshd().port()), "--user", user_->name, "--key",
                          p_->sshd().user_key().string(), "--no-test"});
    ASSERT_EQ(added.exit_code, 0) << added.err;
    auto stored = p_->run({"host", "set-password", "box", "--sudo", "--stdin"}, user_->password + "\n");
    ASSERT_EQ(stored.exit_code, 0) << stored.err;
    ASSERT_EQ(mode_of(root_only_.path()) & 077, 0u);
  }

  std::optional<TestUser> user_;
  TempDir root_only_{"pelk-cp-sudo-src"};
  TempDir local_{"pelk-cp-sudo-here"};
  TempDir remote_home_{"pelk-cp-sudo-home"};
  TempDir open_keys_{"pelk-cp-sudo-keys"};
  std::unique_ptr<RemotePelk> p_;
};

// Root hands the staged copy to the login user before it travels, and a change of owner clears
// setuid and setgid: the copy must still arrive with the source's bits, as a root login's does.
TEST_F(CopySudoEndToEnd, SetuidAndSetgidBitsArriveAsTheSourceHasThem) {
  const fs::path tree = root_only_.path() / "tree";
  const std::pair<const char*, mode_t> entries[] = {
      {"suid", 04755}, {"sgid", 02750}, {"both", 06755}, {"shared/f", 0640}, {"shared/inner-suid", 04711}};
  // A fresh tree of many files travels as one archive instead of file by file.
  const fs::path many = root_only_.path() / "many";
  for (const fs::path& root : {tree, many}) {
    for (const auto& [name, mode] : entries) write_file(root / name, name, mode);
    ASSERT_EQ(::chmod((root / "shared").c_str(), 02775), 0);
    ASSERT_EQ(::chmod(root.c_str(), 0750), 0);
  }
  for (int i = 0; i < 150; ++i) write_file(many / "plain" / std::to_string(i), std::to_string(i), 0644);

  struct Case {
    const char* name;
    std::string from;      // HOST:PATH
    std::string to;        // here
    std::vector<std::string> flags;
    std::vector<std::string> compared;  // relative to the tree; "" for the named entry itself
  };
  const std::vector<std::string> whole = {"",     "suid",   "sgid", "both", "shared", "shared/f",
                                          "shared/inner-suid"};
  const Case cases[] = {
      {"a tree through sudo", "box:" + tree.string(), "sudo-tree", {"--sudo"}, whole},
      {"a tree as root", "web:" + tree.string(), "root-tree", {}, whole},
      {"a tree's contents through sudo", "box:" + tree.string() + "/.", "sudo-contents", {"--sudo"}, whole},
      {"a setuid and setgid file through sudo", "box:" + (tree / "both").string(), "sudo-both", {"--sudo"}, {""}},
      {"a setgid file through sudo", "box:" + (tree / "sgid").string(), "sudo-sgid", {"--sudo"}, {""}},
      {"a setgid folder through sudo", "box:" + (tree / "shared").string(), "sudo-shared", {"--sudo"},
       {"", "f", "inner-suid"}},
      {"a setgid folder as root", "web:" + (tree / "shared").string(), "root-shared", {}, {"", "f", "inner-suid"}},
      {"a tree of many files through sudo", "box:" + many.string(), "sudo-many", {"--sudo"}, whole},
      {"a tree of many files as root", "web:" + many.string(), "root-many", {}, whole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--json", "cp"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const fs::path to = local_.path() / c.to;
    args.push_back(c.from);
    args.push_back(to.string());
    auto r = p_->run(args);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::string from_path = c.from.substr(c.from.find(':') + 1);
    if (from_path.ends_with("/.")) from_path.resize(from_path.size() - 2);
    for (const auto& rel : c.compared) {
      SCOPED_TRACE(rel);
      const fs::path source = rel.empty() ? fs::path(from_path) : fs::path(from_path) / rel;
      const fs::path copy = rel.empty() ? to : to / rel;
      EXPECT_EQ(read_file(copy), fs::is_directory(source) ? "" : read_file(source));
      EXPECT_EQ(fmt::format("{:o}", mode_of(copy)), fmt::format("{:o}", mode_of(source)));
    }
  }
  // Nothing of the staging is left in the login user's home.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(remote_home_.path() / ".pelk" / "tmp", ec)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("cp-")) << entry.path();
  }
}

}  // namespace
}  // namespace pelk::test
