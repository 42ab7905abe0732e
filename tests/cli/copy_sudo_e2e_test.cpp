// `pelk cp --sudo` end to end as a login that is not root: the real binary, its daemon and a real
// sshd (on this machine, so a remote path is a path here too), with the non-root test account
// that may run anything through sudo. Root only, skipped otherwise.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/mode_change_table.h"
#include "cli/remote_pelk.h"
#include "engine/files/file_helpers.h"
#include "platform/machine_name.h"
#include "support/openssh_word.h"
#include "support/process.h"
#include "support/small_disk.h"
#include "support/test_user.h"
#include "support/tree_state.h"
#include "support/wait.h"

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

// The staging folders left in the login user's home (`home`).
std::vector<std::string> staging_left(const fs::path& home) {
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(home / ".pelk" / "tmp", ec)) {
    if (entry.path().filename().string().starts_with("cp-")) left.push_back(entry.path().string());
  }
  return left;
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
        "", SshdOptions{.extra_config = {"AuthorizedKeysFile " + openssh_word((open_keys_.path() / "authorized_keys").string()),
                                         "SetEnv SHLVL=1 " + openssh_word("HOME=" + remote_home_.path().string())}});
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
  // Nothing of the staging is left in the login user's home, once the host has removed what each
  // copy put aside.
  EXPECT_TRUE(wait_until([&] { return staging_left(remote_home_.path()).empty(); }))
      << staging_left(remote_home_.path()).front();
}

// What a copy made again through sudo does to the bits of what it finds, as without sudo: root
// keeps the bits of a file it replaces (and its owner) and of what it finds unchanged, a new file or
// folder takes the source's, and --mode sets every file's. Up on both of root's roads (the survey
// and one install, or one file at a time), down, and within the host.
TEST_F(CopySudoEndToEnd, ReplacedAndUnchangedEntriesKeepTheirBitsAndNewOnesTakeTheSources) {
  struct Case {
    const char* name;
    bool sudo_source;
    bool sudo_dest;
    bool one_by_one;  // PELK_SUDO_FILE_BY_FILE
    bool with_mode;   // the copy made again gives --mode 640
  };
  const Case cases[] = {{"up to a folder only root may write", false, true, false, false},
                        {"up, one file at a time", false, true, true, false},
                        {"up, again with --mode", false, true, false, true},
                        {"down from a folder only root may read", true, false, false, false},
                        {"within the host, both through sudo", true, true, false, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string row = fmt::format("modes{}", n++);
    const fs::path src = (c.sudo_source ? root_only_.path() : local_.path()) / row / "src";
    const fs::path to = (c.sudo_dest ? root_only_.path() : local_.path()) / row / "dst";
    const std::string from = (c.sudo_source ? "box:" : "") + src.string() + "/.";
    const std::string dest = (c.sudo_dest ? "box:" : "") + to.string();
    std::map<std::string, std::string> env;
    if (c.one_by_one) env["PELK_SUDO_FILE_BY_FILE"] = "1";
    const std::vector<std::string> again =
        c.with_mode ? std::vector<std::string>{"--mode", "640"} : std::vector<std::string>{};
    mode_change::expect_bits_kept(src, to, local_.path() / row / "rsync", false, again,
                                  c.with_mode ? std::optional<unsigned>(0640) : std::nullopt,
                                  [&](const std::vector<std::string>& options) {
                                    std::vector<std::string> args = {"--json", "cp", "--sudo"};
                                    args.insert(args.end(), options.begin(), options.end());
                                    args.insert(args.end(), {from, dest});
                                    return p_->run(args, {}, env);
                                  });
  }
}

// What a download through sudo brings of files only root may read, and what any download into a
// folder that stands keeps of a tree when one file fails: every other file, each folder's bits and
// time as the source has them (the folder that stood keeps its own bits), and an error that names
// the file without suggesting a flag the copy already had. A fresh tree that fails the same way
// leaves nothing.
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
    // The bits of the folder the tree goes into when it stood there, which it keeps.
    std::optional<mode_t> stood;
    if (!c.failing.empty()) stood = mode_of(to);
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
      const mode_t want = rel == "." && stood ? *stood : mode;
      if ((now.st_mode & 07777) != want) {
        wrong.push_back(fmt::format("{}: mode {:o}, not {:o}", rel.string(), now.st_mode & 07777, want));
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


// What stands in a copied tree, entry by entry below `root`: a file's content, bits and time, a
// folder's bits and time, a link's text.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(root);
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      out[rel.string()] = "link " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[rel.string()] = fmt::format("folder {:o} t={}", st.st_mode & 07777, st.st_mtime);
    } else {
      out[rel.string()] = fmt::format("file {:o} t={} {}", st.st_mode & 07777, st.st_mtime, read_file(it->path()));
    }
  }
  return out;
}

std::string listed(const std::map<std::string, std::string>& tree) {
  std::string text;
  for (const auto& [rel, what] : tree) text += "\n  " + rel + ": " + what;
  return text;
}

// The shapes of links a tree may hold, below `r`, whose folder `t` is the tree copied; `mode` is
// the files' bits and `folder_mode` the folders'. `secret`: a file of mode 0000 too, which only root
// reads. `plain`: so many plain files more that the tree travels in one stream.
void make_link_shapes(const fs::path& r, mode_t mode, mode_t folder_mode, bool secret, int plain = 0) {
  const fs::path t = r / "t";
  if (secret) write_file(t / "sub" / "secret", "root only\n", 0000);
  for (int i = 0; i < plain; ++i) write_file(t / "many" / std::to_string(i), std::to_string(i), mode);
  if (plain > 0) {
    ASSERT_EQ(::chmod((t / "many").c_str(), folder_mode), 0);
  }
  write_file(t / "a.txt", "x\n", mode);
  write_file(t / "sub" / "s.txt", "in sub\n", mode & 0707);
  write_file(r / "out" / "o.txt", "data\n", mode);
  write_file(r / "outdir" / "od.txt", "outside folder\n", mode & 0555);
  fs::create_symlink("../t/a.txt", r / "outdir" / "back");         // into the tree again
  fs::create_symlink("../../t/a.txt", r / "outdir" / "nowhere");  // leads nowhere
  fs::create_directories(t / "in");
  const std::pair<std::string, std::string> links[] = {
      {"rel_in", "../a.txt"},                   // relative, within the tree
      {"rel_out", "../../out/o.txt"},           // relative, out of the tree
      {"abs", (r / "out" / "o.txt").string()},  // absolute, out of the tree
      {"abs_in", (t / "a.txt").string()},       // absolute, into the tree
      {"chain", "rel_out"},                     // a link to a link
      {"dangling", "../nothing"},               // leads nowhere
      {"loop", ".."},                           // a folder above it
      {"dir_in", "../sub"},                     // a folder of the tree
      {"dir_out", "../../outdir"},              // a folder out of the tree, with links of its own
      {"up", "../.."},                          // a folder out of the tree that holds it
      {"self", "self"},                         // a link to itself
  };
  for (const auto& [name, target] : links) fs::create_symlink(target, t / "in" / name);
  fs::create_directory_symlink("t", r / "tlink");  // the tree named through a link
  ASSERT_EQ(::mkfifo((t / "in" / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::link((t / "a.txt").c_str(), (t / "sub" / "hard").c_str()), 0);
  for (const fs::path& folder : {r, t, t / "in", t / "sub", r / "out", r / "outdir"}) {
    ASSERT_EQ(::chmod(folder.c_str(), folder_mode), 0);
  }
  // Every entry a time of its own, folders last: a copy that takes a folder's time from anything
  // but the source shows.
  long stamp = 1500000000;
  std::vector<fs::path> entries;
  for (const auto& entry : fs::recursive_directory_iterator(r)) entries.push_back(entry.path());
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const timespec times[2] = {{stamp, 0}, {stamp, 0}};
    stamp += 1000;
    ASSERT_EQ(::utimensat(AT_FDCWD, it->c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << *it;
  }
}

// A copy that follows links (the default) takes each one where it leads in the source, with
// --sudo as without: root reads the tree through a staged copy of its own, and a link there must
// still lead where it leads from its place in the source, not from the staged copy's. A tree the
// login user may read is copied by them without --sudo; one only root may read, by a root login.
TEST_F(CopySudoEndToEnd, LinksLeadWhereTheyStandInTheSourceWithAndWithoutSudo) {
  TempDir open{"pelk-cp-sudo-links"};
  ASSERT_EQ(::chmod(open.path().c_str(), 0755), 0);
  const passwd* pw = ::getpwnam(user_->name.c_str());
  ASSERT_NE(pw, nullptr);
  make_link_shapes(open.path() / "R", 0644, 0755, false);
  make_link_shapes(root_only_.path() / "R", 0600, 0700, true);
  make_link_shapes(open.path() / "M", 0644, 0755, false, 140);
  // The same shapes here, going up into folders with links of their own where the tree goes.
  make_link_shapes(local_.path() / "R", 0644, 0755, false);
  // Where the copies within the host go: the login user's to write, or root's alone.
  const fs::path open_to = open.path() / "to";
  fs::create_directories(open_to);
  ASSERT_EQ(::chown(open_to.c_str(), pw->pw_uid, pw->pw_gid), 0);
  const fs::path root_to = root_only_.path() / "to";
  fs::create_directories(root_to);

  struct Case {
    const char* name;
    std::string source;  // below R (or M)
    bool remote_dest;    // within the host, else here
    bool root_only;      // the tree only root may read
    bool many = false;   // the tree of many files
    bool up = false;     // from here to the host, into a folder whose links the copy replaces
  };
  const Case cases[] = {
      {"a download", "t", false, false},
      {"a download of a folder's contents", "t/.", false, false},
      {"a download of a folder named through a link", "tlink", false, false},
      {"a download of a link to a file out of the tree", "t/in/rel_out", false, false},
      {"a copy within one host", "t", true, false},
      {"a copy within one host of a folder named through a link", "tlink", true, false},
      {"a download of a tree only root may read", "t", false, true},
      {"a copy within one host of a tree only root may read", "t", true, true},
      {"a download of many files", "t", false, false, true},
      {"a copy within one host of many files", "t", true, false, true},
      {"an upload into links where the tree goes", "t", true, false, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path r = (c.up ? local_.path() : c.root_only ? root_only_.path() : open.path()) / (c.many ? "M" : "R");
    const fs::path to = c.root_only ? root_to : open_to;
    // Without --sudo, with it, and with it one file at a time (a host without perl: root's full
    // copy in staging).
    std::map<std::string, std::string> trees[3];
    Json results[3];
    for (int way = 0; way < 3; ++way) {
      const bool sudo = way > 0;
      const std::string host = sudo || !c.root_only ? "box" : "web";
      const fs::path dest = (c.remote_dest ? to : local_.path()) / fmt::format("copy{}-{}", n, way);
      const fs::path victim = to / fmt::format("victim{}-{}", n, way);
      // The folder the tree goes to stands already (an empty one), as when a copy is made again:
      // root then stages the source as a shadow and fills in only what the copy reads.
      const std::string name = fs::path(c.source).filename().string();
      if (c.source != "t/in/rel_out") {
        const fs::path target = name == "." ? dest : dest / name;
        fs::create_directories(target);
        for (const fs::path& made : {dest, target}) ASSERT_EQ(::chown(made.c_str(), pw->pw_uid, pw->pw_gid), 0);
      }
      if (c.up) {
        // Where the tree goes stand links to a folder and a file beside it, which must stay as
        // they are: the copy replaces each link by what the source has there.
        fs::create_directories(dest / "t");
        write_file(victim / "kept", "kept\n", 0644);
        fs::create_directory_symlink(victim, dest / "t" / "in");
        fs::create_symlink(victim / "kept", dest / "t" / "a.txt");
        for (const fs::path& made : {dest, dest / "t"}) ASSERT_EQ(::chown(made.c_str(), pw->pw_uid, pw->pw_gid), 0);
      }
      std::vector<std::string> args = {"--json", "cp"};
      std::map<std::string, std::string> env;
      if (way == 2) {
        args.insert(args.begin(), "--no-daemon");
        env["PELK_SUDO_FILE_BY_FILE"] = "1";
      }
      if (sudo) args.push_back("--sudo");
      args.push_back(c.up ? (r / c.source).string() : host + ":" + (r / c.source).string());
      args.push_back(c.remote_dest ? host + ":" + dest.string() : dest.string());
      auto run = p_->run(args, {}, env);
      ASSERT_EQ(run.exit_code, 0) << "way " << way << ": " << run.out << run.err;
      results[way] = Json::parse(run.out);
      trees[way] = tree_of(dest);
      if (c.up) {
        EXPECT_EQ(read_file(victim / "kept"), "kept\n");
        EXPECT_EQ(tree_of(victim).size(), 1u);
      }
    }
    ++n;
    // The skipped entries by their paths in the source, whichever host name the copy used.
    const auto skipped = [](const Json& result) {
      std::vector<std::string> paths;
      for (const auto& entry : result.value("skipped_paths", Json::array())) {
        const std::string text = entry.get<std::string>();
        paths.push_back(text.substr(text.find(':') + 1));
      }
      return paths;
    };
    for (int way = 1; way < 3; ++way) {
      SCOPED_TRACE(way == 1 ? "with --sudo" : "with --sudo, one file at a time");
      EXPECT_EQ(trees[way], trees[0]) << "with --sudo:" << listed(trees[way]) << "\nwithout:" << listed(trees[0]);
      for (const char* field : {"files", "dirs", "skipped", "tree_sha256", "sha256"}) {
        EXPECT_EQ(results[way].value(field, Json()), results[0].value(field, Json())) << field;
      }
      EXPECT_EQ(skipped(results[way]), skipped(results[0]));
    }
  }
}

void set_time(const fs::path& p, long t) {
  const timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A copy into a folder that stands goes the bulk road: root surveys what stands there, only what
// differs is sent, and one perl process installs it. Whatever stands there, it leaves the tree, the
// owners, bits and times and the answer the file-by-file road leaves (every file through staging,
// compared and moved by the shell's install), and fails where that fails, the same way.
TEST_F(CopySudoEndToEnd, TheBulkRoadLeavesWhatTheFileByFileRoadLeaves) {
  SmallDisk small_disk(1u << 20);
  auto bad = p_->run({"host", "add", "boxbad", "--host", p_->sshd().host(), "--port", std::to_string(p_->sshd().port()),
                      "--user", user_->name, "--key", p_->sshd().user_key().string(), "--no-test"});
  ASSERT_EQ(bad.exit_code, 0) << bad.err;
  auto refused = p_->run({"host", "set-password", "boxbad", "--sudo", "--stdin"}, "not-the-password\n");
  ASSERT_EQ(refused.exit_code, 0) << refused.err;

  // The tree here, and a copy of it on the host that only root may read.
  const fs::path src = local_.path() / "src";
  write_file(src / "a.txt", "same content\n", 0644);
  write_file(src / "same-size", "abcd\n", 0644);
  write_file(src / "changed", "new content\n", 0640);
  write_file(src / "setuid", "#!/bin/sh\n", 04755);
  write_file(src / "sub" / "deep" / "d.txt", "deep\n", 0600);
  write_file(src / " odd 'name' \\b", "odd\n", 0644);
  write_file(src / "-dash", "dash\n", 0644);
  ASSERT_EQ(::link((src / "a.txt").c_str(), (src / "hard").c_str()), 0);
  fs::create_symlink("a.txt", src / "link");  // followed: a file
  fs::create_directories(src / "empty");
  ASSERT_EQ(::chmod((src / "sub").c_str(), 02750), 0);
  long stamp = 1500000000;
  for (const fs::path& p : {src / "a.txt", src / "same-size", src / "changed", src / "setuid", src / "sub" / "deep" / "d.txt",
                            src / " odd 'name' \\b", src / "-dash", src / "empty", src / "sub" / "deep", src / "sub", src}) {
    set_time(p, stamp += 1000);
  }
  const fs::path host_src = root_only_.path() / "src";
  ASSERT_EQ(test::run_process({"cp", "-a", src.string(), host_src.string()}).exit_code, 0);
  // The same tree without its link, with files only root reads, a folder root alone lists and a
  // name that is not UTF-8: root lists a tree of folders and files alone instead of staging it, and
  // stages only the files the copy reads.
  const fs::path listed_src = root_only_.path() / "listed" / "src";
  fs::create_directories(listed_src.parent_path());
  ASSERT_EQ(test::run_process({"cp", "-a", src.string(), listed_src.string()}).exit_code, 0);
  fs::remove(listed_src / "link");
  write_file(listed_src / "secret", "root only\n", 0000);
  write_file(listed_src / "write-only", "written, never read\n", 0200);
  write_file(listed_src / "locked" / "in", "in a folder of 0300\n", 0644);
  write_file(listed_src / "sub" / "\xff not utf-8", "bytes\n", 0644);
  ASSERT_EQ(::chmod((listed_src / "locked").c_str(), 0300), 0);
  for (const fs::path& p : {listed_src / "secret", listed_src / "write-only", listed_src / "locked" / "in",
                            listed_src / "sub" / "\xff not utf-8", listed_src / "locked", listed_src / "sub", listed_src}) {
    set_time(p, stamp += 1000);
  }
  const auto folder_there = [](const fs::path& root) {
    fs::create_directories(root / "src");
    set_time(root / "src", 1400000000);
  };
  const auto file_there = [](const fs::path& root) {
    write_file(root / "src", "a file where the tree goes\n", 0644);
    set_time(root / "src", 1400000000);
  };
  const fs::path big = local_.path() / "big";
  write_file(big / "large", std::string(2u << 20, 'x'), 0644);
  write_file(big / "small", "small\n", 0644);
  const fs::path host_big = root_only_.path() / "big";
  ASSERT_EQ(test::run_process({"cp", "-a", big.string(), host_big.string()}).exit_code, 0);
  // Both trees again on the host with a folder no one may write, holding a file.
  const auto with_read_only_folder = [&](const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    ASSERT_EQ(test::run_process({"cp", "-a", from.string(), to.string()}).exit_code, 0);
    write_file(to / "ro" / "x", "in a folder of 0555\n", 0644);
    set_time(to / "ro" / "x", stamp += 1000);
    ASSERT_EQ(::chmod((to / "ro").c_str(), 0555), 0);
    set_time(to / "ro", stamp += 1000);
    set_time(to, stamp += 1000);
  };
  const fs::path ro_src = root_only_.path() / "ro" / "src";
  const fs::path ro_listed_src = root_only_.path() / "ro-listed" / "src";
  with_read_only_folder(host_src, ro_src);
  with_read_only_folder(listed_src, ro_listed_src);
  const auto folder_where_a_file_goes = [](const fs::path& root) {
    write_file(root / "src" / "changed" / "inside", "kept\n", 0644);
    for (const fs::path& made : {root / "src" / "changed" / "inside", root / "src" / "changed", root / "src"}) {
      set_time(made, 1400000000);
    }
  };
  const auto nothing_there = [](const fs::path&) {};

  // What stands at the destination before a copy over it, below `root` (the copy's own `src`).
  const std::string over_run = sha256_hex(local_machine_name()).substr(0, 8) + "-999999999-0-gone";
  const auto changed_in_every_way = [&](const fs::path& root) {
    const fs::path d = root / "src";
    write_file(d / "a.txt", "same content\n", 0600);        // the same bytes, another time and mode
    set_time(d / "a.txt", 1400000000);
    write_file(d / "same-size", "wxyz\n", 0644);            // the same size and time, other bytes
    set_time(d / "same-size", 1500002000);
    write_file(d / "changed", "old\n", 0600);               // another account's, replaced
    ASSERT_EQ(::chown((d / "changed").c_str(), 4321, 4321), 0);
    fs::create_directories(root / "victim");
    write_file(root / "victim" / "v", "victim\n", 0644);
    fs::create_symlink("../victim/v", d / "setuid");  // a link where a file goes
    fs::create_directory_symlink("../victim", d / "sub");  // a link where a folder goes
    write_file(d / " odd 'name' \\b", "odd\n", 0644);         // the same, with an odd name
    set_time(d / " odd 'name' \\b", 1500006000);
    write_file(d / fmt::format(".a.txt~{}.pelk-part", over_run), "partial", 0600);
    write_file(d / fmt::format(".~{}.pelk-part", over_run), "partial", 0600);
    for (const fs::path& made : {d / "changed", d / "setuid", d / "sub", root / "victim" / "v", root / "victim", d}) {
      set_time(made, 1400000000);
    }
  };
  struct Case {
    const char* name;
    fs::path source;   // here, or on the host with `from_host`
    std::function<void(const fs::path&)> prepare;
    std::vector<std::string> flags;
    std::string host = "box";
    bool again = false;       // the same copy a second time, compared
    bool on_small_disk = false;
    bool from_host = false;
    bool fails = false;
    bool to_here = false;     // a download (the file-by-file road reads a full copy root made)
    std::string onto;         // the name below the root the copy is made to ("" for into the root)
    bool made_way = false;    // the file where the tree goes is replaced by it, as without sudo
  };
  const Case cases[] = {
      {"a fresh tree into a folder that stands", src, [](const fs::path&) {}, {}},
      {"a tree over what stands, changed in every way", src, changed_in_every_way, {}},
      {"the same tree again", src, changed_in_every_way, {}, "box", true},
      {"with --mode", src, changed_in_every_way, {"--mode", "640"}},
      {"with --checksum", src, changed_in_every_way, {"-c"}},
      {"a folder where a file goes", src, folder_where_a_file_goes, {}, "box", false, false, false, true},
      {"a full disk", big, [](const fs::path&) {}, {}, "box", false, true, false, true},
      {"a refusing sudo", src, changed_in_every_way, {}, "boxbad", false, false, false, true},
      {"within one host, over what stands", host_src, changed_in_every_way, {}, "box", false, false, true},
      {"within one host, again", host_src, changed_in_every_way, {}, "box", true, false, true},
      {"a download", host_src, [](const fs::path&) {}, {}, "box", false, false, true, false, true},
      {"a download over what stands here", host_src, changed_in_every_way, {}, "box", false, false, true, false, true},
      {"a download again", host_src, changed_in_every_way, {}, "box", true, false, true, false, true},
      {"a download with --checksum", host_src, changed_in_every_way, {"-c"}, "box", true, false, true, false, true},
      {"within one host, over what stands, a tree root lists", listed_src, changed_in_every_way, {}, "box", false,
       false, true},
      {"within one host, again, a tree root lists", listed_src, changed_in_every_way, {}, "box", true, false, true},
      {"within one host, into a folder that stands, a tree root lists", listed_src, folder_there, {}, "box", false,
       false, true},
      // A fresh tree into a folder that stands: root's install reads each file where its source is
      // staged.
      {"within one host, a fresh tree into a folder that stands", ro_src, nothing_there, {}, "box", false, false, true},
      {"within one host, a fresh tree into a folder that stands, a tree root lists", ro_listed_src, nothing_there, {},
       "box", false, false, true},
      {"within one host, a fresh tree with --mode, a tree root lists", ro_listed_src, nothing_there, {"--mode", "640"},
       "box", false, false, true},
      {"within one host, a fresh tree again, a tree root lists", ro_listed_src, nothing_there, {}, "box", true, false,
       true},
      {"within one host, a tree over what stands with a read-only folder", ro_src, changed_in_every_way, {}, "box",
       false, false, true},
      {"within one host, a folder where a file goes", host_src, folder_where_a_file_goes, {}, "box", false, false, true,
       true},
      {"within one host, a full disk", host_big, nothing_there, {}, "box", false, true, true, true},
      {"a download over what stands here, a tree root lists", listed_src, changed_in_every_way, {}, "box", false,
       false, true, false, true},
      {"a download again, a tree root lists", listed_src, changed_in_every_way, {}, "box", true, false, true, false,
       true},
      {"a download with --checksum, a tree root lists", listed_src, changed_in_every_way, {"-c"}, "box", true, false,
       true, false, true},
      {"a download into a folder that stands, a tree root lists", listed_src, folder_there, {}, "box", false, false,
       true, false, true},
      {"a download over a file, a tree root lists", listed_src, file_there, {}, "box", false, false, true, false, true},
      // A file where the tree goes makes way for it, as a copy without sudo makes way; a tree
      // named onto a file is refused, the file kept, as without sudo.
      {"within one host, over a file", host_src, file_there, {}, "box", false, false, true, false, false, "", true},
      {"within one host, over a file, a tree root lists", listed_src, file_there, {}, "box", false, false, true, false,
       false, "", true},
      {"an upload over a file", src, file_there, {}, "box", false, false, false, false, false, "", true},
      {"within one host, onto a file", host_src, file_there, {}, "box", false, false, true, true, false, "src"},
      {"within one host, onto a file, a tree root lists", listed_src, file_there, {}, "box", false, false, true, true,
       false, "src"},
      {"an upload onto a file", src, file_there, {}, "box", false, false, false, true, false, "src"},
      {"a download onto a file, a tree root lists", listed_src, file_there, {}, "box", false, false, true, true, true,
       "src"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.on_small_disk && !small_disk.mounted()) {
      fmt::print(stderr, "row skipped: a small tmpfs cannot be mounted here\n");
      continue;
    }
    std::map<std::string, std::string> trees[2];
    Json answers[2];
    int exits[2] = {0, 0};
    for (int one_by_one = 0; one_by_one < 2; ++one_by_one) {
      const fs::path root = (c.on_small_disk ? small_disk.path() : c.to_here ? local_.path() : root_only_.path()) /
                            fmt::format("to{}-{}", n, one_by_one);
      fs::create_directories(root);
      ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
      c.prepare(root);
      std::vector<std::string> args = {"--no-daemon", "--json", "cp", "--sudo"};
      args.insert(args.end(), c.flags.begin(), c.flags.end());
      args.push_back(c.from_host ? "box:" + c.source.string() : c.source.string());
      const std::string to = c.onto.empty() ? root.string() + "/" : (root / c.onto).string();
      args.push_back(c.to_here ? to : c.host + ":" + to);
      std::map<std::string, std::string> env;
      if (one_by_one) env["PELK_SUDO_FILE_BY_FILE"] = "1";
      if (c.again) {
        auto first = p_->run(args, {}, env);
        ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
      }
      if (c.on_small_disk) small_disk.fill();
      auto r = p_->run(args, {}, env);
      exits[one_by_one] = r.exit_code;
      std::string out = r.out;
      for (std::size_t at = out.find(root.string()); at != std::string::npos; at = out.find(root.string(), at)) {
        out.replace(at, root.string().size(), "DEST");
      }
      answers[one_by_one] = Json::parse(out, nullptr, false);
      if (c.made_way) {
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "src"))) << r.out << r.err;
        EXPECT_EQ(read_file(root / "src" / "a.txt"), "same content\n");
      }
      if (!c.onto.empty()) {
        // Refused by name, as a copy without sudo refuses it, and nothing lost.
        const Json error = answers[one_by_one].value("error", Json());
        const std::string message = error.is_object() ? error.value("message", std::string()) : std::string();
        EXPECT_NE(message.find("cannot copy a directory onto file"), std::string::npos) << r.out << r.err;
        EXPECT_NE(message.find("DEST/src"), std::string::npos) << message;
        EXPECT_EQ(read_file(root / "src"), "a file where the tree goes\n");
      }
      // Partial names are left out: the bulk road removes those of runs that are over, the
      // file-by-file road never looks for them.
      trees[one_by_one] = tree_state(root, true);
      // (Only a copy that surveys what stands there looks for them: not one with --mode.)
      if (!one_by_one && !c.fails && c.flags != std::vector<std::string>{"--mode", "640"}) {
        // The leftovers of a run that is over are gone from where the copy wrote.
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
          EXPECT_FALSE(it->path().filename().string().find(over_run) != std::string::npos) << it->path();
        }
      }
      if (c.on_small_disk) fs::remove_all(root);
    }
    ++n;
    EXPECT_EQ(exits[0], exits[1]);
    EXPECT_EQ(exits[0] != 0, c.fails) << answers[0].dump();
    for (const char* field : {"files", "dirs", "bytes", "unchanged", "skipped", "skipped_paths", "tree_sha256", "error"}) {
      EXPECT_EQ(answers[0].value(field, Json()), answers[1].value(field, Json())) << field;
    }
    EXPECT_EQ(trees[0], trees[1]) << "the bulk road:" << tree_state_lines(trees[0])
                                 << "\nthe file-by-file road:" << tree_state_lines(trees[1]);
  }
  // Neither road leaves staging behind, whatever bits its folders took.
  EXPECT_TRUE(wait_until([&] { return staging_left(remote_home_.path()).empty(); }))
      << staging_left(remote_home_.path()).front();
}

// A copy of a tree that holds a folder no one may write leaves no staging behind, up, down or within
// the host, on either road: its staged folders are made writable before they are removed. What
// runs cut off left there goes with the next copy once a day old, also what root made and the
// login user cannot remove; a younger one stays, its run may still be going.
TEST_F(CopySudoEndToEnd, StagingGoesWhateverBitsItsFoldersTook) {
  const passwd* pw = ::getpwnam(user_->name.c_str());
  ASSERT_NE(pw, nullptr);
  const auto read_only_tree = [](const fs::path& root) {
    write_file(root / "a.txt", "a\n", 0644);
    write_file(root / "ro" / "x", "in a folder of 0555\n", 0644);
    write_file(root / "ro" / "deeper" / "y", "deeper\n", 0600);
    for (const fs::path& folder : {root / "ro" / "deeper", root / "ro"}) ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  };
  read_only_tree(local_.path() / "src");
  read_only_tree(root_only_.path() / "src");
  // Where the staging lives, with what earlier runs left: a day old and more, or younger.
  const fs::path tmp = remote_home_.path() / ".pelk" / "tmp";
  const auto left_by_a_run = [&](const std::string& name, bool roots, long age) {
    const fs::path top = tmp / name;
    write_file(top / "d" / "t" / "ro" / "x", "x\n", 0644);
    if (roots) write_file(top / "s0" / "t" / "y", "made by root\n", 0600);
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
      if (roots && it->path().string().starts_with((top / "s0").string())) continue;
      ASSERT_EQ(::lchown(it->path().c_str(), pw->pw_uid, pw->pw_gid), 0);
    }
    ASSERT_EQ(::chmod((top / "d" / "t" / "ro").c_str(), 0555), 0);
    for (const fs::path& made : {tmp.parent_path(), tmp, top}) {
      ASSERT_EQ(::chown(made.c_str(), pw->pw_uid, pw->pw_gid), 0);
    }
    set_time(top, ::time(nullptr) - age);
  };
  constexpr long kHour = 3600;
  left_by_a_run("cp-abcdefgh.gone", false, 50 * kHour);
  left_by_a_run("cp-rootmade", true, 25 * kHour);
  left_by_a_run("cp-younger", false, 23 * kHour);

  const fs::path root_to = root_only_.path() / "to";
  fs::create_directories(root_to);
  struct Case {
    const char* name;
    std::string from;
    std::string to;
  };
  const Case cases[] = {
      {"up", (local_.path() / "src").string(), "box:" + root_to.string() + "/up/"},
      {"down", "box:" + (root_only_.path() / "src").string(), (local_.path() / "down").string() + "/"},
      {"within the host", "box:" + (root_only_.path() / "src").string(), "box:" + root_to.string() + "/within/"},
  };
  for (const auto& c : cases) {
    for (int one_by_one = 0; one_by_one < 2; ++one_by_one) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, one_by_one ? ", one file at a time" : ""));
      // Into a folder that stands, and into a name not there yet.
      for (const std::string& to : {c.to + std::to_string(one_by_one) + "/", c.to + std::to_string(one_by_one) + "-new"}) {
        if (to.ends_with("/")) fs::create_directories(to.substr(to.find(':') + 1));
        std::map<std::string, std::string> env;
        if (one_by_one) env["PELK_SUDO_FILE_BY_FILE"] = "1";
        auto r = p_->run({"--no-daemon", "--json", "cp", "--sudo", c.from, to}, {}, env);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
      }
    }
  }
  const auto left = [&] {
    std::string names;
    for (const auto& path : staging_left(remote_home_.path())) names += " " + fs::path(path).filename().string();
    return names;
  };
  EXPECT_TRUE(wait_until([&] { return left() == " cp-younger"; })) << left();
}


// A copy without --sudo by a login that is not root, here and on the host, of a fresh tree holding a
// folder of 0555 that fails partway (a file its owner may not read): a copied folder of 0555 keeps
// its entries even from its owner, yet no staging folder stays behind, down, up or within the host,
// on the file-by-file road and the stream's; and what a run cut off left for the name goes with
// the copy, whatever bits its folders took.
TEST_F(CopySudoEndToEnd, WithoutSudoAFailedFreshTreeLeavesNoStagingWhateverBitsItsFoldersTook) {
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv to run pelk as the test account";
  const passwd* pw = ::getpwnam(user_->name.c_str());
  ASSERT_NE(pw, nullptr);
  // The account's own folder here: the trees, the copies, and its pelk's data, home and run time.
  TempDir own{"pelk-cp-account"};
  const fs::path mine = own.path();
  const fs::path data = mine / "data";
  const fs::path home = mine / "home";
  const fs::path run = mine / "run";
  for (const fs::path& folder : {data, home, run}) fs::create_directories(folder);
  ASSERT_EQ(::chmod(run.c_str(), 0700), 0);
  fs::copy_file(p_->sshd().user_key(), mine / "key");
  std::ofstream(data / "config.toml") << "connect_timeout_secs = " << hang_limit_secs() << "\n";
  const auto give = [&](const fs::path& root) {
    ASSERT_EQ(::lchown(root.c_str(), pw->pw_uid, pw->pw_gid), 0) << root;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), pw->pw_uid, pw->pw_gid), 0) << entry.path();
    }
  };
  const auto as_account = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", fmt::format("--reuid={}", pw->pw_uid),
                                     fmt::format("--regid={}", pw->pw_gid), "--clear-groups", pelk_binary(),
                                     "--home", data.string(), "--no-daemon"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.env = {{"HOME", home.string()}, {"XDG_RUNTIME_DIR", run.string()}, {"SSH_AUTH_SOCK", ""},
                   {"PELK_SECRET_BACKEND", "file"}, {"PELK_CHANNEL_OPEN_SECS", hang_limit_secs()}};
    options.unset_env = {"PELK_JSON", "PELK_NO_DAEMON", "PELK_HOME", "PELK_AGENT", "PELK_MASTER_KEY",
                         "PELK_OUTPUT_ENCODING", "PELK_SSH_CONFIG", "CLAUDE_CODE_SESSION_ID"};
    return run_process(argv, options);
  };
  // A few files go file by file, many as one stream; the file that fails comes last.
  const auto make_tree = [&](const fs::path& root, int plain) {
    write_file(root / "a-ro" / "x", "in a folder of 0555\n", 0644);
    for (int i = 0; i < plain; ++i) write_file(root / "plain" / std::to_string(i), std::to_string(i), 0644);
    write_file(root / "zz", "its owner may not read it\n", 0000);
    ASSERT_EQ(::chmod((root / "a-ro").c_str(), 0555), 0);
  };
  make_tree(mine / "few", 3);
  make_tree(mine / "many", 140);
  give(mine);
  auto added = as_account({"host", "add", "box", "--host", p_->sshd().host(), "--port",
                           std::to_string(p_->sshd().port()), "--user", user_->name, "--key", (mine / "key").string(),
                           "--no-test"});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  const std::string over_run = sha256_hex(local_machine_name()).substr(0, 8) + "-999999999-0-gone";

  struct Case {
    const char* name;
    bool from_host;
    bool to_host;
  };
  const Case cases[] = {{"down", true, false}, {"up", false, true}, {"within the host", true, true}};
  for (const char* tree : {"few", "many"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, tree));
      const std::string name = fmt::format("{}-{}", c.name[0], tree);
      const fs::path to = mine / name;
      const fs::path left = mine / fmt::format(".{}~{}.pelk-part", name, over_run);
      write_file(left / "a-ro" / "x", "left by a run cut off\n", 0644);
      ASSERT_EQ(::chmod((left / "a-ro").c_str(), 0555), 0);
      give(left);
      auto r = as_account({"--json", "cp", (c.from_host ? "box:" : "") + (mine / tree).string(),
                           (c.to_host ? "box:" : "") + to.string()});
      EXPECT_NE(r.exit_code, 0) << r.out << r.err;
      const Json error = Json::parse(r.out, nullptr, false)["error"];
      ASSERT_TRUE(error.is_object()) << r.out << r.err;
      EXPECT_NE(error["message"].get<std::string>().find((mine / tree / "zz").string()), std::string::npos) << r.out;
      EXPECT_FALSE(fs::exists(fs::symlink_status(to)));
      std::vector<std::string> staged;
      for (const auto& entry : fs::directory_iterator(mine)) {
        if (entry.path().filename().string().ends_with(".pelk-part")) staged.push_back(entry.path().filename());
      }
      std::sort(staged.begin(), staged.end());
      EXPECT_EQ(staged, std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace pelk::test
