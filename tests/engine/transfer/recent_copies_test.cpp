// The data folder's note of files copied just after their source changed: what one copy notes
// another reads (each RecentCopies here stands for a process of its own), two copies at once keep
// each other's notes, the note stays within its bound, and a note that does not read is named and
// leaves every file to be compared by content, never read as one that notes nothing.
#include "engine/transfer/recent_copies.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/path_text.h"
#include "support/temp_dir.h"

namespace pelk::transfer {
namespace {

constexpr std::uint32_t kWritten = 1'700'000'000;
const std::string kWeb = "web\nSHA256:k";

class RecentCopiesTest : public ::testing::Test {
 protected:
  // The note as a new process finds it.
  std::unique_ptr<RecentCopies> fresh() const {
    auto note = std::make_unique<RecentCopies>(home);
    note->load();
    return note;
  }
  std::string note_text() const { return test::read_file(home.recent_copies_path()); }

  test::TempDir tmp;
  DataDir home{tmp.path()};
};

// A file noted with the size and time it was written with stands for that file alone until a
// comparison settles it; writing it again from a settled source drops it too.
TEST_F(RecentCopiesTest, AMarkStandsForTheSizeAndTimeWrittenUntilSettled) {
  {
    auto first = fresh();
    first->mark(kWeb, "/srv/a", 10, kWritten);
    first->mark(kWeb, "/srv/b", 10, kWritten);
    first->mark("", "/home/u/c", 3, kWritten);
    ASSERT_TRUE(first->save());
  }
  // Each file as a later copy finds it, and whether it is to be compared by content.
  struct Listed {
    std::string path;
    std::uint64_t size;
    std::uint32_t mtime;
  };
  const std::tuple<const char*, Listed, std::string, bool> cases[] = {
      {"the file written", {"/srv/a", 10, kWritten}, kWeb, true},
      {"another size", {"/srv/a", 11, kWritten}, kWeb, false},
      {"another time", {"/srv/a", 10, kWritten + 1}, kWeb, false},
      {"another host key", {"/srv/a", 10, kWritten}, "web\nSHA256:j", false},
      {"this machine", {"/srv/a", 10, kWritten}, "", false},
      {"this machine's own", {"/home/u/c", 3, kWritten}, "", true},
      {"another path", {"/srv/c", 10, kWritten}, kWeb, false},
  };
  auto second = fresh();
  for (const auto& [what, file, place, marked] : cases) {
    EXPECT_EQ(second->is_marked(place, file.path, file.size, file.mtime), marked) << what;
  }
  second->unmark(kWeb, "/srv/a");
  second->unmark(kWeb, "/srv/b");
  ASSERT_TRUE(second->save());

  auto third = fresh();
  EXPECT_FALSE(third->is_marked(kWeb, "/srv/a", 10, kWritten));
  EXPECT_FALSE(third->is_marked(kWeb, "/srv/b", 10, kWritten));
  EXPECT_TRUE(third->is_marked("", "/home/u/c", 3, kWritten));
  EXPECT_EQ(third->damage(), std::nullopt);
}

// A copy that changes nothing writes nothing: no note is made where there was none.
TEST_F(RecentCopiesTest, NothingIsWrittenWhenNothingChanged) {
  auto note = fresh();
  EXPECT_FALSE(note->is_marked(kWeb, "/srv/a", 10, kWritten));
  note->unmark(kWeb, "/srv/a");
  ASSERT_TRUE(note->save());
  EXPECT_FALSE(std::filesystem::exists(home.recent_copies_path()));
  // Marked again as it was: still nothing to write.
  note->mark(kWeb, "/srv/a", 10, kWritten);
  ASSERT_TRUE(note->save());
  const std::string written = note_text();
  note->mark(kWeb, "/srv/a", 10, kWritten);
  ASSERT_TRUE(note->save());
  EXPECT_EQ(note_text(), written);
  EXPECT_EQ(note_text(), "[\n[\"" + recent_copy_key(kWeb, "/srv/a") + "\",10,1700000000]\n]\n");
}

// Two copies that read the note before either saved each keep what the other noted: only their own
// changes are made to the note as it stands when they save.
TEST_F(RecentCopiesTest, TwoCopiesAtOnceKeepEachOthersMarks) {
  {
    auto before = fresh();
    before->mark(kWeb, "/srv/old", 1, kWritten);
    ASSERT_TRUE(before->save());
  }
  auto a = fresh();
  auto b = fresh();
  a->mark(kWeb, "/srv/a", 1, kWritten);
  b->mark(kWeb, "/srv/b", 2, kWritten);
  b->unmark(kWeb, "/srv/old");
  ASSERT_TRUE(a->save());
  ASSERT_TRUE(b->save());
  auto after = fresh();
  EXPECT_TRUE(after->is_marked(kWeb, "/srv/a", 1, kWritten));
  EXPECT_TRUE(after->is_marked(kWeb, "/srv/b", 2, kWritten));
  EXPECT_FALSE(after->is_marked(kWeb, "/srv/old", 1, kWritten));
}

// Past its bound the note forgets those noted first; one noted again is new again.
TEST_F(RecentCopiesTest, TheNoteKeepsTheNewestWithinItsBound) {
  auto note = fresh();
  for (std::size_t i = 0; i <= kRecentCopiesMax; ++i) note->mark(kWeb, "/srv/" + std::to_string(i), 1, kWritten);
  note->mark(kWeb, "/srv/0", 2, kWritten);
  ASSERT_TRUE(note->save());
  auto after = fresh();
  EXPECT_FALSE(after->is_marked(kWeb, "/srv/1", 1, kWritten)) << "the oldest went";
  EXPECT_TRUE(after->is_marked(kWeb, "/srv/2", 1, kWritten));
  EXPECT_TRUE(after->is_marked(kWeb, "/srv/0", 2, kWritten)) << "noted again last";
  EXPECT_TRUE(after->is_marked(kWeb, "/srv/" + std::to_string(kRecentCopiesMax), 1, kWritten));
  auto entries = parse_recent_copies(note_text());
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), kRecentCopiesMax);
}

// What the note noted is not known once it does not read: every file is compared by content, the
// note is named and left as it is, whatever this copy would note.
TEST_F(RecentCopiesTest, ADamagedNoteIsNamedAndLeavesEveryFileToBeCompared) {
  const std::string path = path_utf8(home.recent_copies_path());
  const std::string hint = "delete that file once no copy runs: the files it noted are then compared by size and "
                           "time alone";
  const Error not_a_list{ErrorCode::Io, path + " is not a list of files copied just after they changed", hint};
  struct Case {
    const char* what;
    std::string text;
    std::optional<Error> error;  // none: the read's own error, naming the file
  };
  const std::string key = recent_copy_key(kWeb, "/srv/a");
  const Case cases[] = {
      {"empty", "", not_a_list},
      {"a lone line feed", "\n", not_a_list},
      {"cut short", "[\n[\"" + key + "\",10,17", not_a_list},
      {"not a list", "{}", not_a_list},
      {"a key of another form", "[[\"" + key.substr(1) + "\",10,1]]", not_a_list},
      {"a time past 32 bits", "[[\"" + key + "\",10,4294967296]]", not_a_list},
      {"a negative size", "[[\"" + key + "\",-1,1]]", not_a_list},
      {"a folder in its place", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(home.recent_copies_path());
    if (c.error) {
      tmp.write("copies.recent.json", c.text);
    } else {
      std::filesystem::create_directory(home.recent_copies_path());
    }
    auto note = fresh();
    ASSERT_TRUE(note->damage());
    if (c.error) {
      EXPECT_EQ(*note->damage(), *c.error);
    } else {
      EXPECT_TRUE(note->damage()->message.starts_with("read " + path + ": ")) << note->damage()->message;
      EXPECT_EQ(note->damage()->hint, hint);
    }
    EXPECT_TRUE(note->is_marked(kWeb, "/srv/never-noted", 1, 1));
    note->mark(kWeb, "/srv/b", 1, kWritten);
    ASSERT_TRUE(note->save());
    if (c.error) {
      EXPECT_EQ(note_text(), c.text);
    } else {
      EXPECT_TRUE(std::filesystem::is_directory(home.recent_copies_path()));
    }
  }
}

// A note damaged after this copy read it is not written over with this copy's changes alone.
TEST_F(RecentCopiesTest, ANoteDamagedMeanwhileIsNotWrittenOver) {
  auto note = fresh();
  note->mark(kWeb, "/srv/a", 1, kWritten);
  tmp.write("copies.recent.json", "[\n[\"0123");
  auto saved = note->save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message,
            path_utf8(home.recent_copies_path()) + " is not a list of files copied just after they changed");
  EXPECT_EQ(note_text(), "[\n[\"0123");
}

TEST(RecentCopiesText, ReadsWhatItWritesInAnyLayout) {
  const std::vector<RecentCopy> copies = {{"0123456789abcdef", 0, 0}, {"fedcba9876543210", UINT64_MAX, UINT32_MAX}};
  EXPECT_EQ(parse_recent_copies(format_recent_copies(copies)), copies);
  EXPECT_EQ(format_recent_copies({}), "[]");
  EXPECT_EQ(parse_recent_copies("[]"), std::vector<RecentCopy>{});
  EXPECT_EQ(parse_recent_copies(" [ [\"0123456789abcdef\" , 0,0] ] \n"),
            (std::vector<RecentCopy>{{"0123456789abcdef", 0, 0}}));
}

// Notes written by earlier builds, or by hand, read as JSON reads them: the quick reading of the
// note's own layout takes nothing JSON would refuse and refuses nothing JSON would take.
TEST(RecentCopiesText, ReadsEveryLayoutAsJsonDoes) {
  const std::string k = "0123456789abcdef";
  const std::vector<RecentCopy> one = {{k, 1, 2}};
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::vector<RecentCopy>> entries;
  };
  const Case cases[] = {
      {"spaces of every kind", "\t[\r\n[ \"" + k + "\" ,\n1 ,\n2 ]\n]\n\n", one},
      {"an escaped digit in the key", "[[\"\\u0030123456789abcdef\",1,2]]", one},
      {"the largest size and time", "[[\"" + k + "\",18446744073709551615,4294967295]]",
       std::vector<RecentCopy>{{k, UINT64_MAX, UINT32_MAX}}},
      {"a leading zero", "[[\"" + k + "\",01,2]]", std::nullopt},
      {"a fraction", "[[\"" + k + "\",1.0,2]]", std::nullopt},
      {"an exponent", "[[\"" + k + "\",1e3,2]]", std::nullopt},
      {"a minus zero", "[[\"" + k + "\",-0,2]]", std::nullopt},
      {"upper-case digits", "[[\"0123456789ABCDEF\",1,2]]", std::nullopt},
      {"a size past 64 bits", "[[\"" + k + "\",18446744073709551616,1]]", std::nullopt},
      {"a trailing comma", "[[\"" + k + "\",1,2],]", std::nullopt},
      {"text after the list", "[[\"" + k + "\",1,2]] x", std::nullopt},
      {"a key one digit too long", "[[\"" + k + "0\",1,2]]", std::nullopt},
      {"a fourth member", "[[\"" + k + "\",1,2,3]]", std::nullopt},
      {"an open list", "[[\"" + k + "\",1,2]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_recent_copies(c.text), c.entries);
  }
}

// The key stays the first 16 hex digits of SHA-256 over the place, a NUL and the path, so a note
// written by an earlier build still names the same files.
TEST(RecentCopiesText, AKeyIsTheDigestOfItsPlaceAndPath) {
  EXPECT_EQ(recent_copy_key(kWeb, "/srv/a"), "6a0605e187e2006b");
}

}  // namespace
}  // namespace pelk::transfer
