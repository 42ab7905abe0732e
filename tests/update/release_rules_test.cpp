// The pure rules of the update channel: Base64url, build stamps, release order, Content-Range,
// the bundle digest, block choice and backup names.
#include <gtest/gtest.h>

#include "update/download.h"
#include "update/http_client.h"
#include "update/release_codec.h"
#include "update/update_folder.h"

namespace pelk::update {
namespace {

TEST(UpdateBase64url, OnlyTheCanonicalUnpaddedFormDecodes) {
  // Six characters carry 36 bits and four bytes use 32, so the last four bits must be zero: YWJjZA
  // ends in zeros, YWJjZB sets one and is refused. A fifth character alone cannot fill a byte. In
  // "_-8" the values 63, 62 and 60 give 0xff 0xef with two zero bits left over.
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"YWJj", "abc"}, {"YWJjZA", "abcd"}, {"", ""}, {"YWJjZA==", std::nullopt}, {"YWJjZB", std::nullopt},
      {"YWJjZ", std::nullopt}, {"YW Jj", std::nullopt}, {"YWJj+", std::nullopt}, {"_-8", "\xff\xef"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64url_canonical(c.text), c.bytes) << c.text;
  EXPECT_EQ(encode_base64url("abcd"), "YWJjZA");
}

// 29 February passes in 2024 and not in 2023. Second 60 is accepted, while hour 24 and month 13
// are not.
TEST(UpdateReleaseOrder, StampsAreRealDatesAndTheEpochDecidesFirst) {
  for (auto good : {"20261030.113908", "20240229.120000", "20261030.235960"}) EXPECT_TRUE(is_build_stamp(good)) << good;
  for (auto bad : {"20230229.120000", "20261301.000000", "20261030.240000", "20261030-113908", "20261030.11390"}) {
    EXPECT_FALSE(is_build_stamp(bad)) << bad;
  }
  // Epoch 2 wins with an older stamp. A malformed stamp on either side makes the answer false,
  // even for epoch 5, and equal releases are not newer.
  struct Case {
    ReleaseId candidate, reference;
    bool newer;
  } cases[] = {
      {{2, "20250101.000000"}, {1, "20261030.113908"}, true},
      {{1, "20261030.113909"}, {1, "20261030.113908"}, true},
      {{1, "20261030.113908"}, {1, "20261030.113908"}, false},
      {{5, "2026"}, {1, "20261030.113908"}, false},
      {{1, "20261030.113908"}, {1, ""}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer_release(c.candidate, c.reference), c.newer) << c.candidate.stamp;
}

TEST(UpdateContentRange, ReadsOnlyTheExactForm) {
  // Plus signs before the numbers are accepted, but an unknown total, another letter case or a
  // second blank is not. The last value is two to the power 64, one more than 64 bits hold.
  struct Case {
    const char* value;
    std::optional<ContentRange> range;
  } cases[] = {
      {"bytes 0-0/4194305", ContentRange{0, 0, 4194305}},
      {"bytes +5-+9/+10", ContentRange{5, 9, 10}},
      {"bytes 0-0/*", std::nullopt},
      {"Bytes 0-0/10", std::nullopt},
      {"bytes  0-0/10", std::nullopt},
      {"bytes 0-/10", std::nullopt},
      {"bytes 0-0/18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_content_range(std::string_view(c.value)), c.range) << c.value;
  EXPECT_EQ(parse_content_range(std::nullopt), std::nullopt);
}

TEST(UpdateBundleDigest, IgnoresOrderAndDigestCaseButNotNameCase) {
  const std::string a(64, 'a'), b(64, 'b');
  auto d1 = release_bundle_digest({{"pelk", a}, {"kob", b}});
  EXPECT_EQ(d1, release_bundle_digest({{"kob", b}, {"pelk", a}}));
  EXPECT_EQ(d1, release_bundle_digest({{"kob", std::string(64, 'B')}, {"pelk", a}}));
  EXPECT_NE(d1, release_bundle_digest({{"Kob", b}, {"pelk", a}}));
  // One file hashes exactly its name, a zero byte, its digest and a line feed.
  EXPECT_EQ(release_bundle_digest({{"pelk", a}}), sha256_hex(std::string("pelk") + '\0' + a + '\n'));
  // An empty list takes no special path: nothing is fed to the hash.
  EXPECT_EQ(release_bundle_digest({}), sha256_hex(""));
}

TEST(UpdateBlockChoice, IdleBeatsStalledAndMoreLeftWins) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  const std::uint64_t block = 2000000;
  std::vector<BlockState> table(4);
  // Block 0 has 100 bytes left and a worker silent for five seconds, past the stall time of three.
  // Blocks 1 and 2 are idle with 10 and 50 left. Block 3 has the most left, but its worker moved a
  // second ago. So block 2 is taken, ahead of the stalled one with more to do.
  table[0] = {block - 100, 1, 0, now - seconds(5)};
  table[1] = {block - 10, 0, 0, now};
  table[2] = {block - 50, 0, 0, now};
  table[3] = {0, 1, 0, now - seconds(1)};
  EXPECT_EQ(pick_download_block(table, 4 * block, block, milliseconds(3000), now), 2u);
  // Busy everywhere within the stall time: nothing to take.
  for (auto& b : table) b = {0, 1, 0, now};
  EXPECT_EQ(pick_download_block(table, 4 * block, block, milliseconds(3000), now), std::nullopt);
  // Two workers on a block: never a third, however long it stalled; equal idle blocks: the lower.
  table = {{0, 2, 0, now - hours(1)}, {0, 0, 0, now}, {0, 0, 0, now}, {block, 0, 0, now}};
  // Block 3 is complete, which leaves the equal blocks 1 and 2.
  EXPECT_EQ(pick_download_block(table, 4 * block, block, milliseconds(3000), now), 1u);
}

TEST(UpdateBackupNames, OnlyProgramBackupsInsideTheUpdateFolder) {
  const std::filesystem::path dir = "/opt/pelk";
  // After ".backup" comes either nothing or a dash with at least one digit and nothing but digits.
  // A path that climbs out is refused, and so is a name that is not one of the programs, even with
  // a well-formed backup name.
  struct Case {
    const char* name;
    const char* backup;
    bool accepted;
  } cases[] = {
      {"kob", "kob.backup", true}, {"kob", "kob.backup-20261030113908", true}, {"kob", "kob.backup-", false},
      {"kob", "kob.backup-2026a", false}, {"kob", "kob.backupx", false}, {"kob", "../kob.backup", false},
      {"bash", "bash.backup", false},
  };
  for (const auto& c : cases) {
    auto p = backup_path(dir, c.name, c.backup);
    EXPECT_EQ(p.has_value(), c.accepted) << c.backup;
    if (p) {
      EXPECT_EQ(*p, dir / "pelk.update" / c.backup);
    }
  }
}

}  // namespace
}  // namespace pelk::update
