/*
 * Checks that hosts files are read into records and written back in one fixed layout. Text goes
 * through a temporary file to the loader, and the records then go to the writer, whose output is
 * compared byte for byte. Reading is lenient about layout, unknown keys and a missing file, but
 * strict about value types and required fields. Load errors are expected to give the path, and for
 * bad TOML or bad values also the position and cause, on a single line.
 */
#include "store/hosts_file.h"

#include "store/record_toml.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

using test::TempDir;

// A file exactly as the system writes it, every field and form exercised.
const std::string kFullFile = R"([[hosts]]
alias = "db"
host = "10.0.0.7"
port = 2222
user = "admin"
key = 'C:\Keys\id_ed25519'
key_name = "deploy"
jump = "bastion,ops@j2:22"
group = "aws/tokyo"
tags = [
    "prod",
    "imported",
]
note = 'owner: "ops" team'
encoding = "gbk"
proxy_command = "nc %h %p"
identity_files = ["/k/one"]
certificate = "/k/one-cert.pub"
identities_only = false
host_key_alias = "db-key"
host_key_policy = "strict"
known_hosts_files = [
    "/k/kh1",
    "/k/kh2",
]
legacy_algos = true
config_errors = ["macs: not implemented"]
config_warnings = [
    "batchmode: use pelk config/command options; OpenSSH setting is not applied",
    "sendenv: not implemented; OpenSSH setting is not applied",
]
compression = false
expires = "2026-10-10T00:00:00+08:00"

[hosts.facts]
os = "Linux"
kernel = "6.1.0"
last_ok = "2026-10-30T11:39:08.123+08:00"
last_addr = "10.0.0.7:2222"

[hosts.algorithms]
ciphers = "+aes128-cbc"
kexalgorithms = "^curve25519-sha256"

[[hosts]]
alias = "web"
host = "web.example"
port = 22
user = "root"

[hosts.facts]
)";

// Sets just the fields a file must give; the port is left at its default of 22.
Host minimal(std::string alias) {
  Host h;
  h.alias = std::move(alias);
  h.host = "10.0.0.5";
  h.user = "root";
  return h;
}

// Each call writes to the same hosts.toml in tmp, so a later call in a test replaces the earlier
// text.
Result<std::vector<Host>> load_text(const TempDir& tmp, const std::string& text) {
  return load_hosts_file(tmp.write("hosts.toml", text));
}

TEST(HostsFile, FullFileRoundTripsByteForByte) {
  TempDir tmp;
  auto hosts = load_text(tmp, kFullFile);
  ASSERT_TRUE(hosts) << hosts.error().message;
  ASSERT_EQ(hosts->size(), 2u);
  const Host& db = (*hosts)[0];
  EXPECT_EQ(db.port, 2222);
  // The file has this value in single quotes, where TOML takes backslashes as they are.
  EXPECT_EQ(db.key, "C:\\Keys\\id_ed25519");
  EXPECT_EQ(db.note, "owner: \"ops\" team");
  EXPECT_EQ(db.identities_only, false);
  EXPECT_EQ(db.compression, false);
  EXPECT_TRUE(db.legacy_algos);
  EXPECT_EQ(db.algorithms.size(), 2u);
  EXPECT_EQ(db.facts->last_addr, "10.0.0.7:2222");
  // A key missing from the facts table stays unset, which is different from an empty string.
  EXPECT_FALSE(db.facts->os_pretty);
  // An empty [hosts.facts] header gives facts that are set but empty. That difference must survive
  // loading, or the header would be lost on writing.
  EXPECT_EQ((*hosts)[1].facts, Facts{});
  auto text = write_hosts_toml(*hosts);
  ASSERT_TRUE(text);
  // This pins the choice of form as well as the values: a list of one item stays on its line and a
  // longer one is split, and strings with a backslash or a double quote get single quotes.
  EXPECT_EQ(*text, kFullFile);
}

TEST(HostsFile, MinimalHostIsFourLines) {
  auto text = write_hosts_toml({minimal("web1")});
  EXPECT_EQ(*text, "[[hosts]]\nalias = \"web1\"\nhost = \"10.0.0.5\"\nport = 22\nuser = \"root\"\n");
  // With no hosts the file still holds an explicit empty list, which loads as empty again.
  EXPECT_EQ(*write_hosts_toml({}), "hosts = []\n");
}

TEST(HostsFile, UnsavedAndFalseDefaultsAreNotWritten) {
  Host a = minimal("a");
  a.unsaved = true;
  // legacy_algos is left out when false, unlike identities_only and compression, where false is a
  // set value and is written.
  a.legacy_algos = false;
  EXPECT_EQ(write_hosts_toml({a}), write_hosts_toml({minimal("a")}));
}

TEST(HostsFile, HandEditedFileLoadsAndRewritesInTheSystemLayout) {
  TempDir tmp;
  // Comments, the version key and unknown keys are accepted on loading but are lost on rewriting.
  // Inline tables become sections, the default port is spelled out and algorithms are sorted by
  // name. The hosts themselves stay in file order, z before a, so the writer does not sort them.
  auto hosts = load_text(tmp, R"(# my hosts
version = 3
[[hosts]]
user = "root"   # login
future_key = { nested = [1, 2] }
host = "h"
alias = "z"
algorithms = { macs = "m", ciphers = "c" }
facts = { os = "Linux", unknown = 1 }
[[hosts]]
alias = "a"
host = "h2"
user = "u"
legacy_algos = false
)");
  ASSERT_TRUE(hosts) << hosts.error().message;
  ASSERT_EQ(hosts->size(), 2u);
  EXPECT_FALSE((*hosts)[1].legacy_algos);
  auto text = write_hosts_toml(*hosts);
  EXPECT_EQ(*text,
            "[[hosts]]\nalias = \"z\"\nhost = \"h\"\nport = 22\nuser = \"root\"\n\n[hosts.facts]\nos = \"Linux\"\n\n"
            "[hosts.algorithms]\nciphers = \"c\"\nmacs = \"m\"\n\n"
            "[[hosts]]\nalias = \"a\"\nhost = \"h2\"\nport = 22\nuser = \"u\"\n");
  // The rewritten text loads to the same records and writes the same text again.
  auto again = load_text(tmp, *text);
  EXPECT_EQ(*again, *hosts);
  // A second write must change nothing, or the file would shift with each save.
  EXPECT_EQ(write_hosts_toml(*again), text);
}

TEST(HostsFile, MissingEmptyOrForeignFilesAreEmpty) {
  TempDir tmp;
  auto missing = load_hosts_file(tmp / "nope.toml");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  EXPECT_FALSE(std::filesystem::exists(tmp / "nope.toml"));
  // A file with other tables but no hosts key counts as having no hosts, so it is no error.
  for (const char* text : {"", "# only a comment\n", "[[remotes]]\nalias = \"r\"\n", "hosts = []\n"}) {
    auto hosts = load_text(tmp, text);
    ASSERT_TRUE(hosts) << text;
    EXPECT_TRUE(hosts->empty()) << text;
  }
}

TEST(HostsFile, LoadErrorsNameThePathPositionAndCause) {
  struct Case {
    std::string text, cause;
  };
  // A port must fit in 16 bits, so 65536 and -1 are bad values while "22" is a bad type. An
  // unquoted date is a TOML date, not a string, and is reported as a map. Keys are case sensitive,
  // so Alias leaves alias missing. The row with two items reports length 3 because port, at
  // position 2 counting from zero, has a default, and user at position 3 is the first required
  // value missing.
  const Case cases[] = {
      {"[[hosts]]\nalias = \"a\"\nhost = \"h\"\n", "missing field `user`"},
      {"[[hosts]]\nhost = \"h\"\n", "missing field `alias`"},
      {"[[hosts]]\nalias = \"a\"\nhost = \"h\"\nuser = \"u\"\nport = \"22\"\n", "invalid type: string \"22\", expected u16"},
      {"[[hosts]]\nalias = \"a\"\nhost = \"h\"\nuser = \"u\"\nport = 65536\n", "invalid value: integer `65536`, expected u16"},
      {"[[hosts]]\nalias = \"a\"\nhost = \"h\"\nuser = \"u\"\nport = -1\n", "invalid value: integer `-1`, expected u16"},
      {"[[hosts]]\nalias = \"a\"\nhost = \"h\"\nuser = \"u\"\ntags = \"x\"\n", "invalid type: string \"x\", expected a sequence"},
      {"[[hosts]]\nalias = \"a\"\nhost = \"h\"\nuser = \"u\"\ntags = [\"x\", 1]\n", "invalid type: integer `1`, expected a string"},
      {"[[hosts]]\nalias = \"a\"\nhost = \"h\"\nuser = \"u\"\nlegacy_algos = \"yes\"\n", "invalid type: string \"yes\", expected a boolean"},
      {"[[hosts]]\nalias = \"a\"\nhost = \"h\"\nuser = \"u\"\nexpires = 2026-10-10\n", "invalid type: map, expected a string"},
      {"[[hosts]]\nalias = \"a\"\nhost = \"h\"\nuser = \"u\"\nfacts = \"x\"\n", "invalid type: string \"x\", expected struct Facts"},
      {"[[hosts]]\nalias = \"a\"\nhost = \"h\"\nuser = \"u\"\nfacts = { os = 1 }\n", "invalid type: integer `1`, expected a string"},
      {"[[hosts]]\nalias = \"a\"\nhost = \"h\"\nuser = \"u\"\nalgorithms = \"x\"\n", "invalid type: string \"x\", expected a map"},
      {"[[hosts]]\nalias = \"a\"\nhost = \"h\"\nuser = \"u\"\n[hosts.algorithms]\nciphers = 1\n", "invalid type: integer `1`, expected a string"},
      {"[[hosts]]\nAlias = \"a\"\nhost = \"h\"\nuser = \"u\"\n", "missing field `alias`"},
      {"hosts = [\"web\"]\n", "invalid type: string \"web\", expected struct Host"},
      {"hosts = [[\"web\", \"10.0.0.5\"]]\n", "invalid length 3, expected struct Host with 25 elements"},
      {"hosts = 1\n", "invalid type: integer `1`, expected a sequence"},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    auto r = load_text(tmp, c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().code, ErrorCode::Io);
    EXPECT_FALSE(r.error().hint);
    const auto& m = r.error().message;
    EXPECT_TRUE(m.starts_with((tmp / "hosts.toml").string() + ": TOML parse error at line ")) << m;
    // The cause must end the message. The text between it and the line number is not compared
    // here.
    EXPECT_TRUE(m.ends_with("`: " + c.cause)) << m;
    EXPECT_EQ(m.find('\n'), std::string::npos) << m;
  }
}

TEST(HostsFile, BrokenTomlIsRefusedWithItsPosition) {
  TempDir tmp;
  // An unclosed string, a key given twice and an unclosed list: these fail in the TOML parser,
  // before any host field is read.
  for (const char* text : {"[[hosts]]\nalias = \"a\nhost = 1\n", "[[hosts]]\nalias = \"a\"\nalias = \"b\"\n", "hosts = [\n"}) {
    auto r = load_text(tmp, text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().message.starts_with((tmp / "hosts.toml").string() + ": TOML parse error at line "))
        << r.error().message;
  }
}

TEST(HostsFile, ByPositionAndUnreadableFiles) {
  TempDir tmp;
  // A host may also be a plain list, with values taken in field order: alias, host, port, user.
  // Fields after the end of the list keep their defaults.
  auto hosts = load_text(tmp, "hosts = [[\"web\", \"10.0.0.5\", 2222, \"root\"]]\n");
  ASSERT_TRUE(hosts) << hosts.error().message;
  EXPECT_EQ((*hosts)[0].port, 2222);
  EXPECT_EQ((*hosts)[0].user, "root");

  // The bad byte follows the nine characters of alias = " on the second line, hence column 10.
  auto bad_utf8 = load_text(tmp, "[[hosts]]\nalias = \"\xff\"\n");
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().message,
            "read " + (tmp / "hosts.toml").string() + ": stream did not contain valid UTF-8 (line 2, column 10)");

  // A directory exists but cannot be read as a file, so it must give an error and not pass for a
  // missing file, which would load as empty.
  std::filesystem::create_directory(tmp / "dir.toml");
  auto dir = load_hosts_file(tmp / "dir.toml");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().code, ErrorCode::Io);
  // Every failure names the file and what was done with it.
  EXPECT_EQ(dir.error().message, "read " + (tmp / "dir.toml").string() + ": Is a directory");
}

TEST(HostsFile, FactsTableAloneReadsThroughItsOwnReader) {
  auto doc = toml::parse("f = { os = \"Linux\", extra = [1] }\ng = []\n");
  auto facts = read_host_facts_table(*doc.get("f"));
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->os, "Linux");
  // Facts must be a table: even an empty list is refused, though a host itself may be given as a
  // list.
  auto wrong = read_host_facts_table(*doc.get("g"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "invalid type: sequence, expected struct Facts");
}

}  // namespace
}  // namespace pelk
