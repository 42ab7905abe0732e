// Output capture: previews at and around the limit, the spool file and its quota, masking across
// blocks, character boundaries, spool names, and the in-use set.
#include "engine/exec/output_capture.h"

#include <sys/stat.h>

#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

using test::read_file;
using test::TempDir;

struct Fixture {
  TempDir dir{"pelk-capture"};
  CaptureOptions options(std::uint64_t max_output, std::uint64_t quota = 1073741824,
                         std::vector<std::string> secrets = {}) const {
    return {.outputs_dir = dir.path(), .label = "web", .secrets = std::move(secrets), .max_output = max_output,
            .file_quota = quota};
  }
  std::size_t files() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++n;
    return n;
  }
};

Truncated capture(const CaptureOptions& options, const std::vector<std::string>& blocks) {
  OutputCapture c(options, "web-stdout");
  for (const auto& b : blocks) c.push(b);
  return c.finish();
}

TEST(OutputCapture, NoOutputMakesNoFile) {
  Fixture f;
  Truncated t = capture(f.options(16000), {});
  EXPECT_EQ(t, Truncated{});
  EXPECT_EQ(f.files(), 0u);
}

TEST(OutputCapture, PreviewAroundTheLimit) {
  Fixture f;
  Truncated whole = capture(f.options(64), {std::string(30, 'a'), std::string(34, 'b')});
  EXPECT_EQ(whole.text, std::string(30, 'a') + std::string(34, 'b'));
  EXPECT_FALSE(whole.truncated);
  EXPECT_EQ(whole.total_bytes, 64u);
  EXPECT_EQ(whole.saved_bytes, 64u);
  ASSERT_TRUE(whole.full_output_path);
  EXPECT_EQ(read_file(*whole.full_output_path), whole.text);
  EXPECT_FALSE(whole.partial_output_path);

  std::string out;
  for (int i = 0; i < 65; ++i) out += static_cast<char>('A' + i % 26);
  Truncated cut = capture(f.options(10), {out});  // 10 is raised to 64: a 25-byte head, 39-byte tail
  EXPECT_TRUE(cut.truncated);
  ASSERT_TRUE(cut.full_output_path);
  EXPECT_EQ(cut.text, out.substr(0, 25) + "\n... [pelk: 1 bytes omitted; full output: " + *cut.full_output_path +
                          "] ...\n" + out.substr(26));
  EXPECT_EQ(read_file(*cut.full_output_path), out);
  struct stat st{};
  ASSERT_EQ(stat(cut.full_output_path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(OutputCapture, LargestPreview) {
  Fixture f;
  std::string big(2 * 1048576, 'x');
  Truncated t = capture(f.options(5000000), {big.substr(0, 1000000), big.substr(1000000)});
  EXPECT_TRUE(t.text.starts_with(std::string(419430, 'x') + "\n... [pelk: " +
                                 std::to_string(big.size() - 419430 - 629146) + " bytes omitted; full output: "));
  EXPECT_TRUE(t.text.ends_with("] ...\n" + std::string(629146, 'x')));
  EXPECT_EQ(std::filesystem::file_size(*t.full_output_path), big.size());
}

TEST(OutputCapture, HeadNeverSplitsACharacter) {
  Fixture f;
  std::string out = std::string(24, 'a') + "\xC3\xA9" + std::string(100, 'b');
  Truncated t = capture(f.options(64), {out});
  EXPECT_TRUE(t.text.starts_with(std::string(24, 'a') + "\n... [pelk: 63 bytes omitted;")) << t.text;
  EXPECT_TRUE(t.text.ends_with(std::string(39, 'b')));
}

std::vector<std::string> one_byte_blocks(std::string_view text) {
  std::vector<std::string> blocks;
  for (char c : text) blocks.emplace_back(1, c);
  return blocks;
}

// Every secret becomes the same six stars whatever its length (a length is itself a secret), a
// value of two bytes or less is never masked, and the longer of two overlapping secrets wins.
TEST(OutputCapture, MasksSecretsAcrossBlocks) {
  Fixture f;
  struct Case {
    std::vector<std::string> blocks;
    std::string text;
  };
  const Case cases[] = {
      {{"my passw", "ord123! and pass"}, "my ******! and ******"},
      {{"password1", "23"}, "******"},
      {{"pas", "s"}, "******"},
      {{"hello there, ok"}, "hello there, ok"},
      {{"no secret here"}, "no secret here"},
      {one_byte_blocks("a password123 then TopS3cretValue."), "a ****** then ******."},
      {{"TopS3cret", "Value", "TopS3cretValueTopS3cretValue"}, std::string(18, '*')},
  };
  for (const auto& c : cases) {
    Truncated t = capture(f.options(16000, 1073741824, {"pass", "", "e", "ok", "password123", "TopS3cretValue"}),
                          c.blocks);
    EXPECT_EQ(t.text, c.text);
    EXPECT_EQ(t.total_bytes, c.text.size());
    ASSERT_TRUE(t.full_output_path);
    EXPECT_EQ(read_file(*t.full_output_path), c.text);
  }
}

TEST(OutputCapture, QuotaLeavesAPartialFile) {
  Fixture f;
  std::string out(250, 'q');
  Truncated within = capture(f.options(16000, 100), {out.substr(0, 120), out.substr(120)});
  EXPECT_EQ(within.text, out);
  EXPECT_FALSE(within.truncated);
  EXPECT_EQ(within.saved_bytes, 100u);
  EXPECT_EQ(within.dropped_bytes, 150u);
  EXPECT_EQ(within.capture_error, "output file quota reached (100 bytes)");
  EXPECT_FALSE(within.full_output_path);
  ASSERT_TRUE(within.partial_output_path);
  EXPECT_EQ(read_file(*within.partial_output_path), std::string(100, 'q'));

  Truncated cut = capture(f.options(100, 100), {out});
  EXPECT_TRUE(cut.truncated);
  EXPECT_NE(cut.text.find("bytes omitted; partial output: " + *cut.partial_output_path), std::string::npos);
}

TEST(OutputCapture, UnwritableFolder) {
  Fixture f;
  auto blocker = f.dir.write("not-a-folder", "x");
  auto options = f.options(16000);
  options.outputs_dir = blocker / "outputs";
  OutputCapture c(options, "web-stdout");
  c.push("hello");
  Truncated t = c.finish();
  EXPECT_EQ(t.text, "hello");
  ASSERT_TRUE(t.capture_error);
  EXPECT_TRUE(t.capture_error->starts_with("Io: ")) << *t.capture_error;
  EXPECT_EQ(t.saved_bytes, 0u);
  EXPECT_EQ(t.dropped_bytes, 5u);
  EXPECT_EQ(t.partial_output_path, c.path_text());
  EXPECT_FALSE(t.full_output_path);
}

TEST(OutputCapture, DecodesAndFiltersAcrossBlocks) {
  Fixture f;
  EXPECT_EQ(capture(f.options(16000), {"\x1b[31mre", "d\x1b[0m \xC3", "\xA9"}).text, "red \xC3\xA9");
  OutputCapture gbk(f.options(16000), "web-stdout");
  gbk.push("\xC4\xE3\xBA\xC3");  // "你好" in GBK
  EXPECT_EQ(gbk.finish().text, "\xE4\xBD\xA0\xE5\xA5\xBD");
  EXPECT_EQ(gbk.detected_encoding(), "gbk");
}

TEST(OutputCapture, SpoolNames) {
  struct Case {
    std::string label;
    std::string name;
  };
  const Case cases[] = {
      {"web-1-stdout", "web-1-stdout-00000000000000ff.log"},
      {"root@db.example:22/x y", "rootdbexample22xy-00000000000000ff.log"},
      {std::string(30, 'a') + "." + std::string(30, 'b'), std::string(30, 'a') + std::string(20, 'b') + "-00000000000000ff.log"},
      {"@@@...", "-00000000000000ff.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(spool_file_name(c.label, 255), c.name);
}

TEST(OutputCapture, PathInUseForTheCapturesLife) {
  Fixture f;
  std::filesystem::path kept, dropped;
  {
    OutputCapture a(f.options(16000), "web-stdout");
    kept = a.spool_path();
    EXPECT_TRUE(kept.filename().string().starts_with("web-stdout-"));
    EXPECT_TRUE(capture_file_in_use(kept));  // before any file exists
    a.push("x");
    a.finish();
    EXPECT_FALSE(capture_file_in_use(kept));
    OutputCapture b(f.options(16000), "web-stderr");
    dropped = b.spool_path();
    b.push("yyyyyyyy");  // all but the 4 bytes held back reach the file
    EXPECT_TRUE(capture_file_in_use(dropped));
  }
  EXPECT_FALSE(capture_file_in_use(dropped));
  EXPECT_EQ(read_file(dropped), "yyyy");  // a dropped capture's file stays on disk
}

}  // namespace
}  // namespace pelk

namespace pelk {
namespace {

// A full disk while the output is saved: everything that fits the preview is still shown whole,
// and the failure is told as a failed save, not as lost output.
TEST(OutputCapture, AFullDiskLosesOnlyTheSavedCopy) {
  Fixture f;
  Truncated t;
  {
    test::FileSizeLimit full(0);
    OutputCapture c(f.options(16000), "web-stdout");
    c.push("hello\n");
    c.push("world\n");
    t = c.finish();
  }
  EXPECT_EQ(t.text, "hello\nworld\n");
  EXPECT_FALSE(t.truncated);
  ASSERT_TRUE(t.capture_error);
  EXPECT_NE(t.capture_error->find("output file write failed"), std::string::npos) << *t.capture_error;
  EXPECT_EQ(t.saved_bytes, 0u);
}

// A disk that fills in the middle of a block: the bytes the file took are counted as saved, so the
// counts tell exactly what the file holds.
TEST(OutputCapture, APartlyWrittenBlockCountsWhatTheFileTook) {
  Fixture f;
  Truncated t;
  {
    test::FileSizeLimit full(10);
    OutputCapture c(f.options(16000), "web-stdout");
    c.push("0123456789abcdefghij\n");
    t = c.finish();
  }
  ASSERT_TRUE(t.partial_output_path);
  EXPECT_EQ(read_file(*t.partial_output_path), "0123456789");
  EXPECT_EQ(t.saved_bytes, 10u);
  EXPECT_EQ(t.dropped_bytes, 11u);
  ASSERT_TRUE(t.capture_error);
  EXPECT_EQ(t.capture_error->rfind("output file write failed: ", 0), 0u) << *t.capture_error;
}

// The write loop: partial writes are repeated and counted; a refused write and a write that takes
// nothing end the block with their own texts.
TEST(OutputCapture, SpoolWritesRepeatPartialWrites) {
  struct Row {
    std::vector<std::optional<std::size_t>> answers;  // nullopt: the write fails
    std::uint64_t saved;
    std::optional<std::string> error;
  };
  const std::vector<Row> rows = {
      {{10}, 10, std::nullopt},
      {{4, 3, 3}, 10, std::nullopt},
      {{4, 0}, 4, "output file stopped accepting data"},
      {{0}, 0, "output file stopped accepting data"},
      {{6, std::nullopt}, 6, "output file write failed: No space left on device"},
  };
  for (const auto& row : rows) {
    std::size_t call = 0;
    auto write_some = [&](std::string_view bytes) -> Result<std::size_t> {
      auto answer = row.answers.at(call++);
      if (!answer) return std::unexpected(error_new(ErrorCode::Io, "No space left on device"));
      return std::min(*answer, bytes.size());
    };
    std::uint64_t saved = 0;
    EXPECT_EQ(write_spool_block(write_some, "0123456789", saved), row.error);
    EXPECT_EQ(saved, row.saved);
    EXPECT_EQ(call, row.answers.size());
  }
}

// Many runs of a chatty command cannot fill the disk: past the folder's cap the oldest saved
// outputs go first, and a run still writing keeps its file.
TEST(OutputCapture, TheFolderCapRemovesTheOldestOutputsFirst) {
  Fixture f;
  const auto now = std::filesystem::file_time_type::clock::now();
  const auto oldest = f.dir.write("web-0000000000000001.log", std::string(400, 'o'));
  const auto older = f.dir.write("web-0000000000000002.log", std::string(400, 'p'));
  std::filesystem::last_write_time(oldest, now - std::chrono::hours(3));
  std::filesystem::last_write_time(older, now - std::chrono::hours(2));

  auto options = f.options(16000);
  options.folder_quota = 1000;
  OutputCapture running(options, "web-stdout");
  running.push(std::string(150, 'r'));  // still being written: never removed
  Truncated t = capture(options, {std::string(300, 'n')});
  EXPECT_FALSE(t.capture_error) << *t.capture_error;
  ASSERT_TRUE(t.full_output_path);
  EXPECT_EQ(read_file(*t.full_output_path), std::string(300, 'n'));
  EXPECT_FALSE(std::filesystem::exists(oldest));
  EXPECT_TRUE(std::filesystem::exists(older));
  EXPECT_TRUE(std::filesystem::exists(running.spool_path()));

  // The next run needs room the older file alone can give.
  Truncated next = capture(options, {std::string(200, 'm')});
  EXPECT_FALSE(next.capture_error) << *next.capture_error;
  EXPECT_FALSE(std::filesystem::exists(older));
  EXPECT_TRUE(std::filesystem::exists(*t.full_output_path));
  EXPECT_TRUE(std::filesystem::exists(running.spool_path()));
  running.push(std::string(10, 'r'));
  Truncated first = running.finish();
  EXPECT_FALSE(first.capture_error) << *first.capture_error;
  EXPECT_EQ(read_file(*first.full_output_path), std::string(160, 'r'));
}

// An output that just finished is never removed to make room: its result is on its way to the
// client, which reads the file next. The newer run's output is not saved instead.
TEST(OutputCapture, TheCapKeepsOutputsThatJustFinished) {
  Fixture f;
  auto options = f.options(100);
  options.folder_quota = 1000;
  Truncated first = capture(options, {std::string(700, 'f')});
  ASSERT_TRUE(first.full_output_path);
  EXPECT_FALSE(capture_file_in_use(*first.full_output_path));
  EXPECT_TRUE(capture_file_kept(*first.full_output_path));
  Truncated second = capture(options, {std::string(700, 's')});
  ASSERT_TRUE(second.capture_error);
  EXPECT_TRUE(second.capture_error->starts_with("output not saved: the outputs folder is at its cap")) << *second.capture_error;
  EXPECT_EQ(read_file(*first.full_output_path), std::string(700, 'f'));
}

// When runs still writing hold the whole cap, a new run's output is shown but not saved, and its
// result says so; no file of its own is left.
TEST(OutputCapture, AFolderFullOfLiveOutputsSavesNothingMore) {
  Fixture f;
  auto options = f.options(16000);
  options.folder_quota = 1000;
  OutputCapture running(options, "web-stdout");
  running.push(std::string(1000, 'r'));  // 996 bytes saved, 4 held back
  Truncated t = capture(options, {"hello\nworld\n"});
  EXPECT_EQ(t.text, "hello\nworld\n");
  EXPECT_FALSE(t.truncated);
  ASSERT_TRUE(t.capture_error);
  EXPECT_EQ(*t.capture_error,
            "output not saved: the outputs folder is at its cap of 1000 bytes, held by runs still writing or just "
            "finished");
  EXPECT_EQ(t.saved_bytes, 0u);
  EXPECT_EQ(t.dropped_bytes, 12u);
  EXPECT_FALSE(t.full_output_path);
  EXPECT_FALSE(t.partial_output_path);
  EXPECT_EQ(f.files(), 1u);
  running.finish();
}

// A server's backspaces and carriage returns are resolved before anyone reads the output: they
// cannot overwrite lines on a reader's terminal, and a secret they spell out is masked.
TEST(OutputCapture, OverwritesAreResolvedAndStillMasked) {
  Fixture f;
  struct Case {
    std::vector<std::string> blocks;
    std::string text;
  };
  const Case cases[] = {
      {{"safe\b\b\b\bEVIL\n"}, "EVIL\n"},
      {{"10%\r", "100%\n"}, "100%\n"},
      {{"pasX\bsword here\n"}, "****** here\n"},
  };
  for (const auto& c : cases) {
    Truncated t = capture(f.options(16000, 1073741824, {"password"}), c.blocks);
    EXPECT_EQ(t.text, c.text);
  }
}

}  // namespace
}  // namespace pelk
