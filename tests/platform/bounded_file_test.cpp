// Whole-file reads with a bound: what fits is read, what does not is refused naming file and size.
#include "platform/bounded_file.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace pelk {
namespace {

using test::TempDir;

// The phrase and the code both surface in a refusal: "a test" is spliced in before "file may
// have", and Secret marks a file over the bound. A file that cannot be opened keeps Io, as the
// missing one below shows.
constexpr FileBound kTen{10, "a test", ErrorCode::Secret};

TEST(BoundedFile, ReadsWhatFitsAndRefusesWhatDoesNot) {
  TempDir tmp;
  struct Case {
    std::string name;
    std::uint64_t size;
    std::optional<std::string> message;  // none: read whole
  };
  const Case cases[] = {
      {"empty", 0, std::nullopt},
      {"at the bound", 10, std::nullopt},
      {"one byte past", 11, "{} is 11 bytes, more than the 10 bytes a test file may have"},
      {"far past (sparse)", 1ull << 40, "{} is 1099511627776 bytes, more than the 10 bytes a test file may have"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = tmp / "f";
    std::ofstream(path).flush();
    // Only the length is set, no content is written, so the 2^40-byte case needs hardly any disk
    // where sparse files are supported. The file must exist first, hence the empty stream above.
    std::filesystem::resize_file(path, c.size);
    auto r = read_bounded_file(path, kTen);
    if (!c.message) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->size(), c.size);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::Secret);
    std::string message = *c.message;
    // The path is known only at run time, so it takes the place of the two characters "{}" that
    // open each expected message.
    message.replace(0, 2, path.string());
    EXPECT_EQ(r.error().message, message);
    EXPECT_TRUE(names_file(r.error(), path));
    // An error that already names the path comes back unchanged, while the one for the missing
    // file below gains "read <path>: " in front.
    EXPECT_EQ(naming_file(r.error(), path), r.error()) << "named once";
  }
  auto missing = read_bounded_file(tmp / "none", kTen);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::Io);
  EXPECT_EQ(naming_file(missing.error(), tmp / "none").message,
            "read " + (tmp / "none").string() + ": " + missing.error().message);
  auto null_device = read_bounded_file("/dev/null", kTen);
  ASSERT_TRUE(null_device);
  EXPECT_EQ(*null_device, "");
}

}  // namespace
}  // namespace pelk
