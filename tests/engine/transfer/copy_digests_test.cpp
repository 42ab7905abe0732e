// A verification that finds a destination file other than what was sent: the error names the file
// by its path inside the copied tree (after the host's name on a host), and its hint suggests -c
// only to a copy that ran without it.
#include "engine/transfer/copy_digests.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/server_engine.h"
#include "platform/path_text.h"
#include "support/async_run.h"
#include "support/temp_dir.h"

namespace pelk::transfer {
namespace {

namespace fs = std::filesystem;

class CopyDigests : public test::ServerEngineTest {};

TEST_F(CopyDigests, AFailedVerificationNamesTheDestinationFileAndHintsOnlyAFlagTheCopyLacked) {
  test::TempDir dir("pelk-digests");
  const fs::path copy = dir.path() / "a" / "b.txt";
  fs::create_directories(copy.parent_path());
  std::ofstream(copy, std::ios::binary) << "changed after it was written";
  const std::string both_hints =
      "copy again with -c (compares content, not size+mtime); if it persists, check the destination disk (df -h) "
      "and filesystem";
  const std::string disk_hint = "check the destination disk (df -h) and filesystem";
  struct Case {
    const char* name;
    bool on_host;
    const char* rel_path;
    bool checksum;
    std::string message;
    std::string hint;
  };
  const Case cases[] = {
      {"a file here, by size and time", false, "a/b.txt", false, "verification failed for 1 file(s): a/b.txt",
       both_hints},
      {"a file here, with --checksum", false, "a/b.txt", true, "verification failed for 1 file(s): a/b.txt", disk_hint},
      {"one file copied alone", false, "b.txt", false, "verification failed for 1 file(s): b.txt", both_hints},
      {"a file on a host", true, "a/b.txt", false, "verification failed for 1 file(s): web:a/b.txt", both_hints},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CopyPlan plan;
    plan.files.push_back(PlannedFile{nullptr, "source", path_utf8(copy), c.rel_path, 5, 0644, 1, Decision::New, {}});
    DigestsByPath digests{{path_utf8(copy), std::string(64, '0')}};
    DigestNeeds needs;
    needs.verify = true;
    needs.checksum = c.checksum;
    CopyResult result;
    auto verified = test::run_io<Result<void>>([&](asio::io_context&) -> asio::awaitable<Result<void>> {
      std::unique_ptr<RemoteSide> side;
      if (c.on_host) {
        auto acquiring = home_.engine->pool->acquire("web");
        auto conn = co_await std::move(acquiring);
        if (!conn) co_return fail(conn.error());
        auto opening = open_remote_side("web", *conn, false);
        auto opened = co_await std::move(opening);
        if (!opened) co_return fail(opened.error());
        side = std::move(*opened);
      }
      auto verifying = result_digests(plan, side.get(), needs, digests, result);
      Result<void> outcome = co_await std::move(verifying);
      if (side) co_await side->sftp->close();
      home_.engine->pool->close_all();
      co_return outcome;
    });
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message, c.message);
    EXPECT_EQ(verified.error().hint.value_or(""), c.hint);
    EXPECT_FALSE(result.verified);
  }
}

}  // namespace
}  // namespace pelk::transfer
