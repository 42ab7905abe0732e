// The table of partial files the copies of one process write: a claim takes all its files or none,
// a file held by one copy is refused to another with the holder's name, and a claim that goes frees
// its files.
#include "engine/transfer/part_claims.h"

#include <gtest/gtest.h>

namespace pelk::transfer {
namespace {

using namespace std::string_literals;

TEST(PartClaims, AFileIsWrittenByOneCopyAtATime) {
  PartClaims table;
  auto first = table.claim({"h\0/a"s, "h\0/b"s}, "a -> web:/x");
  ASSERT_TRUE(first);
  EXPECT_EQ(table.size(), 2u);

  struct Case {
    std::vector<std::string> keys;
    bool granted;
  };
  const Case cases[] = {
      {{"h\0/c"s, "h\0/b"s}, false},  // one taken file refuses the whole claim
      {{"other\0/a"s}, true},       // the same path on another side is another file
      {{"h\0/c"s, "h\0/c"s}, true},  // the same file twice in one claim is one claim
  };
  std::vector<PartClaims::Hold> held;
  for (const auto& c : cases) {
    auto claimed = table.claim(c.keys, "second");
    EXPECT_EQ(claimed.has_value(), c.granted);
    if (claimed) {
      held.push_back(std::move(*claimed));
    } else {
      EXPECT_EQ(claimed.error().key, "h\0/b"s);
      EXPECT_EQ(claimed.error().holder, "a -> web:/x");
    }
  }
  EXPECT_EQ(table.size(), 4u);
  // "h\0/c" of the refused claim was never taken: the third claim got it.
  held.clear();
  EXPECT_EQ(table.size(), 2u);
  { PartClaims::Hold gone = std::move(*first); }
  EXPECT_EQ(table.size(), 0u);
  EXPECT_TRUE(table.claim({"h\0/a"s}, "third"));
}

}  // namespace
}  // namespace pelk::transfer
