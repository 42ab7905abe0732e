// The sides of a copy against a real sshd (on this machine, so remote paths are paths here too):
// renames with and without the posix-rename channel, remote hashing of odd names, files of several
// transfers interleaved on one SFTP session, and the error every failed copy operation becomes.
#include "engine/transfer/copy_side.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/async/fan_out.h"
#include "engine/files/file_helpers.h"
#include "engine/server_engine.h"
#include "engine/transfer/copy_engine.h"

namespace pelk::transfer {
namespace {

namespace fs = std::filesystem;

void write_all(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string pattern_bytes(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

TEST(TransferError, FoldsCodesAndHints) {
  RemoteSide web;
  web.alias = "web1";
  // A copy that already runs with --sudo.
  RemoteSide box;
  box.alias = "box";
  box.sudo = true;
  struct Case {
    std::string op;
    Side side;
    std::string path;
    std::string detail;
    ErrorCode code;
    std::string message;
    bool sudo_hint;
  };
  const Case cases[] = {
      {"stat", &web, "/srv/x", "No such file: No such file", ErrorCode::NotFound, "stat web1:/srv/x: No such file", false},
      {"stat", &web, "/x", "x: y: x: y", ErrorCode::Remote, "stat web1:/x: x: y: x: y", false},
      {"open", &web, "/x", "Permission denied: PERMISSION DENIED", ErrorCode::Remote, "open web1:/x: Permission denied",
       true},
      {"open", nullptr, "/x", "Permission denied", ErrorCode::Io, "open /x: Permission denied", false},
      {"open", &box, "/x", "Permission denied", ErrorCode::Remote, "open box:/x: Permission denied", false},
      {"read", nullptr, "/not found", "boom", ErrorCode::Io, "read /not found: boom", false},
      {"read", &web, "/x", "user not found", ErrorCode::NotFound, "read web1:/x: user not found", false},
      {"close", &web, "/x", "", ErrorCode::Remote, "close web1:/x: ", false},
  };
  for (const auto& c : cases) {
    Error e = transfer_error(c.op, c.side, c.path, c.detail);
    EXPECT_EQ(e.code, c.code) << c.message;
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.hint.has_value(), c.sudo_hint) << c.message;
  }
}

// A large file here is synced in stretches on a worker beside its writes. Finished, it is whole
// under its final name; abandoned between writes (a failed or cancelled copy), its partial file
// keeps every byte written for the next run to resume from, and the syncs still queued or running
// outlive the target safely.
TEST(LocalTargetSyncs, ALargeFileEndsWholeOrStaysWholeSoFarForTheNextRun) {
  test::TempDir dir{"pelk-syncs"};
  struct Case {
    std::string name;
    std::size_t blocks;  // of 1 MiB, each its own pattern
    bool finish;
  };
  const Case cases[] = {
      {"finished", 150, true},    // more than two stretches
      {"abandoned", 70, false},   // the first stretch's sync may still run when the target goes
      {"abandoned-early", 65, false},
  };
  constexpr std::size_t kBlock = 1u << 20;
  auto block = [](std::size_t i) { return pattern_bytes(kBlock, static_cast<unsigned>(i) + 11); };
  struct Out {
    std::vector<Result<bool>> results;  // renamed
  };
  Out out = test::run_io<Out>([&](asio::io_context&) -> asio::awaitable<Out> {
    Out o;
    for (const Case& c : cases) {
      auto creating = TargetFile::create(nullptr, (dir.path() / ("." + c.name + ".pelk-part")).string(), 0600u);
      auto target = co_await std::move(creating);
      if (!target) {
        o.results.push_back(fail(target.error()));
        continue;
      }
      Result<void> written;
      for (std::size_t i = 0; written && i < c.blocks; ++i) {
        auto writing = (*target)->write(block(i));
        written = co_await std::move(writing);
      }
      if (!written) {
        o.results.push_back(fail(written.error()));
        continue;
      }
      if (!c.finish) {
        target->reset();
        o.results.push_back(false);
        continue;
      }
      FinishRequest request;
      request.rename_to = (dir.path() / c.name).string();
      auto finishing = (*target)->finish(std::move(request));
      auto finished = co_await std::move(finishing);
      if (!finished) o.results.push_back(fail(finished.error()));
      else o.results.push_back(finished->renamed);
    }
    co_return o;
  });
  ASSERT_EQ(out.results.size(), std::size(cases));
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    ASSERT_TRUE(out.results[n]) << c.name << ": " << out.results[n].error().message;
    EXPECT_EQ(*out.results[n], c.finish) << c.name;
    const fs::path at = dir.path() / (c.finish ? c.name : "." + c.name + ".pelk-part");
    EXPECT_EQ(fs::exists(dir.path() / ("." + c.name + ".pelk-part")), !c.finish) << c.name;
    std::ifstream in(at, std::ios::binary);
    ASSERT_TRUE(in) << c.name;
    EXPECT_EQ(fs::file_size(at), c.blocks * kBlock) << c.name;
    std::string got(kBlock, '\0');
    for (std::size_t i = 0; i < c.blocks; ++i) {
      in.read(got.data(), static_cast<std::streamsize>(kBlock));
      ASSERT_TRUE(got == block(i)) << c.name << ": block " << i << " arrived changed";
    }
  }
}

class CopySides : public test::ServerEngineTest {
 protected:
  fs::path file(const std::string& name) const { return files_.path() / name; }
  test::TempDir files_{"pelk-sides"};
};

TEST_F(CopySides, RenameReplacesTheFinalFileWithOrWithoutTheRenameChannel) {
  struct Out {
    bool opened = false;
    bool had_channel[2] = {false, false};
    Result<void> renamed[2];
  };
  write_all(file("final.txt"), "old");
  Out out = test::run_io<Out>([&](asio::io_context&) -> asio::awaitable<Out> {
    Out o;
    auto acquiring = home_.engine->pool->acquire("web");
    auto conn = co_await std::move(acquiring);
    if (!conn) co_return o;
    o.opened = true;
    for (int i = 0; i < 2; ++i) {
      auto opening = open_remote_side("web", *conn, i == 1);
      auto side = co_await std::move(opening);
      if (!side) continue;
      o.had_channel[i] = (*side)->rename_channel != nullptr;
      write_all(file(".final.txt.pelk-part"), i == 0 ? "first" : "second");
      auto renaming = rename_into_place(side->get(), file(".final.txt.pelk-part").string(), file("final.txt").string());
      o.renamed[i] = co_await std::move(renaming);
      co_await (*side)->sftp->close();
      if ((*side)->rename_channel) co_await (*side)->rename_channel->close();
    }
    home_.engine->pool->close_all();
    co_return o;
  });
  ASSERT_TRUE(out.opened);
  EXPECT_FALSE(out.had_channel[0]);
  EXPECT_TRUE(out.had_channel[1]);
  // Without the channel, RENAME refuses the existing file and `mv -f` replaces it.
  EXPECT_TRUE(out.renamed[0]) << out.renamed[0].error().message;
  EXPECT_TRUE(out.renamed[1]) << out.renamed[1].error().message;
  EXPECT_EQ(test::read_file(file("final.txt")), "second");
  EXPECT_FALSE(fs::exists(file(".final.txt.pelk-part")));
}

using Table = std::map<std::string, std::string>;

// Hashes `paths` on the fixture's host through one remote side.
Result<Table> remote_hashes(test::EngineHome& home, const std::vector<std::string>& paths) {
  return test::run_io<Result<Table>>([&](asio::io_context&) -> asio::awaitable<Result<Table>> {
    Result<Table> table = fail(ErrorCode::Remote, "not run");
    auto acquiring = home.engine->pool->acquire("web");
    auto conn = co_await std::move(acquiring);
    if (!conn) co_return fail(conn.error());
    auto opening = open_remote_side("web", *conn, false);
    auto side = co_await std::move(opening);
    if (!side) co_return fail(side.error());
    auto hashing = sha256_files(side->get(), paths);
    table = co_await std::move(hashing);
    co_await (*side)->sftp->close();
    home.engine->pool->close_all();
    co_return table;
  });
}

// The odd entries every remote hashing run meets: what each path holds (nullopt: no entry).
struct OddEntry {
  std::string name;
  std::optional<std::string> content;
};

std::vector<OddEntry> make_odd_entries(const fs::path& dir) {
  write_all(dir / "a b 'q'.txt", "abc");
  write_all(dir / "back\\slash", "back");
  write_all(dir / "two\\\\back", "two");
  write_all(dir / "line\nfeed", "lf");
  write_all(dir / "ends in cr\r", "cr");
  write_all(dir / "-dash", "dash");
  write_all(dir / "empty", "");
  write_all(dir / "target", "pointed at");
  fs::create_directory(dir / "dir");
  fs::create_symlink(dir / "target", dir / "link to file");
  fs::create_directory_symlink(dir / "dir", dir / "link to dir");
  fs::create_symlink(dir / "nowhere", dir / "broken link");
  ::mkfifo((dir / "fifo").c_str(), 0600);
  return {{"a b 'q'.txt", "abc"},    {"back\\slash", "back"}, {"two\\\\back", "two"},  {"line\nfeed", "lf"},
          {"ends in cr\r", "cr"},    {"-dash", "dash"},       {"empty", ""},           {"link to file", "pointed at"},
          {"dir", std::nullopt},     {"link to dir", std::nullopt},                     {"broken link", std::nullopt},
          {"fifo", std::nullopt},    {"missing", std::nullopt}};
}

TEST_F(CopySides, RemoteHashesKeepOddNamesAndSkipWhatIsNoFile) {
  const auto entries = make_odd_entries(files_.path());
  std::vector<std::string> paths;
  for (const auto& e : entries) paths.push_back(file(e.name).string());
  struct Out {
    Result<Table> table;
    Result<std::string> prefix;
    Result<std::string> missing;
  };
  Out out = test::run_io<Out>([&](asio::io_context&) -> asio::awaitable<Out> {
    Out o;
    auto acquiring = home_.engine->pool->acquire("web");
    auto conn = co_await std::move(acquiring);
    if (!conn) co_return o;
    auto opening = open_remote_side("web", *conn, false);
    auto side = co_await std::move(opening);
    if (!side) co_return o;
    auto hashing = sha256_files(side->get(), paths);
    o.table = co_await std::move(hashing);
    auto prefixing = sha256_file_prefix(side->get(), file("a b 'q'.txt").string(), 2);
    o.prefix = co_await std::move(prefixing);
    auto missing = sha256_file_prefix(side->get(), file("nope").string(), 5);
    o.missing = co_await std::move(missing);
    co_await (*side)->sftp->close();
    home_.engine->pool->close_all();
    co_return o;
  });
  ASSERT_TRUE(out.table) << out.table.error().message;
  Table expected;
  for (const auto& e : entries) {
    if (e.content) expected[file(e.name).string()] = sha256_hex(*e.content);
  }
  EXPECT_EQ(*out.table, expected);
  ASSERT_TRUE(out.prefix);
  EXPECT_EQ(*out.prefix, sha256_hex("ab"));
  ASSERT_TRUE(out.missing);
  EXPECT_EQ(*out.missing, sha256_hex(""));
}

// Thousands of files go to the tool in several batches; every one comes back with its own digest,
// and folders and missing paths among them stay absent.
TEST_F(CopySides, RemoteHashesOfThousandsOfFilesComeBackComplete) {
  std::vector<std::string> paths;
  Table expected;
  for (int i = 0; i < 2000; ++i) {
    const fs::path dir = file(fmt::format("d{:02}", i % 20));
    fs::create_directories(dir);
    // Long names fill xargs's batches quickly.
    const fs::path p = dir / fmt::format("file number {:04} {}", i, std::string(80, 'x'));
    const std::string content = fmt::format("content {}", i);
    write_all(p, content);
    paths.push_back(p.string());
    expected[p.string()] = sha256_hex(content);
    if (i % 500 == 0) {
      paths.push_back(dir.string());
      paths.push_back((dir / "gone").string());
    }
  }
  auto table = remote_hashes(home_, paths);
  ASSERT_TRUE(table) << table.error().message;
  EXPECT_EQ(table->size(), expected.size());
  EXPECT_EQ(*table, expected);
}

// A host without sha256sum hashes file by file with the tool it has, and a host with none gives
// no digests; the server's PATH holds only the tools named.
class HostsWithoutSha256sum : public test::RestrictedPathTest {
 protected:
  test::TempDir dir_{"pelk-nosum"};
};

TEST_F(HostsWithoutSha256sum, HashFileByFileWithTheToolThereIs) {
  const fs::path data = dir_.path() / "data";
  fs::create_directories(data);
  const auto entries = make_odd_entries(data);
  std::vector<std::string> paths;
  for (const auto& e : entries) paths.push_back((data / e.name).string());
  struct Case {
    std::string tool;  // empty: no hash tool at all
  } cases[] = {{"shasum"}, {"openssl"}, {""}};
  for (const auto& c : cases) {
    const fs::path bin = dir_.path() / ("bin-" + (c.tool.empty() ? std::string("none") : c.tool));
    std::vector<std::string> tools = {"sh", "tr", "cat", "cut", "sed"};
    if (!c.tool.empty()) tools.push_back(c.tool);
    if (!link_tools(bin, tools).empty()) {
      // The hash tool itself may be missing here; the shell and text tools never are.
      EXPECT_FALSE(c.tool.empty()) << "sh, tr, cat, cut or sed is missing on this machine";
      std::cerr << "skipped: " << c.tool << " is not installed here\n";
      continue;
    }
    test::EngineHome home;
    auto sshd = start_with_path(bin, home);
    auto table = remote_hashes(home, paths);
    ASSERT_TRUE(table) << c.tool << ": " << table.error().message;
    Table expected;
    for (const auto& e : entries) {
      // That loop reads one path per line: a name with a line break cannot reach it.
      if (c.tool.empty() || !e.content || e.name.find('\n') != std::string::npos) continue;
      expected[(data / e.name).string()] = sha256_hex(*e.content);
    }
    EXPECT_EQ(*table, expected) << c.tool;
  }
}

// Uploads and downloads of several files at once on one session: their requests interleave and
// stand in windows across calls, every answer reaches its own file, and a listed size that is
// wrong (the file grew, or was never known) still reads the whole file.
TEST_F(CopySides, InterleavedTransfersOnOneSessionArriveByteExact) {
  struct Case {
    std::string name;
    std::size_t size;
    std::uint64_t size_hint;  // what the reader is told when it opens the file
  };
  const Case cases[] = {
      {"empty", 0, 0},         {"tiny", 1, 1},           {"odd", 300001, 300001},
      {"big", 6u << 20, 6u << 20}, {"grew", 3u << 20, 4096}, {"unknown", (1u << 20) + 7, 0},
  };
  constexpr std::uint32_t kTime = 1600000000;
  constexpr std::size_t kBlock = 100000;  // not a multiple of any server's request size
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    write_all(file("down-" + cases[i].name), pattern_bytes(cases[i].size, static_cast<unsigned>(i)));
  }
  struct Out {
    bool opened = false;
    std::vector<Result<std::string>> down;  // the bytes read
    std::vector<Result<void>> up;
    std::vector<Result<void>> attrs;
  };
  Out out = test::run_io<Out>([&](asio::io_context&) -> asio::awaitable<Out> {
    Out o;
    auto acquiring = home_.engine->pool->acquire("web");
    auto conn = co_await std::move(acquiring);
    if (!conn) co_return o;
    auto opening = open_remote_side("web", *conn, false);
    auto side_result = co_await std::move(opening);
    if (!side_result) co_return o;
    o.opened = true;
    Side side = side_result->get();
    const std::size_t n = std::size(cases);
    o.attrs.resize(n);
    auto download = [&](std::size_t i) -> asio::awaitable<Result<std::string>> {
      auto opening_file = SourceFile::open(side, file("down-" + cases[i].name).string(), cases[i].size_hint);
      auto source = co_await std::move(opening_file);
      if (!source) co_return fail(source.error());
      std::string all;
      for (;;) {
        auto reading = (*source)->read();
        auto block = co_await std::move(reading);
        if (!block) co_return fail(block.error());
        if (block->empty()) break;
        all += *block;
      }
      auto closing = (*source)->close();
      co_await std::move(closing);
      co_return all;
    };
    auto upload = [&](std::size_t i) -> asio::awaitable<Result<void>> {
      auto creating = TargetFile::create(side, file("up-" + cases[i].name).string(), 0600u);
      auto target = co_await std::move(creating);
      if (!target) co_return fail(target.error());
      const std::string bytes = pattern_bytes(cases[i].size, static_cast<unsigned>(i) + 100);
      for (std::size_t at = 0; at < bytes.size(); at += kBlock) {
        auto writing = (*target)->write(bytes.substr(at, kBlock));
        if (auto written = co_await std::move(writing); !written) co_return fail(written.error());
      }
      FinishRequest request;
      request.mode = 0640u;
      request.time = kTime;
      auto finishing = (*target)->finish(std::move(request));
      auto finished = co_await std::move(finishing);
      if (!finished) co_return fail(finished.error());
      o.attrs[i] = std::move(finished->attrs);
      co_return Result<void>{};
    };
    auto downs = co_await async::bounded_fan_out<Result<std::string>>(n, n, [&](std::size_t i) { return download(i); });
    o.down = std::move(downs);
    auto ups = co_await async::bounded_fan_out<Result<void>>(2 * n, 2 * n, [&](std::size_t k) -> asio::awaitable<Result<void>> {
      // Reads of the same files run between the uploads, on the same session.
      if (k % 2 == 0) return upload(k / 2);
      return [](asio::awaitable<Result<std::string>> reading) -> asio::awaitable<Result<void>> {
        auto got = co_await std::move(reading);
        if (!got) co_return fail(got.error());
        co_return Result<void>{};
      }(download(k / 2));
    });
    for (std::size_t k = 0; k < ups.size(); k += 2) o.up.push_back(std::move(ups[k]));
    for (std::size_t k = 1; k < ups.size(); k += 2) {
      if (!ups[k]) o.up.push_back(std::move(ups[k]));
    }
    co_await (*side_result)->sftp->close();
    home_.engine->pool->close_all();
    co_return o;
  });
  ASSERT_TRUE(out.opened);
  ASSERT_EQ(out.down.size(), std::size(cases));
  ASSERT_EQ(out.up.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    ASSERT_TRUE(out.down[i]) << c.name << ": " << out.down[i].error().message;
    EXPECT_TRUE(*out.down[i] == pattern_bytes(c.size, static_cast<unsigned>(i))) << c.name << " came back changed";
    ASSERT_TRUE(out.up[i]) << c.name << ": " << out.up[i].error().message;
    EXPECT_TRUE(out.attrs[i]) << c.name << ": " << out.attrs[i].error().message;
    EXPECT_TRUE(test::read_file(file("up-" + c.name)) == pattern_bytes(c.size, static_cast<unsigned>(i) + 100))
        << c.name << " arrived changed";
    struct stat st {};
    ASSERT_EQ(::stat(file("up-" + c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << c.name;
    EXPECT_EQ(st.st_mtime, kTime) << c.name;
  }
}

// finish() on each kind of side: a server that refuses the bits and times (FSETSTAT in its denied
// list) still gets every write and the close, and says so in `attrs` alone; only here does the file
// move to `rename_to` in the same job, and on a host it stays where the caller renames it.
TEST_F(CopySides, FinishClosesTheFileWhateverItsBitsAndRenamesOnlyHere) {
  test::SshdOptions strict_options;
  strict_options.extra_config = {"Subsystem sftp internal-sftp -P fsetstat"};
  auto strict = test::Sshd::start(strict_options);
  auto saved = test::save_server_hosts(home_.dir, *strict, {"strict"});
  ASSERT_TRUE(saved) << saved.error().message;
  constexpr std::uint32_t kTime = 1600000000;
  struct Case {
    std::string name;
    std::string host;  // empty: here
    std::optional<std::uint32_t> mode;
    std::optional<std::uint32_t> time;
    bool rename;               // asks for the final name
    std::string attrs_refused; // the start of the attrs error; empty: set
    bool renamed;
  };
  const Case cases[] = {
      {"here-set-and-renamed", "", 0640u, kTime, true, "", true},
      {"here-nothing-to-set-renamed", "", std::nullopt, std::nullopt, true, "", true},
      {"here-set-left-for-the-caller", "", 0640u, kTime, false, "", false},
      {"host-set-caller-renames", "web", 0640u, kTime, true, "", false},
      {"host-refuses-bits", "strict", 0640u, kTime, true, "chmod strict:", false},
      {"host-refuses-time", "strict", std::nullopt, kTime, false, "utime strict:", false},
  };
  // Past what a local target holds back and several WRITE windows' worth of requests on a host.
  const std::string bytes = pattern_bytes((3u << 20) + 5, 7);
  constexpr std::size_t kBlock = 100000;
  struct Out {
    std::vector<Result<FinishOutcome>> finished;
  };
  Out out = test::run_io<Out>([&](asio::io_context&) -> asio::awaitable<Out> {
    Out o;
    for (const Case& c : cases) {
      std::unique_ptr<RemoteSide> remote;
      if (!c.host.empty()) {
        auto acquiring = home_.engine->pool->acquire(c.host);
        auto conn = co_await std::move(acquiring);
        if (!conn) {
          o.finished.push_back(fail(conn.error()));
          continue;
        }
        auto opening = open_remote_side(c.host, *conn, true);
        auto side = co_await std::move(opening);
        if (!side) {
          o.finished.push_back(fail(side.error()));
          continue;
        }
        remote = std::move(*side);
      }
      auto creating = TargetFile::create(remote.get(), file("." + c.name + ".pelk-part").string(), 0600u);
      auto target = co_await std::move(creating);
      if (!target) {
        o.finished.push_back(fail(target.error()));
      } else {
        Result<void> written;
        for (std::size_t at = 0; written && at < bytes.size(); at += kBlock) {
          auto writing = (*target)->write(bytes.substr(at, kBlock));
          written = co_await std::move(writing);
        }
        FinishRequest request;
        request.mode = c.mode;
        request.time = c.time;
        if (c.rename) request.rename_to = file(c.name).string();
        auto finishing = (*target)->finish(std::move(request));
        auto finished = co_await std::move(finishing);
        if (!written) finished = fail(written.error());
        o.finished.push_back(std::move(finished));
      }
      if (remote) {
        co_await remote->sftp->close();
        if (remote->rename_channel) co_await remote->rename_channel->close();
      }
    }
    home_.engine->pool->close_all();
    co_return o;
  });
  ASSERT_EQ(out.finished.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Result<FinishOutcome>& finished = out.finished[i];
    ASSERT_TRUE(finished) << c.name << ": " << finished.error().message;
    EXPECT_EQ(finished->renamed, c.renamed) << c.name;
    if (c.attrs_refused.empty()) {
      EXPECT_TRUE(finished->attrs) << c.name << ": " << finished->attrs.error().message;
    } else {
      ASSERT_FALSE(finished->attrs) << c.name;
      EXPECT_EQ(finished->attrs.error().code, ErrorCode::Remote) << c.name;
      EXPECT_TRUE(finished->attrs.error().message.starts_with(c.attrs_refused)) << finished->attrs.error().message;
    }
    const fs::path temp = file("." + c.name + ".pelk-part");
    const fs::path at = c.renamed ? file(c.name) : temp;
    EXPECT_EQ(fs::exists(temp), !c.renamed) << c.name;
    EXPECT_EQ(fs::exists(file(c.name)), c.renamed) << c.name;
    EXPECT_TRUE(test::read_file(at) == bytes) << c.name << " arrived changed";
    struct stat st {};
    ASSERT_EQ(::stat(at.c_str(), &st), 0) << c.name;
    if (!c.attrs_refused.empty()) {
      // Left as created: never looser than its owner's bits.
      EXPECT_EQ(st.st_mode & 0177, 0u) << c.name;
      EXPECT_NE(st.st_mtime, kTime) << c.name;
      continue;
    }
    if (c.mode) {
      EXPECT_EQ(st.st_mode & 07777, *c.mode) << c.name;
    }
    if (c.time) {
      EXPECT_EQ(st.st_mtime, *c.time) << c.name;
    }
  }
}

}  // namespace
}  // namespace pelk::transfer
