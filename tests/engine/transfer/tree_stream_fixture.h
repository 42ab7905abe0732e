// What the tree stream tests share: a tree of many small files with odd names, a private folder
// and a link, every entry an hour old; a check that a copy of it holds exactly that; and a run that
// plans a tree against a real sshd (on this machine, so remote paths are paths here too) and sends
// it as one archive when the plan goes that way, or runs the whole copy through the engine's door.
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/server_engine.h"
#include "engine/transfer/copy_paths.h"
#include "engine/transfer/sha256_stream.h"
#include "engine/transfer/tree_stream.h"
#include "support/openssh_word.h"
#include "support/temp_dir.h"
#include "support/test_user.h"

namespace pelk::transfer::test_tree {

namespace fs = std::filesystem;
namespace test = pelk::test;

inline constexpr std::uint32_t kHourAgo = 3600;

inline std::string digest_of(const std::string& text) {
  Sha256Stream hash;
  hash.update(text);
  return hash.hex_digest();
}

inline void set_time(const fs::path& p, std::int64_t secs) {
  const struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// What a tree holds: each file's bytes and bits, each folder's bits, each link's text, and every
// entry's time.
struct Expected {
  std::map<std::string, std::pair<std::string, unsigned>> files;
  std::map<std::string, unsigned> dirs;
  std::map<std::string, std::string> links;
  std::int64_t time = 0;
};

// 150 files in folders three deep, with a script, a name past 100 bytes, odd names, a private
// folder and a link; every entry an hour old.
inline Expected make_tree(const fs::path& root) {
  Expected e;
  e.time = static_cast<std::int64_t>(::time(nullptr)) - kHourAgo;
  const std::string deep = std::string(70, 'd') + "/" + std::string(70, 'e');
  for (int i = 0; i < 150; ++i) {
    std::string rel = fmt::format("d{}/s{}/f{:03}.txt", i % 3, i % 7, i);
    if (i == 0) rel = deep + "/far.txt";
    if (i == 1) rel = "-dash and space.txt";
    if (i == 2) rel = "run.sh";
    const unsigned mode = i == 2 ? 0755u : (i % 5 == 0 ? 0600u : 0644u);
    const std::string content = i == 2 ? "#!/bin/sh\necho hi\n" : std::string(static_cast<std::size_t>(i * 97 % 5000), static_cast<char>('a' + i % 26));
    e.files[rel] = {content, mode};
  }
  e.links["d0/link"] = "../run.sh";
  for (const auto& [rel, file] : e.files) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << file.first;
    fs::permissions(root / rel, static_cast<fs::perms>(file.second));
  }
  fs::create_symlink(e.links["d0/link"], root / "d0/link");
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory() && !entry.is_symlink()) e.dirs[fs::relative(entry.path(), root).string()] = 0755;
  }
  e.dirs["."] = 0750;
  e.dirs["d1"] = 0700;
  for (const auto& [rel, mode] : e.dirs) fs::permissions(root / rel, static_cast<fs::perms>(mode));
  for (const auto& entry : fs::recursive_directory_iterator(root)) set_time(entry.path(), e.time);
  set_time(root, e.time);
  return e;
}

inline void expect_tree(const fs::path& root, const Expected& e) {
  struct stat st{};
  for (const auto& [rel, file] : e.files) {
    SCOPED_TRACE(rel);
    ASSERT_EQ(::lstat((root / rel).c_str(), &st), 0);
    EXPECT_EQ(test::read_file(root / rel), file.first);
    EXPECT_EQ(st.st_mode & 07777, file.second);
    EXPECT_EQ(st.st_mtime, e.time);
  }
  for (const auto& [rel, mode] : e.dirs) {
    SCOPED_TRACE(rel);
    ASSERT_EQ(::lstat((root / rel).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(st.st_mtime, e.time);
  }
  for (const auto& [rel, text] : e.links) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(fs::read_symlink(root / rel).string(), text);
  }
  std::size_t entries = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) ++entries;
  EXPECT_EQ(entries, e.files.size() + e.dirs.size() - 1 + e.links.size());
}

struct Streamed {
  bool chosen = false;
  Result<TreeStreamOutcome> outcome = fail(ErrorCode::Daemon, "not run");
  std::vector<std::string> rel_paths;  // of the plan's files, in its order
};

// How a tree is planned and sent: links kept (-l) or followed; the host's stall time; the copy's
// cancel flag.
struct StreamOptions {
  bool links = true;
  std::chrono::milliseconds stall = sftp::kDefaultStall;
  std::shared_ptr<OperationShared> control;
};

// Plans `from` -> `to` (one of them on the host) and sends it as one archive when the plan goes
// that way.
inline Streamed stream_tree(test::EngineHome& home, bool up, const fs::path& from, const fs::path& to,
                            const StreamOptions& how = {}) {
  return test::run_io<Streamed>([&](asio::io_context&) -> asio::awaitable<Streamed> {
    Streamed s;
    auto acquiring = home.engine->pool->acquire("web");
    auto conn = co_await std::move(acquiring);
    if (!conn) {
      s.outcome = fail(conn.error());
      co_return s;
    }
    sftp::RequestWatch watch{.stall = how.stall};
    if (how.control) watch.cancel = std::shared_ptr<async::Watched<bool>>(how.control, &how.control->cancel);
    auto opening = open_remote_side("web", *conn, up, watch);
    auto side = co_await std::move(opening);
    if (!side) {
      s.outcome = fail(side.error());
      co_return s;
    }
    const Side host = side->get();
    const Side source_side = up ? nullptr : host;
    const Side dest_side = up ? host : nullptr;
    auto statting = stat_path(source_side, from.string());
    auto source_meta = co_await std::move(statting);
    auto lstatting = lstat_path(dest_side, to.string());
    auto dest_meta = co_await std::move(lstatting);
    CopyOptions options;
    options.links = how.links;
    CopyPlan plan;
    if (source_meta && dest_meta) {
      auto walking = walk_tree(source_side, from.string(), dest_side, to.string(), *source_meta, *dest_meta, options, plan);
      co_await std::move(walking);
    }
    for (const auto& file : plan.files) s.rel_paths.push_back(file.rel_path);
    s.chosen = goes_as_tree_stream(plan, dest_side, 1, 1, std::nullopt);
    if (s.chosen) {
      auto sending = send_tree_stream(dest_side, plan, how.control);
      s.outcome = co_await std::move(sending);
    }
    co_await host->sftp->close();
    if (host->rename_channel) co_await host->rename_channel->close();
    home.engine->pool->close_all();
    co_return s;
  });
}

// The whole copy (the stream and, when it hands the tree over, the file-by-file road) through the
// engine's door, as a client's request; the pool closed before the run time ends.
inline Result<JsonValue> copy_through_engine(test::EngineHome& home, req::Copy copy) {
  return test::run_io<Result<JsonValue>>([&](asio::io_context&) -> asio::awaitable<Result<JsonValue>> {
    Request request{std::move(copy)};
    auto handling = engine_handle_request(home.engine, std::move(request), ClientInfo{});
    auto handled = co_await std::move(handling);
    home.engine->pool->close_all();
    co_return handled;
  });
}

// A server whose sessions find the tools in `bin` before the system's own, saved as "web" in `home`;
// `extra` lines join its config.
inline std::unique_ptr<test::Sshd> start_with_tools_first(const fs::path& bin, test::EngineHome& home,
                                                          const std::vector<std::string>& extra = {}) {
  test::SshdOptions options;
  options.extra_config = {"SetEnv " + test::openssh_word("PATH=" + bin.string() + ":/usr/bin:/bin")};
  options.extra_config.insert(options.extra_config.end(), extra.begin(), extra.end());
  auto sshd = test::Sshd::start(options);
  auto saved = test::save_server_hosts(home.dir, *sshd, {"web"});
  EXPECT_TRUE(saved) << saved.error().message;
  return sshd;
}

// The test account, a login that is not root (none when this process cannot make it), on a server
// started with `server_config()` among its lines: the server then reads its authorized keys from a
// folder open to the account (its own file is root's alone), and `let_in` puts them there and saves
// the account as "box" with the server's user key. What the account writes there lies below folders
// given to it.
class AccountLogin {
 public:
  bool available() const { return user_.has_value(); }
  std::vector<std::string> server_config() const {
    if (!user_) return {};
    return {"AuthorizedKeysFile " + test::openssh_word((keys_.path() / "authorized_keys").string())};
  }
  void let_in(const test::Sshd& sshd, test::EngineHome& home) const {
    if (!user_) return;
    ::chmod(keys_.path().c_str(), 0755);
    fs::copy_file(sshd.authorized_keys(), keys_.path() / "authorized_keys", fs::copy_options::overwrite_existing);
    ::chmod((keys_.path() / "authorized_keys").c_str(), 0644);
    auto saved = test::save_host_copies_as_user(home.dir, user_->name, {"box"});
    ASSERT_TRUE(saved) << saved.error().message;
  }
  // `path` and everything below it made the account's, links as themselves.
  void give(const fs::path& path) const {
    const passwd* pw = user_ ? ::getpwnam(user_->name.c_str()) : nullptr;
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(::lchown(path.c_str(), pw->pw_uid, pw->pw_gid), 0) << path;
    if (!fs::is_directory(fs::symlink_status(path))) return;
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), pw->pw_uid, pw->pw_gid), 0) << entry.path();
    }
  }

 private:
  std::optional<test::TestUser> user_ = test::ensure_test_user();
  test::TempDir keys_{"pelk-keys"};
};

// A folder of 0555 holding a file, at `root/a-ro` (first in a walk of the tree), entered in `e` with
// the tree's time: a copy gives it those bits, which keep its entries even from its owner.
inline void add_read_only_folder(const fs::path& root, Expected& e) {
  fs::create_directories(root / "a-ro");
  std::ofstream(root / "a-ro" / "x") << "in a folder of 0555\n";
  e.files["a-ro/x"] = {"in a folder of 0555\n", 0644};
  e.dirs["a-ro"] = 0555;
  ::chmod((root / "a-ro" / "x").c_str(), 0644);
  ::chmod((root / "a-ro").c_str(), 0555);
  for (const fs::path& entry : {root / "a-ro" / "x", root / "a-ro", root}) set_time(entry, e.time);
}

// A staging folder a run now over left beside `root` (its process id past the system's range),
// holding a folder of 0555 with a file in it; `mark_of` is a mark of this machine's.
inline fs::path leave_over_run_staging(const fs::path& root, const std::string& mark_of) {
  const fs::path left = root.parent_path() /
                        fmt::format(".{}~{}-4294967290-5-abcdefgh.pelk-part", root.filename().string(), mark_of.substr(0, 8));
  fs::create_directories(left / "a-ro");
  std::ofstream(left / "a-ro" / "x") << "left by a run cut off\n";
  ::chmod((left / "a-ro").c_str(), 0555);
  return left;
}

// A shell script at `bin/name`, runnable.
inline void write_tool(const fs::path& bin, const std::string& name, const std::string& script) {
  fs::create_directories(bin);
  std::ofstream(bin / name) << script;
  fs::permissions(bin / name, fs::perms::owner_all);
}

// The staging folder a fresh tree at `root` is built in: each run's has a name of its own,
// ".NAME~RUN.pelk-part"; the first one beside `root`, else a path where none is.
inline fs::path staging_of(const fs::path& root) {
  const std::string start = "." + root.filename().string() + "~";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(start) && name.ends_with(".pelk-part")) return entry.path();
  }
  return root.parent_path() / ("." + root.filename().string() + ".pelk-part");
}

// Where the system keeps a tool (the wrappers a test puts first on a host's PATH end in it).
inline fs::path system_tool(const std::string& name) {
  for (const char* folder : {"/usr/bin", "/bin"}) {
    if (fs::exists(fs::path(folder) / name)) return fs::canonical(fs::path(folder) / name);
  }
  return {};
}

}  // namespace pelk::transfer::test_tree
