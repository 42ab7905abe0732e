/*
 * Checks how long output is cut to a byte limit and, when a data folder is given, saved whole. The
 * result carries the shortened text, the original size and the path of the saved copy. The notice
 * between head and tail comes on top of the limit. Saving depends on an existing outputs folder,
 * and without it the text is still shortened.
 */
#include "core/text/truncate.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "support/temp_dir.h"

namespace pelk {
namespace {

// The digit at position i is i % 10, so a slice taken from the wrong place usually shows.
std::string digits(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('0' + i % 10);
  return s;
}

TEST(TruncateAndSaveOutput, ShortTextComesBackWhole) {
  // A limit of 0 means no limit, and a text exactly as long as the limit is not cut.
  for (auto [len, limit] : {std::pair<std::size_t, std::uint64_t>{5000, 0}, {10, 10}, {0, 10}}) {
    std::string text = digits(len);
    auto r = truncate_and_save_output(text, limit, std::nullopt, "h-stdout");
    EXPECT_EQ(r.text, text);
    EXPECT_FALSE(r.truncated);
    EXPECT_EQ(r.total_bytes, len);
    EXPECT_EQ(r.full_output_path, std::nullopt);
  }
}

TEST(TruncateAndSaveOutput, HeadTwoFifthsTailTheRest) {
  struct Case {
    std::string text;
    std::uint64_t limit;
    std::string head, tail;
    std::size_t omitted;
  };
  const std::string hundred = digits(100);
  const std::string wide = "ab\xE4\xB8\xAD" + std::string(20, 'x');  // a 3-byte character at bytes 2..4
  // The head gets limit * 2 / 5 rounded down, so limits 1 and 2 leave it empty. The tail gets what
  // the head did not use: in the wide case the head shrinks from 4 to 2 bytes, the tail takes 10 -
  // 2 = 8, and 25 - 10 = 15 are omitted.
  const Case cases[] = {
      {hundred, 10, hundred.substr(0, 4), hundred.substr(94), 90},
      {hundred, 1, "", hundred.substr(99), 99},
      {hundred, 2, "", hundred.substr(98), 98},
      // Head cut at byte 4 falls inside the character: it goes to neither side.
      {wide, 10, "ab", std::string(8, 'x'), 15},
  };
  for (const auto& c : cases) {
    auto r = truncate_and_save_output(c.text, c.limit, std::nullopt, "h");
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(r.total_bytes, c.text.size());
    EXPECT_EQ(r.text, c.head + "\n\n... [pelk: " + std::to_string(c.omitted) + " bytes omitted] ...\n\n" + c.tail)
        << c.limit;
  }
}

TEST(TruncateAndSaveOutput, SavesTheWholeTextUnderOutputs) {
  test::TempDir data;
  std::filesystem::create_directory(data / "outputs");
  const std::string text = digits(100);
  auto r = truncate_and_save_output(text, 10, data.path(), "web-01 / stdout");
  ASSERT_TRUE(r.full_output_path);
  std::filesystem::path saved = *r.full_output_path;
  EXPECT_EQ(saved.parent_path(), data / "outputs");
  EXPECT_EQ(test::read_file(saved), text);
  // {yyyymmdd-hhmmss}-{label}-{4 random}.txt
  const std::string name = saved.filename().string();
  // Must hold before the fixed positions below mean anything: the 15-character stamp and a dash
  // put the label at 16.
  ASSERT_EQ(name.size(), 15 + 1 + 15 + 1 + 4 + 4) << name;
  // The space, the slash and the second space each become an underscore, so the label cannot add a
  // folder level.
  EXPECT_EQ(name.substr(16, 15), "web-01___stdout");
  EXPECT_TRUE(name.ends_with(".txt"));
  EXPECT_EQ(r.text, "0123\n\n... [pelk: 90 bytes omitted; full output saved to " + saved.string() + "] ...\n\n" +
                        text.substr(94));
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  // Group and others must have no permission bits on the saved output.
  EXPECT_EQ(st.st_mode & 077, 0u);
#endif
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data / "outputs"), {}), 1);  // no temporaries left
}

TEST(TruncateAndSaveOutput, LabelIsCutAndFolderMayBeMissing) {
  test::TempDir data;
  std::filesystem::create_directory(data / "outputs");
  auto r = truncate_and_save_output(digits(50), 10, data.path(), std::string(50, 'L') + "é");
  ASSERT_TRUE(r.full_output_path);
  // The dashes on both sides prove that exactly 40 characters of the label were kept.
  EXPECT_NE(r.full_output_path->find("-" + std::string(40, 'L') + "-"), std::string::npos);

  test::TempDir bare;  // no outputs folder
  auto s = truncate_and_save_output(digits(50), 10, bare.path(), "x");
  EXPECT_TRUE(s.truncated);
  EXPECT_EQ(s.full_output_path, std::nullopt);
  // The bracket right after "omitted" shows that the notice names no file.
  EXPECT_NE(s.text.find("[pelk: 40 bytes omitted] "), std::string::npos);
}

}  // namespace
}  // namespace pelk
