/*
 * Checks the text rules for PATH lists: normalising and matching one entry, putting a folder first
 * or dropping it, splitting a list for a search, and finding a quote left open. These tests work
 * on strings alone and need no files. Editing cuts a list at each separator, while searching lets
 * quotes protect a separator, so the same text can give different pieces. The last test differs by
 * platform, because what counts as an absolute folder does.
 */
#include "store/path_entries.h"

namespace pelk {
namespace {

// The cases are written with ':' between entries; Windows separates them with ';'.
std::string L(std::string_view text) {
  // Where the separator is already ':' the text comes back unchanged.
  std::string out(text);
  for (char& c : out) {
    if (c == ':') c = kPathListSeparator;
  }
  return out;
}

TEST(PathEntries, NormalisingTrimsQuotesAndSeparatorsAndFoldsCase) {
  struct Case {
    std::string entry;
    std::string normal;
  };
  // Outer blanks go first, then quotes, then trailing separators, and case is folded: the first
  // entry becomes "/opt/Pelk//", then /opt/Pelk//, then /opt/pelk. Blanks uncovered by removing
  // the quotes stay, and a byte that is not valid UTF-8 passes through.
  const Case cases[] = {
      {"  \"/opt/Pelk//\"  ", "/opt/pelk"},
      {"\"\"/x\"\"", "/x"},
      {"/opt/pelk\\\\ ", "/opt/pelk"},
      {"\xE2\x80\x83/\xC3\x89T\xC3\x89/", "/\xC3\xA9t\xC3\xA9"},  // em space, ÉTÉ
      {"\" /spaced \"", " /spaced "},                           // blanks inside quotes stay
      {"   ", ""},
      {"/", ""},
      {"/bad\xff", "/bad\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_path_entry(c.entry), c.normal) << c.entry;
}

TEST(PathEntries, MatchingComparesNormalForms) {
  struct Case {
    std::string entry;
    bool matches;
  };
  const Case cases[] = {
      {"/Program/pelk", true},       {"\"/Program/pelk\"", true}, {" /PROGRAM/pelk\\\\ ", true},
      {"/program/pelk/", true},      {"/Program/pelk2", false},   {"   ", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_entry_matches(c.entry, "/Program/pelk"), c.matches) << c.entry;
  EXPECT_TRUE(path_entry_matches("/\xC3\x89T\xC3\x89", "/\xC3\xA9t\xC3\xA9"));
  // A lone "/" normalises to nothing, and an empty normal form matches no entry, not even an equal
  // one.
  EXPECT_FALSE(path_entry_matches("/", "/"));
}

TEST(PathEntries, AddingPutsTheFolderFirstAndRemovingDropsItAndEmptyPieces) {
  const std::string folder = "/Program/pelk";
  struct Case {
    std::string current;
    std::string added;
    std::string removed;
  };
  // In the first case the differently written copy and the empty piece between the two colons are
  // dropped, then the folder goes in front. $HOME is left unexpanded. A piece holding only a blank
  // is not empty and stays.
  const Case cases[] = {
      {"/tools:/PROGRAM/pelk/::$HOME/bin", "/Program/pelk:/tools:$HOME/bin", "/tools:$HOME/bin"},
      {"", "/Program/pelk", ""},
      {"/Program/pelk", "/Program/pelk", ""},
      {"/x::/y", "/Program/pelk:/x:/y", "/x:/y"},
      {":/x:", "/Program/pelk:/x", "/x"},
      {"/x: :/y", "/Program/pelk:/x: :/y", "/x: :/y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_with_folder_first(L(c.current), folder), L(c.added)) << c.current;
    EXPECT_EQ(path_without_folder(L(c.current), folder), L(c.removed)) << c.current;
  }
}

TEST(PathEntries, SearchEntriesHonourQuotesAndKeepTheLastEmptyOne) {
  using V = std::vector<std::string>;
  // The separator inside the quotes does not split, and the quotes themselves are dropped.
  EXPECT_EQ(path_search_entries(L("/windows:\"/has:semi\":/program/pelk")),
            (V{"/windows", L("/has:semi"), "/program/pelk"}));
  EXPECT_EQ(path_search_entries(L("/a:")), (V{"/a", ""}));
  // An empty path still yields one empty entry, just as a trailing separator does.
  EXPECT_EQ(path_search_entries(""), (V{""}));
}

TEST(PathEntries, AnUnclosedQuoteIsTheFirstOddPieceLeftUnpaired) {
  struct Case {
    std::string path;
    std::optional<std::string> piece;
  };
  // Pieces are cut at each separator, and those with an odd number of quotes pair up in order. In
  // the last case "/b opens and /c" closes, so "/d is left over and is returned with its leading
  // blanks.
  const Case cases[] = {
      {"/bin:\"/odd:/x", "\"/odd"},
      {"\"/a:/b\"", std::nullopt},  // two odd pieces cancel out
      {"\"/a\":/b", std::nullopt},
      {"/a:\"/b:/c\":  \"/d", "  \"/d"},
  };
  for (const auto& c : cases) EXPECT_EQ(unclosed_quote_piece(L(c.path)), c.piece) << c.path;
}

#ifdef _WIN32
TEST(PathEntries, OnWindowsOnlyDriveAndUncPathsAreSearchedForTheExe) {
  struct Case {
    std::string entry;
    std::optional<std::string> candidate;
  };
  // C:foo depends on the current folder of drive C and \foo on the current drive, so neither names
  // a fixed place. Variables are not expanded.
  const Case cases[] = {
      {"C:\\Program\\pelk", "C:\\Program\\pelk\\pelk.exe"},
      {" \"c:/tools/\" ", "c:/tools/pelk.exe"},
      {"\\\\server\\share", "\\\\server\\share\\pelk.exe"},
      {"C:foo", std::nullopt},
      {"\\foo", std::nullopt},
      {"bin", std::nullopt},
      {".", std::nullopt},
      {"%USERPROFILE%\\bin", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(program_candidate(c.entry), c.candidate) << c.entry;
}
#else
TEST(PathEntries, OnlyAbsoluteEntriesAreSearched) {
  struct Case {
    std::string entry;
    std::optional<std::string> candidate;
  };
  // Blanks, quotes and the trailing slash are removed before the program name is appended.
  // $HOME/bin is taken literally, so it counts as relative.
  const Case cases[] = {
      {"/opt/p", "/opt/p/pelk"}, {" \"/opt/p/\" ", "/opt/p/pelk"}, {"bin", std::nullopt},
      {".", std::nullopt},       {"$HOME/bin", std::nullopt},      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(program_candidate(c.entry), c.candidate) << c.entry;
}
#endif

}  // namespace
}  // namespace pelk
