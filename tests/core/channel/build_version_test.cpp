/*
 * Checks the version string built from the stamp, the comparison of protocol parts, and the
 * reading of a token file.
 */
#include "core/channel/build_version.h"

#include <gtest/gtest.h>

#include "core/channel/daemon_token.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

TEST(BuildVersion, CarriesTheStampAndTheProtocol) {
  // The stamp has to be set first, since it becomes the part between `+` and `/`.
  set_build_stamp("1793360350");
  EXPECT_EQ(build_version_string(), "0.4.6+1793360350/2");
}

TEST(BuildVersion, ProtocolsMatchOnThePartAfterTheLastSlash) {
  struct Case {
    const char* a;
    const char* b;
    bool match;
  };
  // "a" and "b" match because neither has a slash, while a protocol on one side only is a
  // mismatch.
  const Case cases[] = {
      {"0.4.6+1/2", "0.5.0+9/2", true}, {"0.4.6+1/2", "0.4.6+1/3", false}, {"a", "b", true},
      {"0.4.6+1/2", "0.4.6", false},    {"x/y/2", "z/2", true},
  };
  for (const auto& c : cases) EXPECT_EQ(protocols_match(c.a, c.b), c.match) << c.a << " vs " << c.b;
}

TEST(DaemonToken, IsTrimmedAndAbsentWhenUnreadable) {
  test::TempDir dir;
  EXPECT_EQ(read_daemon_token(dir / "missing"), std::nullopt);
  EXPECT_EQ(read_daemon_token(dir.write("t1", std::string(32, 'k') + "\r\n")), std::string(32, 'k'));
  // These bytes are not valid UTF-8, and the token then counts as absent, like a missing file.
  EXPECT_EQ(read_daemon_token(dir.write("t2", "\xff\xfe")), std::nullopt);
}

}  // namespace
}  // namespace pelk
