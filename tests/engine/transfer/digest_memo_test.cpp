// The digests a copy keeps between runs: found only for the same place, path, size and time, never
// for a file that may still be changing, and forgotten when a copy writes or removes the path.
#include "engine/transfer/digest_memo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace pelk::transfer {
namespace {

constexpr std::uint32_t kListedAt = 1'700'000'000;
const std::string kDigest(64, 'a');

TEST(DigestMemo, FindsOnlyTheSameFileUnchangedBySizeAndTime) {
  DigestMemo memo(16);
  memo.remember("web\nSHA256:k", "/srv/a.txt", 10, kListedAt - 60, kDigest, kListedAt);
  struct Case {
    const char* what;
    std::string place;
    std::string path;
    std::uint64_t size;
    std::uint32_t mtime;
    bool found;
  };
  const Case cases[] = {
      {"the same file", "web\nSHA256:k", "/srv/a.txt", 10, kListedAt - 60, true},
      {"another size", "web\nSHA256:k", "/srv/a.txt", 11, kListedAt - 60, false},
      {"another time", "web\nSHA256:k", "/srv/a.txt", 10, kListedAt - 59, false},
      {"another path", "web\nSHA256:k", "/srv/b.txt", 10, kListedAt - 60, false},
      {"this machine", "", "/srv/a.txt", 10, kListedAt - 60, false},
      {"another host key", "web\nSHA256:j", "/srv/a.txt", 10, kListedAt - 60, false},
  };
  for (const auto& c : cases) {
    auto found = memo.find(c.place, c.path, c.size, c.mtime);
    EXPECT_EQ(found.has_value(), c.found) << c.what;
    if (found) {
      EXPECT_EQ(*found, kDigest) << c.what;
    }
  }
}

// A time within two seconds of the listing, or after it, may belong to a file still being written:
// its next bytes could keep both size and time.
TEST(DigestMemo, AFileThatMayStillChangeIsNotKept) {
  struct Case {
    std::int64_t age;  // seconds before the listing began
    bool kept;
  };
  const Case cases[] = {{3, true}, {2, false}, {1, false}, {0, false}, {-5, false}, {100000, true}};
  for (const auto& c : cases) {
    DigestMemo memo(16);
    const auto mtime = static_cast<std::uint32_t>(static_cast<std::int64_t>(kListedAt) - c.age);
    memo.remember("", "/a", 1, mtime, kDigest, kListedAt);
    EXPECT_EQ(memo.find("", "/a", 1, mtime).has_value(), c.kept) << c.age;
  }
  DigestMemo memo(16);
  memo.remember("", "/a", 1, kListedAt - 60, "", kListedAt);
  EXPECT_FALSE(memo.find("", "/a", 1, kListedAt - 60)) << "an empty digest";
}

// The memo keeps a digest as its 32 bytes: what comes back is the same lower-case text, and a text
// that is not one (whatever a host printed) is not kept rather than kept altered.
TEST(DigestMemo, GivesBackTheDigestTextItWasGivenAndKeepsNoOtherText) {
  const std::string digest = "0123456789abcdef00ff7f80a5c3e1d2b4f6081a2c3e4d5f60718293a4b5c6d7";
  struct Case {
    std::string digest;
    bool kept;
  };
  const Case cases[] = {{digest, true},
                        {std::string(64, 'f'), true},
                        {std::string(64, '0'), true},
                        {"0123456789ABCDEF00ff7f80a5c3e1d2b4f6081a2c3e4d5f60718293a4b5c6d7", false},
                        {digest.substr(0, 63), false},
                        {digest + "0", false},
                        {std::string(63, 'a') + "g", false}};
  for (const auto& c : cases) {
    DigestMemo memo(16);
    memo.remember("h", "/a", 1, kListedAt - 60, c.digest, kListedAt);
    const auto found = memo.find("h", "/a", 1, kListedAt - 60);
    EXPECT_EQ(found.has_value(), c.kept) << c.digest;
    if (found) {
      EXPECT_EQ(*found, c.digest);
    }
  }
}

TEST(DigestMemo, ForgettingAFileForgetsItAloneAndAFolderEveryFileOfItsPlace) {
  DigestMemo memo(16);
  const char* const paths[] = {"/t", "/t/a", "/t2", "/u/t"};
  for (const char* path : paths) memo.remember("h", path, 1, kListedAt - 60, kDigest, kListedAt);
  memo.remember("", "/t", 1, kListedAt - 60, kDigest, kListedAt);
  memo.forget_file("h", "/t");
  struct Case {
    std::string place;
    const char* path;
    bool kept;
  };
  const Case files[] = {{"h", "/t", false}, {"h", "/t/a", true}, {"h", "/t2", true}, {"h", "/u/t", true}, {"", "/t", true}};
  for (const auto& c : files) EXPECT_EQ(memo.find(c.place, c.path, 1, kListedAt - 60).has_value(), c.kept) << c.path;

  memo.forget_tree("h");
  const Case tree[] = {{"h", "/t/a", false}, {"h", "/t2", false}, {"h", "/u/t", false}, {"", "/t", true}};
  for (const auto& c : tree) EXPECT_EQ(memo.find(c.place, c.path, 1, kListedAt - 60).has_value(), c.kept) << c.path;
  EXPECT_EQ(memo.size(), 1u);
}

// Tens of thousands of files are kept apart: no path finds another's digest.
TEST(DigestMemo, ManyFilesEachFindTheirOwnDigest) {
  DigestMemo memo(40'000);
  auto digest_of = [](int i) {
    std::string text = std::to_string(i);
    return std::string(64 - text.size(), '0') + text;
  };
  for (int i = 0; i < 40'000; ++i) {
    memo.remember("h", "/srv/d" + std::to_string(i / 10) + "/f" + std::to_string(i % 10), 1, kListedAt - 60,
                  digest_of(i), kListedAt);
  }
  EXPECT_EQ(memo.size(), 40'000u);
  for (int i = 0; i < 40'000; ++i) {
    const auto found = memo.find("h", "/srv/d" + std::to_string(i / 10) + "/f" + std::to_string(i % 10), 1, kListedAt - 60);
    ASSERT_TRUE(found) << i;
    ASSERT_EQ(*found, digest_of(i)) << i;
  }
  EXPECT_FALSE(memo.find("", "/srv/d0/f0", 1, kListedAt - 60));
  EXPECT_FALSE(memo.find("h", "/srv/d0/f10", 1, kListedAt - 60));
}

TEST(DigestMemo, ReplacesAnEntryInPlaceAndPastItsBoundForgetsWhatWasNotUsedSince) {
  DigestMemo memo(6);
  const std::string first[] = {"/a", "/b", "/c", "/d", "/e", "/f"};
  for (const auto& path : first) memo.remember("", path, 1, kListedAt - 60, kDigest, kListedAt);
  memo.remember("", "/f", 2, kListedAt - 60, std::string(64, 'b'), kListedAt);
  EXPECT_EQ(memo.size(), 6u);
  EXPECT_EQ(memo.find("", "/f", 2, kListedAt - 60), std::string(64, 'b'));
  EXPECT_FALSE(memo.find("", "/f", 1, kListedAt - 60));

  // Full: /g takes the place of one of the six. Two of those left are used again, so the next
  // three new files take the places of the three that were not.
  memo.remember("", "/g", 1, kListedAt - 60, kDigest, kListedAt);
  EXPECT_EQ(memo.size(), 6u);
  std::vector<std::string> used;
  for (const auto& path : first) {
    if (used.size() < 2 && memo.find("", path, path == "/f" ? 2 : 1, kListedAt - 60)) used.push_back(path);
  }
  ASSERT_EQ(used.size(), 2u);
  for (const char* path : {"/h", "/i", "/j"}) memo.remember("", path, 1, kListedAt - 60, kDigest, kListedAt);
  EXPECT_EQ(memo.size(), 6u);
  for (const auto& path : first) {
    const bool kept = memo.find("", path, path == "/f" ? 2 : 1, kListedAt - 60).has_value();
    EXPECT_EQ(kept, std::find(used.begin(), used.end(), path) != used.end()) << path;
  }
  for (const char* path : {"/g", "/h", "/i", "/j"}) EXPECT_TRUE(memo.find("", path, 1, kListedAt - 60)) << path;
}

// The daemon's memo holds a tree of 30,000 files copied down and up in turn, and two such trees
// copied in turn one way: after each tree's first copy every digest is found, none hashed again.
// Copies of other trees before may push those digests out, but only the first round hashes again.
TEST(DigestMemo, TreesCopiedInTurnKeepTheirDigests) {
  constexpr int kFiles = 30'000;
  auto path_of = [](const std::string& tree, int i) {
    return tree + "/d" + std::to_string(i / 10) + "/f" + std::to_string(i % 10);
  };
  using Turns = std::vector<std::pair<std::string, std::string>>;  // place and tree of each copy's source
  const Turns both_trees_both_ways = {{"h", "/srv/t"}, {"", "/home/u/t"}, {"h", "/srv/u"}, {"", "/home/u/u"}};
  struct Case {
    std::string name;
    Turns before;  // copied once before the rounds
    Turns turns;
    bool first_round_hashes_all;
  };
  const Case cases[] = {
      {"one tree down and up", {}, {{"h", "/srv/t"}, {"", "/home/u/t"}}, true},
      {"two trees down", {}, {{"h", "/srv/t"}, {"h", "/srv/u"}}, true},
      {"two trees up", {}, {{"", "/home/u/t"}, {"", "/home/u/u"}}, true},
      {"one tree down and up, after both both ways", both_trees_both_ways, {{"h", "/srv/t"}, {"", "/home/u/t"}}, false},
      {"two trees down, after both both ways", both_trees_both_ways, {{"h", "/srv/t"}, {"h", "/srv/u"}}, false},
      {"two trees up, after both both ways", both_trees_both_ways, {{"", "/home/u/t"}, {"", "/home/u/u"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DigestMemo memo(kDigestMemoFiles);
    auto copy_all = [&](const Turns& turns) {
      std::size_t hashed = 0;
      for (const auto& [place, tree] : turns) {
        for (int i = 0; i < kFiles; ++i) {
          const std::string path = path_of(tree, i);
          if (memo.find(place, path, 1, kListedAt - 60)) continue;
          ++hashed;
          memo.remember(place, path, 1, kListedAt - 60, kDigest, kListedAt);
        }
      }
      return hashed;
    };
    copy_all(c.before);
    for (int round = 0; round < 3; ++round) {
      const std::size_t hashed = copy_all(c.turns);
      if (round > 0) {
        EXPECT_EQ(hashed, 0u) << "round " << round;
      } else if (c.first_round_hashes_all) {
        EXPECT_EQ(hashed, c.turns.size() * kFiles);
      }
    }
    EXPECT_LE(memo.size(), kDigestMemoFiles);
  }
}

}  // namespace
}  // namespace pelk::transfer
