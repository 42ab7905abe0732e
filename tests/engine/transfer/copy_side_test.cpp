// The sides of a copy against a real sshd (on this machine, so remote paths are paths here too):
// renames with and without the posix-rename channel, remote hashing of odd names, and the error
// every failed copy operation becomes.
#include "engine/transfer/copy_side.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/files/file_helpers.h"
#include "engine/server_engine.h"
#include "engine/transfer/copy_engine.h"

namespace pelk::transfer {
namespace {

namespace fs = std::filesystem;

void write_all(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(TransferError, FoldsCodesAndHints) {
  RemoteSide web;
  web.alias = "web1";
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

TEST_F(CopySides, RemoteHashesKeepOddNamesAndSkipWhatIsNoFile) {
  write_all(file("a b 'q'.txt"), "abc");
  write_all(file("-dash"), "");
  fs::create_directory(file("dir"));
  using Table = std::map<std::string, std::string>;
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
    std::vector<std::string> paths = {file("a b 'q'.txt").string(), file("-dash").string(), file("dir").string(),
                                      file("line\nfeed").string(), file("nope").string()};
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
  ASSERT_TRUE(out.table);
  EXPECT_EQ(out.table->size(), 2u);
  EXPECT_EQ(out.table->at(file("a b 'q'.txt").string()), sha256_hex("abc"));
  EXPECT_EQ(out.table->at(file("-dash").string()), sha256_hex(""));
  ASSERT_TRUE(out.prefix);
  EXPECT_EQ(*out.prefix, sha256_hex("ab"));
  ASSERT_TRUE(out.missing);
  EXPECT_EQ(*out.missing, sha256_hex(""));
}

}  // namespace
}  // namespace pelk::transfer
