/*
 * Checks loading remotes from TOML and writing them back. Each test that loads text puts it in a
 * temporary remotes.toml, and the rewriting tests compare the written text exactly, so key order,
 * spacing and array layout are all part of what is checked. Malformed input must give a one-line
 * error with path, position and cause, while a missing file counts as an empty list.
 */
#include "store/remotes_file.h"

#include "support/temp_dir.h"

namespace pelk {
namespace {

using test::TempDir;

// Already in the writer's own layout, since it is compared byte for byte: the two-item protect
// array is spread over lines, while the one-item tags array stays on one.
const std::string kFullFile = R"([[remotes]]
alias = "B"
provider = "r2"
account_id = "acc"
access_key_id = "AKIA1"
path_style = false
protect = [
    "prod/backups",
    "*/keep",
]

[remotes.facts]
conditional_write = true
clock_skew_secs = -3

[[remotes]]
alias = "a"
provider = "minio"
endpoint = "https://minio.local:9000"
region = "us-east-1"
access_key_id = "key"
bucket = "data"
public_url = "https://cdn.example"
read_only = true
group = "lab"
tags = ["s3"]
note = "test box"
expires = "2027-01-01"

[remotes.facts]
)";

TEST(RemotesFile, FullFileRoundTripsByteForByte) {
  TempDir tmp;
  auto remotes = load_remotes_file(tmp.write("remotes.toml", kFullFile));
  ASSERT_TRUE(remotes) << remotes.error().message;
  ASSERT_EQ(remotes->size(), 2u);
  // The field is optional, so a false written in the file is a value of its own and must be
  // written back. The second remote leaves the key out, which the check below sees as no value.
  EXPECT_EQ((*remotes)[0].path_style, false);
  EXPECT_EQ((*remotes)[0].facts->clock_skew_secs, -3);
  EXPECT_FALSE((*remotes)[1].path_style);
  // An empty facts table loads as default facts rather than as none, which is what lets its bare
  // header survive the rewrite.
  EXPECT_EQ((*remotes)[1].facts, RemoteFacts{});
  EXPECT_EQ(*write_remotes_toml(*remotes), kFullFile);
  // An empty list is written as an explicit empty array, not as an empty file.
  EXPECT_EQ(*write_remotes_toml({}), "remotes = []\n");
}

TEST(RemotesFile, UnknownKeysOfTheSiblingToolAreDroppedOnRewrite) {
  TempDir tmp;
  auto remotes = load_remotes_file(tmp.write("remotes.toml", R"(
[[remotes]]
provider = "s3"
new_setting = { a = 1 }
access_key_id = "k"
alias = "r"
read_only = false
tags = []
facts = { last_ok = "x", probe = 5 }
)"));
  ASSERT_TRUE(remotes) << remotes.error().message;
  // Besides new_setting and probe, the false read_only and the empty tags vanish because they
  // equal the defaults. The keys return to the writer's order, and the inline facts become a table
  // of their own.
  EXPECT_EQ(*write_remotes_toml(*remotes),
            "[[remotes]]\nalias = \"r\"\nprovider = \"s3\"\naccess_key_id = \"k\"\n\n[remotes.facts]\nlast_ok = \"x\"\n");
}

TEST(RemotesFile, LoadErrorsNameThePathAndCause) {
  struct Case {
    std::string text, cause;
  };
  // The second case lacks both provider and access_key_id, and only provider is named: the first
  // missing field ends the load.
  const Case cases[] = {
      {"[[remotes]]\nalias = \"r\"\nprovider = \"s3\"\n", "missing field `access_key_id`"},
      {"[[remotes]]\nalias = \"r\"\n", "missing field `provider`"},
      {"[[remotes]]\nalias = \"r\"\nprovider = \"s3\"\naccess_key_id = \"k\"\nread_only = \"no\"\n",
       "invalid type: string \"no\", expected a boolean"},
      {"[[remotes]]\nalias = \"r\"\nprovider = \"s3\"\naccess_key_id = \"k\"\ntags = \"x\"\n",
       "invalid type: string \"x\", expected a sequence"},
      {"[[remotes]]\nalias = \"r\"\nprovider = \"s3\"\naccess_key_id = \"k\"\nfacts = 1\n",
       "invalid type: integer `1`, expected struct RemoteFacts"},
      {"[[remotes]]\nalias = \"r\"\nprovider = \"s3\"\naccess_key_id = \"k\"\nfacts = { clock_skew_secs = \"3\" }\n",
       "invalid type: string \"3\", expected i64"},
      {"remotes = [\"r\"]\n", "invalid type: string \"r\", expected struct Remote"},
      {"remotes = [[\"r\", \"s3\"]]\n", "invalid length 5, expected struct Remote with 16 elements"},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    auto r = load_remotes_file(tmp.write("remotes.toml", c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().code, ErrorCode::Io);
    EXPECT_TRUE(r.error().message.starts_with((tmp / "remotes.toml").string() + ": TOML parse error at line "))
        << r.error().message;
    // The backtick closes a quoted piece of text that stands just before the cause.
    EXPECT_TRUE(r.error().message.ends_with("`: " + c.cause)) << r.error().message;
    // The message must stay on a single line, even though the input it reports on has several.
    EXPECT_EQ(r.error().message.find('\n'), std::string::npos) << r.error().message;
  }
}

TEST(RemotesFile, MissingFileIsEmptyAndNotCreated) {
  TempDir tmp;
  auto r = load_remotes_file(tmp / "remotes.toml");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_FALSE(std::filesystem::exists(tmp / "remotes.toml"));
}

}  // namespace
}  // namespace pelk
