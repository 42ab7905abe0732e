// A verification that finds a destination file other than what was sent: the error names the file
// by its destination path, and its hint suggests -c only to a copy that ran without it.
#include "engine/transfer/copy_digests.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/path_text.h"
#include "support/async_run.h"
#include "support/temp_dir.h"

namespace pelk::transfer {
namespace {

namespace fs = std::filesystem;

TEST(CopyDigests, AFailedVerificationNamesTheDestinationPathAndHintsOnlyAFlagTheCopyLacked) {
  test::TempDir dir("pelk-digests");
  const fs::path copy = dir.path() / "copy";
  std::ofstream(copy, std::ios::binary) << "changed after it was written";
  struct Case {
    const char* name;
    bool checksum;
    const char* hint;
  };
  const Case cases[] = {
      {"a copy by size and time", false,
       "copy again with -c (compares content, not size+mtime); if it persists, check the destination disk (df -h) "
       "and filesystem"},
      {"a copy with --checksum", true, "check the destination disk (df -h) and filesystem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CopyPlan plan;
    plan.files.push_back(PlannedFile{nullptr, "source", path_utf8(copy), "copy", 5, 0644, 1, Decision::New, {}});
    DigestsByPath digests{{path_utf8(copy), std::string(64, '0')}};
    DigestNeeds needs;
    needs.verify = true;
    needs.checksum = c.checksum;
    CopyResult result;
    auto verified = test::run_io<Result<void>>([&](asio::io_context&) -> asio::awaitable<Result<void>> {
      auto verifying = result_digests(plan, nullptr, needs, digests, result);
      co_return co_await std::move(verifying);
    });
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message, "verification failed for 1 file(s): " + path_utf8(copy));
    EXPECT_EQ(verified.error().hint.value_or(""), c.hint);
  }
}

}  // namespace
}  // namespace pelk::transfer
