// The plan of a copy: what a file's decision is against what stands at its destination, and a walk
// of a tree of many folders (listed many at once) that still reads as a depth-first walk by name,
// with the decisions and deletes of each folder, whichever side a host is and over however many of
// its sessions it is read.
#include "engine/transfer/copy_plan.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "engine/server_engine.h"
#include "platform/local_tree.h"
#include "platform/path_style.h"
#include "platform/path_text.h"
#include "platform/stream_file.h"
#include "support/async_run.h"
#include "support/temp_dir.h"

namespace pelk::transfer {
namespace {

namespace fs = std::filesystem;

PathMeta file_meta(std::uint64_t size, std::optional<std::uint32_t> mtime) {
  PathMeta meta;
  meta.kind = EntryKind::File;
  meta.size = size;
  meta.mtime = mtime;
  meta.mode = 0644;
  return meta;
}

PathMeta of_kind(EntryKind kind) {
  PathMeta meta;
  meta.kind = kind;
  return meta;
}

TEST(CopyPlan, EachFileIsDecidedAgainstWhatStandsAtItsDestination) {
  struct Case {
    const char* name;
    PathMeta source;
    PathMeta dest;
    bool all;
    bool checksum;
    Decision want;
  };
  const Case cases[] = {
      {"nothing there", file_meta(5, 100), of_kind(EntryKind::Missing), false, false, Decision::New},
      {"a folder there", file_meta(5, 100), of_kind(EntryKind::Dir), false, false, Decision::Replace},
      {"a link there", file_meta(5, 100), of_kind(EntryKind::Symlink), false, false, Decision::Replace},
      {"same size and time", file_meta(5, 100), file_meta(5, 100), false, false, Decision::Unchanged},
      {"same size, other time", file_meta(5, 100), file_meta(5, 101), false, false, Decision::Replace},
      {"other size, same time", file_meta(5, 100), file_meta(6, 100), false, false, Decision::Replace},
      {"source without a time", file_meta(5, std::nullopt), file_meta(5, 100), false, false, Decision::Replace},
      {"destination without a time", file_meta(5, 100), file_meta(5, std::nullopt), false, false, Decision::Replace},
      {"--all sends what is equal", file_meta(5, 100), file_meta(5, 100), true, false, Decision::Replace},
      {"--checksum leaves equal sizes to digests", file_meta(5, 100), file_meta(5, 100), false, true,
       Decision::Compare},
      {"--checksum with other sizes", file_meta(5, 100), file_meta(6, 100), false, true, Decision::Replace},
      {"--checksum with nothing there", file_meta(5, 100), of_kind(EntryKind::Missing), false, true, Decision::New},
  };
  for (const Case& c : cases) {
    CopyOptions options;
    options.all = c.all;
    options.checksum = c.checksum;
    EXPECT_EQ(decide(c.source, c.dest, options), c.want) << c.name;
  }
}

void put(const fs::path& path, std::string_view bytes) {
  auto file = StreamFile::create(path, 0644);
  ASSERT_TRUE(file) << file.error().message;
  ASSERT_TRUE(file->write_all(bytes));
  ASSERT_TRUE(file->close());
}

// A tree `levels` deep below `at` of folders "z", "m" and "c" with a.txt and b.txt in each, and
// n.txt between a folder's subfolders by name (a file that comes after a folder's whole walk).
void grow_tree(const fs::path& at, int levels) {
  fs::create_directories(at);
  put(at / "b.txt", "bee");
  put(at / "a.txt", "a");
  if (levels == 0) return;
  put(at / "n.txt", "between the folders");
  for (const char* name : {"z", "m", "c"}) grow_tree(at / name, levels - 1);
}

// Relative paths of a tree in depth-first order by name bytes (a folder before what it holds).
void depth_first(const fs::path& root, const std::string& rel, std::vector<std::string>& dirs,
                 std::vector<std::string>& files) {
  auto names = local_folder_names(root / path_from_utf8(rel));
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    const std::string child = rel.empty() ? name : rel + "/" + name;
    auto entry = local_entry(root / path_from_utf8(child), false);
    ASSERT_TRUE(entry);
    if (entry->kind == FileKind::Directory) {
      dirs.push_back(child);
      depth_first(root, child, dirs, files);
    } else {
      files.push_back(child);
    }
  }
}

std::string rel_of(const fs::path& root, const std::string& path) {
  return path_from_utf8(path).lexically_relative(root).generic_string();
}

TEST(CopyPlan, AWalkOfManyFoldersReadsAsADepthFirstWalkWithEachFoldersDecisions) {
  test::TempDir tmp;
  const fs::path src = tmp.path() / "src";
  const fs::path dst = tmp.path() / "dst";
  // Four levels of three folders each: more folders than are listed at once.
  grow_tree(src, 4);
  // The destination holds part of it: one file equal (same size and time), one of another size,
  // one folder's worth missing, and an extra file and folder that only --delete removes.
  fs::create_directories(dst / "m" / "c");
  put(dst / "a.txt", "a");
  fs::last_write_time(dst / "a.txt", fs::last_write_time(src / "a.txt"));
  put(dst / "m" / "b.txt", "longer");
  put(dst / "m" / "extra.txt", "x");
  fs::create_directories(dst / "m" / "gone");

  CopyOptions options;
  options.delete_ = true;
  CopyPlan plan;
  auto walked = test::run_io<Result<void>>([&](asio::io_context&) -> asio::awaitable<Result<void>> {
    auto statting_source = lstat_path(nullptr, path_utf8(src));
    auto source = co_await std::move(statting_source);
    auto statting_dest = lstat_path(nullptr, path_utf8(dst));
    auto dest = co_await std::move(statting_dest);
    if (!source) co_return fail(source.error());
    if (!dest) co_return fail(dest.error());
    auto walking = walk_tree(nullptr, path_utf8(src), nullptr, path_utf8(dst), *source, *dest, options, plan);
    co_return co_await std::move(walking);
  });
  ASSERT_TRUE(walked) << walked.error().message;

  std::vector<std::string> want_dirs{""};
  std::vector<std::string> want_files;
  depth_first(src, "", want_dirs, want_files);
  ASSERT_GT(want_dirs.size(), 100u);
  std::vector<std::string> got_dirs;
  for (const auto& dir : plan.dirs) got_dirs.push_back(dir.dest_path == path_utf8(dst) ? "" : rel_of(dst, dir.dest_path));
  EXPECT_EQ(got_dirs, want_dirs);
  std::vector<std::string> got_files;
  for (const auto& file : plan.files) got_files.push_back(file.rel_path);
  EXPECT_EQ(got_files, want_files);

  struct Expected {
    const char* rel;
    Decision decision;
  };
  const Expected decisions[] = {
      {"a.txt", Decision::Unchanged},
      {"b.txt", Decision::New},
      {"m/b.txt", Decision::Replace},
      {"m/c/a.txt", Decision::New},
      {"z/z/z/z/b.txt", Decision::New},
  };
  for (const Expected& e : decisions) {
    auto hit = std::find_if(plan.files.begin(), plan.files.end(), [&](const PlannedFile& f) { return f.rel_path == e.rel; });
    ASSERT_NE(hit, plan.files.end()) << e.rel;
    EXPECT_EQ(hit->decision, e.decision) << e.rel;
    EXPECT_EQ(rel_of(src, hit->source_path), e.rel);
    EXPECT_EQ(rel_of(dst, hit->dest_path), e.rel);
  }
  for (const auto& dir : plan.dirs) {
    const std::string rel = dir.dest_path == path_utf8(dst) ? "" : rel_of(dst, dir.dest_path);
    EXPECT_EQ(dir.existed, rel.empty() || rel == "m" || rel == "m/c") << rel;
  }
  std::vector<std::string> deletes;
  for (const auto& entry : plan.deletes) deletes.push_back(rel_of(dst, entry.path) + (entry.is_dir ? "/" : ""));
  std::sort(deletes.begin(), deletes.end());
  EXPECT_EQ(deletes, (std::vector<std::string>{"m/extra.txt", "m/gone/"}));
}

// What a plan holds, relative to its roots: folders in order, files in order with their
// decisions, deletes sorted.
std::string plan_text(const CopyPlan& plan, const fs::path& dst) {
  std::string out;
  for (const auto& dir : plan.dirs) out += "dir " + (dir.dest_path == path_utf8(dst) ? "" : rel_of(dst, dir.dest_path)) + "\n";
  for (const auto& file : plan.files) {
    out += "file " + file.rel_path + " " + std::to_string(static_cast<int>(file.decision)) + "\n";
  }
  std::vector<std::string> deletes;
  for (const auto& entry : plan.deletes) deletes.push_back("delete " + rel_of(dst, entry.path) + "\n");
  std::sort(deletes.begin(), deletes.end());
  for (const auto& line : deletes) out += line;
  return out;
}

// A walk with either side on a host (whose folders are read over two SFTP sessions in turn when it
// can open them) plans what the same walk here plans; a server that allows one session only is
// read over that one.
TEST(CopyPlanOnAHost, AHostTreeIsPlannedAsTheSameTreeHereOverOneSessionOrTwo) {
  test::ScopedEnv no_agent{"SSH_AUTH_SOCK", nullptr};
  test::ScopedEnv file_secrets{"PELK_SECRET_BACKEND", "file"};
  test::TempDir tmp;
  const fs::path src = tmp.path() / "src";
  const fs::path dst = tmp.path() / "dst";
  grow_tree(src, 3);
  fs::create_directories(dst / "m" / "c");
  put(dst / "m" / "b.txt", "longer");
  put(dst / "m" / "extra.txt", "x");
  CopyOptions options;
  options.delete_ = true;

  struct Case {
    const char* name;
    bool source_on_host;
    bool dest_on_host;
    std::vector<std::string> sshd_config;
  };
  const Case cases[] = {
      {"here to here", false, false, {}},
      {"host to here", true, false, {}},
      {"here to host", false, true, {}},
      {"host to host", true, true, {}},
      {"host to here, one session allowed", true, false, {"MaxSessions 1"}},
      {"here to host, one session allowed", false, true, {"MaxSessions 1"}},
  };
  // The process's event log stays in the first engine's folder: one that lives through every row,
  // so that no later row's events make a removed folder again.
  test::EngineHome event_log_home;
  std::string want;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sshd = test::Sshd::start(test::SshdOptions{.extra_config = c.sshd_config});
    test::EngineHome home;
    ASSERT_TRUE(test::save_server_hosts(home.dir, *sshd, {"web"}));
    CopyPlan plan;
    auto walked = test::run_io<Result<void>>([&](asio::io_context&) -> asio::awaitable<Result<void>> {
      std::unique_ptr<RemoteSide> host;
      if (c.source_on_host || c.dest_on_host) {
        auto acquiring = home.engine->pool->acquire("web");
        auto conn = co_await std::move(acquiring);
        if (!conn) co_return fail(conn.error());
        auto opening = open_remote_side("web", *conn, c.dest_on_host);
        auto opened = co_await std::move(opening);
        if (!opened) co_return fail(opened.error());
        host = std::move(*opened);
      }
      const Side source_side = c.source_on_host ? host.get() : nullptr;
      const Side dest_side = c.dest_on_host ? host.get() : nullptr;
      auto statting_source = lstat_path(source_side, path_utf8(src));
      auto source = co_await std::move(statting_source);
      auto statting_dest = lstat_path(dest_side, path_utf8(dst));
      auto dest = co_await std::move(statting_dest);
      Result<void> outcome;
      if (!source || !dest) {
        outcome = fail(!source ? source.error() : dest.error());
      } else {
        auto walking = walk_tree(source_side, path_utf8(src), dest_side, path_utf8(dst), *source, *dest, options, plan);
        outcome = co_await std::move(walking);
      }
      if (host) {
        co_await host->sftp->close();
        if (host->rename_channel) co_await host->rename_channel->close();
      }
      home.engine->pool->close_all();
      co_return outcome;
    });
    ASSERT_TRUE(walked) << walked.error().message;
    const std::string got = plan_text(plan, dst);
    if (want.empty()) {
      want = got;
      ASSERT_NE(want.find("file m/b.txt"), std::string::npos) << want;
      ASSERT_NE(want.find("delete m/extra.txt"), std::string::npos) << want;
    }
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace pelk::transfer
