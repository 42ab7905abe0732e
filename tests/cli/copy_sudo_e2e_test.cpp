// `pelk cp --sudo` end to end as a login that is not root: the real binary, its daemon and a real
// sshd (on this machine, so a remote path is a path here too), with the non-root test account
// that may run anything through sudo. Root only, skipped otherwise.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/mode_change_table.h"
#include "cli/remote_pelk.h"
#include "support/small_disk.h"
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

// A change of bits alone at the source is carried through sudo as rsync -a carries it: root reads
// the source's own bits, and installs them on files left alone and on folders that stood there.
TEST_F(CopySudoEndToEnd, AChangeOfBitsAloneIsCarriedAsRsyncCarriesIt) {
  if (!has_rsync()) GTEST_SKIP() << "needs rsync";
  struct Case {
    const char* name;
    bool sudo_source;
    bool sudo_dest;
  };
  const Case cases[] = {{"up to a folder only root may write", false, true},
                        {"down from a folder only root may read", true, false},
                        {"within the host, both through sudo", true, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string row = fmt::format("modes{}", n++);
    const fs::path src = (c.sudo_source ? root_only_.path() : local_.path()) / row / "src";
    const fs::path to = (c.sudo_dest ? root_only_.path() : local_.path()) / row / "dst";
    const std::string from = (c.sudo_source ? "box:" : "") + src.string() + "/.";
    const std::string dest = (c.sudo_dest ? "box:" : "") + to.string();
    mode_change::expect_like_rsync(src, to, local_.path() / row / "rsync", false,
                                   [&] { return p_->run({"--json", "cp", "--sudo", from, dest}); });
  }
}

// What a download through sudo brings of files only root may read, and what any download into a
// folder that stands keeps of a tree when one file fails: every other file, each folder's bits and
// time as the source has them, and an error that names the file without suggesting a flag the copy
// already had. A fresh tree that fails the same way leaves nothing.
TEST_F(CopySudoEndToEnd, RootOnlyFilesArriveWithTheirBitsAndAFailedFileKeepsTheFoldersBitsAndTimes) {
  // Reachable by the login user, unlike root_only_: without --sudo they read what they may.
  TempDir open_src{"pelk-cp-sudo-open"};
  ASSERT_EQ(::chmod(open_src.path().c_str(), 0755), 0);
  SmallDisk small_disk(1u << 20);
  struct Entry {
    std::string rel;
    mode_t mode;
    bool dir = false;
    std::size_t size = 0;  // bytes of a file; its name when 0
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;  // below the tree, which is 2775
    bool sudo;
    bool open_source;        // in open_src instead of root_only_
    bool to_small_disk;      // a destination with no room for a large file
    std::string failing;     // the file the copy cannot bring ("" when it brings everything)
    const char* hint_wanted;  // a text the hint holds, or nullptr
  };
  // Enough files for the tree to travel as one archive instead of file by file.
  std::vector<Entry> many = {{"secret", 0000}, {"write-only", 0200}, {"shared", 02775, true}, {"shared/hidden", 0000}};
  for (int i = 0; i < 140; ++i) many.push_back({fmt::format("shared/plain{}", i), 0644});
  const Case cases[] = {
      {"a tree of many files, some root-only, through sudo", many, true, false, false, "", nullptr},
      {"a file of mode 0000 through sudo", {{"secret", 0000}, {"plain", 0644}}, true, false, false, "", nullptr},
      {"a file of mode 0200 through sudo", {{"write-only", 0200}, {"plain", 0644}}, true, false, false, "", nullptr},
      {"a setuid file through sudo", {{"suid", 04755}}, true, false, false, "", nullptr},
      {"a folder of mode 2775 through sudo",
       {{"shared", 02775, true}, {"shared/f", 0640}, {"shared/hidden", 0000}, {"shut", 0300, true}, {"shut/f", 0644}},
       true, false, false, "", nullptr},
      {"a root file the login user cannot read, without sudo",
       {{"shared", 02775, true}, {"shared/plain", 0644}, {"secret", 0000}}, false, true, false, "secret",
       "retry with --sudo"},
      // Alone in its tree: a file written beside it could meet the full disk too.
      {"a file the destination has no room for, through sudo",
       {{"shared", 02775, true}, {"shared/deeper", 02750, true}, {"big", 0400, false, 2u << 20}}, true, false, true,
       "big", nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.to_small_disk && !small_disk.mounted()) {
      fmt::print(stderr, "row skipped: a small tmpfs cannot be mounted here\n");
      continue;
    }
    const fs::path tree = (c.open_source ? open_src.path() : root_only_.path()) / fmt::format("tree{}", n);
    const fs::path to = (c.to_small_disk ? small_disk.path() : local_.path()) / fmt::format("tree{}", n);
    ++n;
    fs::create_directories(tree);
    for (const auto& e : c.entries) {
      if (e.dir) {
        fs::create_directories(tree / e.rel);
      } else {
        write_file(tree / e.rel, e.size ? std::string(e.size, 'x') : e.rel, 0644);
      }
    }
    // Bits and times last, deepest first: a folder's time changes while entries are made in it.
    std::vector<std::pair<fs::path, mode_t>> all = {{tree, 02775}};
    for (const auto& e : c.entries) all.emplace_back(tree / e.rel, e.mode);
    long stamp = 1500000000;
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      const timespec times[2] = {{stamp, 0}, {stamp, 0}};
      stamp += 1000;
      ASSERT_EQ(::utimensat(AT_FDCWD, it->first.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << it->first;
      ASSERT_EQ(::chmod(it->first.c_str(), it->second), 0) << it->first;
    }

    std::vector<std::string> args = {"--json", "cp"};
    if (c.sudo) args.push_back("--sudo");
    if (!c.failing.empty()) {
      // A fresh tree is whole or nothing, whichever way it goes.
      std::vector<std::string> fresh = args;
      fresh.insert(fresh.end(), {"box:" + tree.string(), to.string() + "-fresh"});
      auto r = p_->run(fresh);
      EXPECT_NE(r.exit_code, 0) << r.out << r.err;
      EXPECT_FALSE(fs::exists(fs::symlink_status(to.string() + "-fresh"))) << r.out;
      for (const auto& entry : fs::directory_iterator(to.parent_path())) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".pelk-part")) << entry.path();
      }
      // Into a folder that stands, what arrived stays.
      fs::create_directories(to);
    }
    args.push_back("box:" + tree.string() + (c.failing.empty() ? "" : "/."));
    args.push_back(to.string());
    auto r = p_->run(args);
    if (c.failing.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    } else {
      EXPECT_NE(r.exit_code, 0) << r.out << r.err;
      const Json error = Json::parse(r.out, nullptr, false)["error"];
      if (error.is_object()) {
        const std::string message = error["message"].get<std::string>();
        EXPECT_NE(message.find(c.failing), std::string::npos) << message;
        // The source or the destination by its own name, never the staged copy's.
        EXPECT_EQ(message.find("/.pelk/tmp/"), std::string::npos) << message;
        const std::string hint =
            error.contains("hint") && error["hint"].is_string() ? error["hint"].get<std::string>() : "";
        if (c.sudo) {
          EXPECT_EQ(hint.find("--sudo"), std::string::npos) << hint;
        }
        if (c.hint_wanted) {
          EXPECT_NE(hint.find(c.hint_wanted), std::string::npos) << hint;
        }
      } else {
        ADD_FAILURE() << "no error: " << r.out;
      }
    }
    // Every entry checked, the differences listed together.
    std::vector<std::string> wrong;
    for (const auto& [source, mode] : all) {
      const fs::path rel = fs::relative(source, tree);
      const fs::path copy = to / rel;
      struct stat was {}, now {};
      ASSERT_EQ(::lstat(source.c_str(), &was), 0) << source;
      if (rel == fs::path(c.failing)) {
        if (::lstat(copy.c_str(), &now) == 0) wrong.push_back(rel.string() + ": copied");
        continue;
      }
      if (::lstat(copy.c_str(), &now) != 0) {
        wrong.push_back(rel.string() + ": missing");
        continue;
      }
      if ((now.st_mode & 07777) != mode) {
        wrong.push_back(fmt::format("{}: mode {:o}, not {:o}", rel.string(), now.st_mode & 07777, mode));
      }
      if (now.st_mtim.tv_sec != was.st_mtim.tv_sec) {
        wrong.push_back(fmt::format("{}: time {}, not {}", rel.string(), now.st_mtim.tv_sec, was.st_mtim.tv_sec));
      }
      if (!S_ISDIR(was.st_mode) && read_file(copy) != read_file(source)) wrong.push_back(rel.string() + ": content");
    }
    std::string listed;
    for (std::size_t i = 0; i < wrong.size() && i < 12; ++i) listed += "\n  " + wrong[i];
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong:" << listed;
  }
}

}  // namespace
}  // namespace pelk::test
