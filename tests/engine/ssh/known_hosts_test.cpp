// known_hosts files: line matching (patterns, negation, hashed names, ports, markers, bad
// lines) checked against ssh-keygen -F where both apply, the lookup across files, and the two
// writes, which must never lose a recorded key.
#include "engine/ssh/known_hosts.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <set>

#include "engine/ssh/host_key_test_keys.h"
#include "engine/ssh/host_key_verify.h"
#include "support/file_size_limit.h"
#include "support/scoped_env.h"

namespace pelk {
namespace {

namespace fs = std::filesystem;

// Makes three fresh keys with ssh-keygen before each test. ed_ and ed2_ share a type but differ in
// key data, so ed2_ on file against ed_ from the server plays a changed key; ec_ shows what an
// entry of another type does or does not decide. GoogleTest builds a new fixture per test, so
// files in tmp_ do not carry over.
class KnownHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    ed_ = test::ssh_keygen_key(tmp_, "ed", "ed25519");
    ed2_ = test::ssh_keygen_key(tmp_, "ed2", "ed25519");
    ec_ = test::ssh_keygen_key(tmp_, "ec", "ecdsa");
  }

  // Line numbers count from 1 over the whole text. They stay in a vector, in the order the matcher
  // returns them, so a wrong order or a line reported twice fails the comparison.
  std::vector<std::uint64_t> lines_of(std::string_view text, std::string_view name) const {
    std::vector<std::uint64_t> lines;
    for (const auto& e : matching_known_host_entries(text, name)) lines.push_back(e.line);
    return lines;
  }

  test::TempDir tmp_;
  PublicKeyLine ed_, ed2_, ec_;
};

// The pattern has to cover the whole name: '?' takes exactly one character, so "host?" refuses
// both "host" and "host12", and '*' takes any run, the empty one included. Letter case is ignored
// beyond ASCII too, as the row with Ä shows. Brackets are plain characters and not a character
// class, so the port form can be compared as text.
TEST(HostPattern, MatchesLikeOpenSsh) {
  struct Case {
    std::string pattern, name;
    bool match;
  };
  const Case cases[] = {
      {"*.example.com", "a.example.com", true},
      {"*.EXAMPLE.com", "Db.Example.COM", true},
      {"*.example.com", "example.com", false},
      {"host?", "host1", true},
      {"host?", "host12", false},
      {"host?", "host", false},
      {"*", "anything.at.all", true},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"10.0.0.*", "10.0.0.7", true},
      {"[host]:2222", "[HOST]:2222", true},
      {"ÄRGER*", "ärger.example", true},
      // A '*' in the name is taken by a '*' of the pattern as a plain character.
      {"*a", "*ba", false},
      {"*a", "xba", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_pattern_matches(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
  }
}

// Lines that cannot be read as an entry drop out without an error yet still count: "garbage"
// before a good line gives {2}. A negated name vetoes its line wherever it stands in the list, and
// negated names alone match nothing. Lines with a marker are returned, even with the unfamiliar
// @odd, which leaves their meaning to the caller.
TEST_F(KnownHosts, ReadsLinesOfEveryShape) {
  const auto k = test::key_words(ed_);
  struct Case {
    std::string what, text, name;
    std::vector<std::uint64_t> lines;
  };
  // Where the type is not the blob's, substr(12) cuts "ssh-ed25519 " (11 characters and the space)
  // off the key words. The Base64 of an Ed25519 key then stands behind ssh-rsa: both parts are
  // well formed, and the mismatch alone has to drop the line.
  const Case cases[] = {
      {"comment and blank lines count", "# c\n\nexample.com " + k + "\n", "example.com", {3}},
      {"comment after the key", "example.com " + k + " root@box extra words\n", "example.com", {1}},
      {"list of names", "a.test,example.com,b.test " + k + "\n", "example.com", {1}},
      {"other host", "example.org " + k + "\n", "example.com", {}},
      {"port form", "[example.com]:2222 " + k + "\nexample.com " + k + "\n", "[example.com]:2222", {1}},
      {"bare name is not the port form", "example.com " + k + "\n", "[example.com]:2222", {}},
      {"wildcard", "*.example.com " + k + "\n", "db.example.com", {1}},
      {"negated first", "!db.example.com,*.example.com " + k + "\n", "db.example.com", {}},
      {"negated last", "*.example.com,!db.example.com " + k + "\n", "db.example.com", {}},
      {"negated other", "*.example.com,!db.example.com " + k + "\n", "web.example.com", {1}},
      {"only negated", "!db.example.com " + k + "\n", "web.example.com", {}},
      {"CRLF and tabs", "x\r\n\texample.com\t" + k + "\t\r\n", "example.com", {2}},
      {"Unicode white space", "example.com\u00a0" + k + "\n", "example.com", {1}},
      {"no line end at the end", "example.com " + k, "example.com", {1}},
      {"markers", "@revoked example.com " + k + "\n@cert-authority *.com " + k + "\n@odd example.com " + k + "\n",
       "example.com", {1, 2, 3}},
      {"marker alone", "@revoked\n", "example.com", {}},
      {"host field alone", "example.com\n", "example.com", {}},
      {"no key data", "example.com ssh-ed25519\n", "example.com", {}},
      {"bad Base64", "example.com ssh-ed25519 AAAA*AAA\n", "example.com", {}},
      {"type not the blob's", "example.com ssh-rsa " + k.substr(12) + "\n", "example.com", {}},
      {"bad line among good", "garbage\nexample.com " + k + "\n", "example.com", {2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lines_of(c.text, c.name), c.lines) << c.what;
  }
  auto entries = matching_known_host_entries("@revoked example.com " + k + " comment\n", "example.com");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].marker, "@revoked");
  EXPECT_TRUE(same_public_key(entries[0].key, ed_));
  // The text after the key is not carried into the entry, although this line ends in "comment".
  EXPECT_EQ(entries[0].key.comment, "");
}

TEST(HashedHost, MatchesOnlyWellFormedFieldsForTheExactName) {
  test::TempDir dir;
  auto key = test::ssh_keygen_key(dir, "k", "ed25519");
  // The second line uses the port form because the hash covers the name exactly as it is looked
  // up: "[db.test]:2222" matches it and "db.test" does not.
  auto file = dir.write("kh", "example.com " + test::key_words(key) + "\n[db.test]:2222 " + test::key_words(key) + "\n");
  auto hashed = test::run_process({"ssh-keygen", "-H", "-f", file.string()});
  ASSERT_EQ(hashed.exit_code, 0) << hashed.err;
  auto text = test::read_file(file);
  auto first = text.substr(0, text.find(' '));
  auto second_line = text.substr(text.find('\n') + 1);
  auto second = second_line.substr(0, second_line.find(' '));
  ASSERT_TRUE(first.starts_with("|1|")) << text;

  struct Case {
    std::string field, name;
    bool match;
  };
  // first.substr(3) drops "|1|" to put the same salt and hash behind another version, and
  // rfind('|') + 1 leaves the hash alone, to pair a real hash with an empty salt. The hash has to
  // be 20 bytes long, the size of a SHA-1 digest, so the 19-byte row is refused.
  const Case cases[] = {
      {first, "example.com", true},
      {first, "EXAMPLE.COM", false},  // hashed as given, no case folding
      {first, "example.org", false},
      {second, "[db.test]:2222", true},
      {second, "db.test", false},
      {"|1|c2FsdA==", "example.com", false},  // no second '|'
      {"|1|c2Fsd*==|AAAAAAAAAAAAAAAAAAAAAAAAAAA=", "example.com", false},
      {"|1|c2FsdA==|AAAAAAAAAAAAAAAAAAAAAAAAAA==", "example.com", false},  // 19 bytes
      {"|2|" + first.substr(3), "example.com", false},
      // An empty salt or hash is no hash (and never reaches the Base64 decoder as a null buffer).
      {"|1||", "example.com", false},
      {"|1|c2FsdA==|", "example.com", false},
      {"|1||" + first.substr(first.rfind('|') + 1), "example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hashed_host_matches(c.field, c.name), c.match) << c.field << " " << c.name;
  // A hashed field is one name: it is not split at commas.
  EXPECT_EQ(matching_known_host_entries(text, "example.com").size(), 1u);
}

// The lines ssh-keygen -F reports for a name ("# Host NAME found: line N ...").
std::set<std::uint64_t> ssh_keygen_found(const fs::path& file, const std::string& name) {
  // The exit code is not checked: ssh-keygen -F fails when it does not find the name, and here
  // that is an ordinary answer, the empty set.
  auto found = test::run_process({"ssh-keygen", "-F", name, "-f", file.string()});
  std::set<std::uint64_t> lines;
  std::string_view out = found.out;
  // Steps over the 12 characters of "found: line " to the digits, which also moves the next search
  // past this hit. If the digits end the output, find_first_not_of gives npos and the count
  // becomes huge; substr cuts it to what is there.
  for (std::size_t at = 0; (at = out.find("found: line ", at)) != std::string_view::npos;) {
    at += 12;
    lines.insert(std::stoull(std::string(out.substr(at, out.find_first_not_of("0123456789", at) - at))));
  }
  return lines;
}

TEST_F(KnownHosts, AgreesWithSshKeygenLookup) {
  const auto k = test::key_words(ed_);
  const std::string text = "# pinned\nexample.com,other.test " + k + " c\n[example.com]:2222 " + k +
                           "\n@revoked revoked.test " + k + "\n!bad.example.com,*.example.com " + k +
                           "\n\nweb?.test " + k + "\n@cert-authority *.ca.test " + k + "\n";
  auto plain = tmp_.write("plain", text);
  auto hashed = tmp_.write("hashed", text);
  auto made = test::run_process({"ssh-keygen", "-H", "-f", hashed.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string hashed_text = test::read_file(hashed);
  // Without this check, a run in which nothing was hashed would pass by comparing plain text
  // twice.
  ASSERT_NE(hashed_text.find("|1|"), std::string::npos);

  for (std::string name : {"example.com", "other.test", "[example.com]:2222", "revoked.test", "a.example.com",
                           "bad.example.com", "web1.test", "web12.test", "x.ca.test", "nothing.test"}) {
    // Each copy is compared with the tool's answer for that same copy, so line numbers need not
    // agree between the two. Both sides become sets, which leaves order and repeats out of this
    // comparison.
    for (const auto& [path, content] : {std::pair{plain, text}, std::pair{hashed, hashed_text}}) {
      auto ours = lines_of(content, name);
      EXPECT_EQ(std::set<std::uint64_t>(ours.begin(), ours.end()), ssh_keygen_found(path, name))
          << name << " in " << path.filename();
    }
  }
}

// A revocation of the presented key in any of the files wins. After that the files are taken in
// the order own, host's files, system file, and the first with an entry of the key's type settles
// it: Known if the key is there, Changed if not. Later files cannot overrule that.
TEST_F(KnownHosts, LookupDecidesByRevocationThenFirstFileOfTheKeyType) {
  // The system file is found through HOME, so pointing it into the test folder keeps the lookup
  // off the files of the user who runs the tests.
  test::ScopedEnv home("HOME", tmp_.path().string());
  const auto own = tmp_ / "data" / "known_hosts";
  const auto extra = tmp_ / "extra_hosts";
  const auto system = tmp_ / ".ssh" / "known_hosts";
  auto files = known_hosts_path(own, std::vector<std::string>{extra.string()}, true);
  ASSERT_EQ(files.extra, (std::vector<fs::path>{extra, system}));

  const auto line = [](const std::string& host, const PublicKeyLine& key) { return host + " " + test::key_words(key) + "\n"; };
  using K = KnownHostStatus::Kind;
  struct Case {
    std::string what, own, extra, system;
    std::string host;
    std::uint16_t port;
    PublicKeyLine presented;
    KnownHostStatus status;
  };
  const Case cases[] = {
      {"nothing on record", "", "", "", "h.test", 22, ed_, {K::Unknown, "", 0}},
      {"known in own file", line("h.test", ed_), "", "", "h.test", 22, ed_, {K::Known, "", 0}},
      {"same type, other key", "# x\n" + line("h.test", ed2_), "", "", "h.test", 22, ed_,
       {K::Changed, own.string(), 2}},
      {"first same-type entry of the file", line("h.test", ec_) + line("h.test", ed2_) + line("h.test", ed2_), "", "",
       "h.test", 22, ed_, {K::Changed, own.string(), 2}},
      {"other type on record only", line("h.test", ed_), "", "", "h.test", 22, ec_, {K::Unknown, "", 0}},
      {"new key in system file, old in own", line("h.test", ed2_), "", line("h.test", ed_), "h.test", 22, ed_,
       {K::Changed, own.string(), 1}},
      {"new key in own, old in system file", line("h.test", ed_), "", line("h.test", ed2_), "h.test", 22, ed_,
       {K::Known, "", 0}},
      {"host's own file decides before the system file", "", line("h.test", ed2_), line("h.test", ed_), "h.test", 22,
       ed_, {K::Changed, extra.string(), 1}},
      {"revoked anywhere wins", line("h.test", ed_), "", "# a\n# b\n@revoked * " + test::key_words(ed_) + "\n",
       "h.test", 22, ed_, {K::Revoked, system.string(), 3}},
      {"revoked other key", "@revoked h.test " + test::key_words(ed2_) + "\n" + line("h.test", ed_), "", "", "h.test",
       22, ed_, {K::Known, "", 0}},
      {"cert authority changes nothing", "@cert-authority h.test " + test::key_words(ed2_) + "\n", "", "", "h.test",
       22, ed_, {K::Unknown, "", 0}},
      {"port form", line("[h.test]:2222", ed_), "", "", "h.test", 2222, ed_, {K::Known, "", 0}},
      {"bare name does not match another port", line("h.test", ed2_), "", "", "h.test", 2222, ed_,
       {K::Unknown, "", 0}},
      // Bytes that are not UTF-8 spoil only their own line: a Latin-1 comment must not hide the
      // recorded key, or a changed key would be trusted as new.
      {"Latin-1 comment line, changed key", "# d\xe9mo\n" + line("h.test", ed2_), "", "", "h.test", 22, ed_,
       {K::Changed, own.string(), 2}},
      {"Latin-1 in the key's comment", "h.test " + test::key_words(ed_) + " caf\xe9\n", "", "", "h.test", 22, ed_,
       {K::Known, "", 0}},
      {"bytes glued to the host name", "\xff\xfe" + line("h.test", ed2_), "", line("h.test", ed_), "h.test", 22, ed_,
       {K::Known, "", 0}},
      {"undecodable line skipped, next line counts", "\xff\xfe\n" + line("h.test", ed2_), "", "", "h.test", 22, ed_,
       {K::Changed, own.string(), 2}},
  };
  for (const auto& c : cases) {
    // The cases share their paths, so leftovers of the previous one could decide this one. An
    // empty string in the table means no file at all, not an empty file.
    fs::remove_all(tmp_ / "data");
    fs::remove_all(tmp_ / ".ssh");
    fs::remove(extra);
    if (!c.own.empty()) tmp_.write("data/known_hosts", c.own);
    if (!c.extra.empty()) tmp_.write("extra_hosts", c.extra);
    if (!c.system.empty()) tmp_.write(".ssh/known_hosts", c.system);
    EXPECT_EQ(find_known_host_key(files, c.host, c.port, c.presented), c.status) << c.what;
  }
}

TEST_F(KnownHosts, AFileThatCannotBeReadFailsClosed) {
  // A folder stands where the file should be: it exists, so it is not "nothing on record", and
  // reading it fails for any user, root included.
  const auto own = tmp_ / "own_hosts";
  const auto extra = tmp_ / "extra_hosts";
  fs::create_directories(extra);
  KnownHostsFiles files{own, {extra}};
  using K = KnownHostStatus::Kind;

  auto status = find_known_host_key(files, "h.test", 22, ed_);
  EXPECT_EQ(status.kind, K::Unreadable);
  EXPECT_EQ(status.file, extra.string());
  // The wording of the reason is left open: the test asks that there is one and reuses it in the
  // expected text.
  EXPECT_FALSE(status.reason.empty());
  EXPECT_EQ(known_host_status_text(status), "unreadable (" + extra.string() + ": " + status.reason + ")");

  // Even a key recorded in a readable file is not accepted: the unread file might revoke it.
  tmp_.write("own_hosts", "h.test " + test::key_words(ed_) + "\n");
  // A lookup therefore cannot stop at the first match, even one in the first file.
  EXPECT_EQ(find_known_host_key(files, "h.test", 22, ed_).kind, K::Unreadable);
  // A revocation that can be read still wins.
  tmp_.write("own_hosts", "@revoked h.test " + test::key_words(ed_) + "\n");
  EXPECT_EQ(find_known_host_key(files, "h.test", 22, ed_), (KnownHostStatus{K::Revoked, own.string(), 1}));
  // Under trust on first use nothing is appended and the connection is refused.
  fs::remove(own);
  HostKeyCheck check;
  check.host = "h.test";
  check.port = 22;
  check.files = files;
  auto verdict = verify_server_host_key(check, ed_);
  EXPECT_FALSE(verdict.accepted);
  ASSERT_TRUE(verdict.outcome);
  EXPECT_EQ(verdict.outcome->kind, HostKeyOutcome::Kind::Unreadable);
  EXPECT_FALSE(fs::exists(own));
}

// A line for the host whose key cannot be read may have held the host's key: a lookup it could
// decide refuses, naming the file and line, instead of taking the key for a first sighting (which
// under tofu would record and trust a changed key). Lines of key types we do not know stay ignored.
TEST_F(KnownHosts, ALineForTheHostWhoseKeyCannotBeReadFailsClosed) {
  test::ScopedEnv home("HOME", tmp_.path().string());
  const auto own = tmp_ / "data" / "known_hosts";
  const auto system = tmp_ / ".ssh" / "known_hosts";
  KnownHostsFiles files = known_hosts_path(own, {}, true);
  ASSERT_EQ(files.extra, std::vector<fs::path>{system});

  const auto line = [](const std::string& host, const PublicKeyLine& key) {
    return host + " " + test::key_words(key) + "\n";
  };
  // One byte 0xff in the Base64 of a good line.
  const auto damaged = [](const std::string& host, const PublicKeyLine& key) {
    auto words = test::key_words(key);
    // Ten characters from the end lies inside the key data, behind the type word, so host and type
    // stay readable. 0xff is neither a Base64 character nor valid in UTF-8.
    words[words.size() - 10] = '\xff';
    return host + " " + words + "\n";
  };
  // Uses EXPECT and not ASSERT, because a failed ASSERT returns without a value, which does not
  // compile in a lambda that returns a string.
  const auto hashed = [&](const std::string& text) {
    auto file = tmp_.write("to_hash", text);
    auto made = test::run_process({"ssh-keygen", "-H", "-f", file.string()});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    auto out = test::read_file(file);
    EXPECT_TRUE(out.starts_with("|1|")) << out;
    return out;
  };
  const std::string ed_type = test::key_words(ed_).substr(0, test::key_words(ed_).find(' '));
  const std::string ec_words = test::key_words(ec_);
  std::string hashed_damaged = hashed(line("h.test", ed2_));
  // The text ends in a line end, so this index falls nine characters before it, still inside the
  // Base64. The hashed name in front stays whole and keeps matching the host.
  hashed_damaged[hashed_damaged.size() - 10] = '\xff';
  using K = KnownHostStatus::Kind;
  struct Case {
    std::string what, own, system;
    PublicKeyLine presented;
    KnownHostStatus status;
  };
  const Case cases[] = {
      {"the host's only line damaged", damaged("h.test", ed_), "", ed_, {K::Damaged, own.string(), 1}},
      {"damaged under a hashed name", hashed_damaged, "", ed_,
       {K::Damaged, own.string(), 1}},
      {"key text missing", "# c\nh.test " + ed_type + "\n", "", ed_, {K::Damaged, own.string(), 2}},
      {"key type and text missing", "h.test\n", "", ed_, {K::Damaged, own.string(), 1}},
      {"type word damaged", "h.test ssh-ed2\xff" "519 " + test::key_words(ed2_).substr(ed_type.size() + 1) + "\n", "",
       ed_, {K::Damaged, own.string(), 1}},
      {"the blob is of another type", "h.test " + ed_type + " " + ec_words.substr(ec_words.find(' ') + 1) + "\n", "",
       ed_, {K::Damaged, own.string(), 1}},
      {"damaged revocation anywhere", line("h.test", ed_), "@revoked " + damaged("h.test", ed2_), ed_,
       {K::Damaged, system.string(), 1}},
      {"a readable revocation still wins", damaged("h.test", ed2_), "@revoked " + line("h.test", ed_), ed_,
       {K::Revoked, system.string(), 1}},
      {"the key beside a damaged line is known", damaged("h.test", ed2_) + line("h.test", ed_), "", ed_,
       {K::Known, "", 0}},
      {"a differing key beside it is a change", damaged("h.test", ed2_) + line("h.test", ed2_), "", ed_,
       {K::Changed, own.string(), 2}},
      {"an earlier file decides first", line("h.test", ed_), damaged("h.test", ed2_), ed_, {K::Known, "", 0}},
      {"a damaged line of another known type", damaged("h.test", ec_), "", ed_, {K::Unknown, "", 0}},
      {"so a damaged line of the key's type fails later", damaged("h.test", ec_), "", ec_,
       {K::Damaged, own.string(), 1}},
      {"another host's damaged line", damaged("other.test", ed2_), "", ed_, {K::Unknown, "", 0}},
      {"a key type we do not know", "h.test ssh-future-key@example.org AAAA+not//base64\n", "", ed_,
       {K::Unknown, "", 0}},
      {"a damaged certificate authority", "@cert-authority " + damaged("h.test", ed2_), "", ed_, {K::Unknown, "", 0}},
  };
  for (const auto& c : cases) {
    fs::remove_all(tmp_ / "data");
    fs::remove_all(tmp_ / ".ssh");
    if (!c.own.empty()) tmp_.write("data/known_hosts", c.own);
    if (!c.system.empty()) tmp_.write(".ssh/known_hosts", c.system);
    EXPECT_EQ(find_known_host_key(files, "h.test", 22, c.presented), c.status) << c.what;
  }

  // Under trust on first use the refusal writes nothing and names the file and line.
  fs::remove_all(tmp_ / ".ssh");
  tmp_.write("data/known_hosts", "# pinned\n" + damaged("h.test", ed2_));
  const std::string before = test::read_file(own);
  HostKeyCheck check;
  check.host = "h.test";
  check.port = 22;
  check.files = files;
  auto verdict = verify_server_host_key(check, ed_);
  EXPECT_FALSE(verdict.accepted);
  ASSERT_TRUE(verdict.outcome);
  EXPECT_EQ(verdict.outcome->kind, HostKeyOutcome::Kind::Damaged);
  EXPECT_EQ(verdict.outcome->file, own.string());
  EXPECT_EQ(verdict.outcome->line, 2u);
  // The refusal neither records the new key nor touches the damaged line.
  EXPECT_EQ(test::read_file(own), before);
  EXPECT_EQ(known_host_status_text({K::Damaged, own.string(), 2}),
            "damaged (" + own.string() + ":2: the key cannot be read)");
}

TEST_F(KnownHosts, FileListTakesHostFilesThenTheSystemFileOnce) {
  test::ScopedEnv home("HOME", "/home/someone");
  const fs::path own = "/data/known_hosts";
  struct Case {
    std::vector<std::string> host_files;
    bool system;
    std::vector<fs::path> extra;
  };
  // Host files keep their order and repeats, and "~/" becomes HOME. The system file is left out
  // when it is listed already, even with a doubled slash: std::filesystem::path compares by
  // elements, so both spellings are equal. For the same reason the last row does not tell which
  // spelling was kept.
  const Case cases[] = {
      {{}, false, {}},
      {{}, true, {"/home/someone/.ssh/known_hosts"}},
      {{"/a", "/a", "~/b"}, true, {"/a", "/a", "/home/someone/b", "/home/someone/.ssh/known_hosts"}},
      {{"/home/someone//.ssh/known_hosts"}, true, {"/home/someone//.ssh/known_hosts"}},
  };
  for (const auto& c : cases) {
    auto files = known_hosts_path(own, c.host_files, c.system);
    EXPECT_EQ(files.own, own);
    EXPECT_EQ(files.extra, c.extra);
  }
}

TEST_F(KnownHosts, KeyTypesOnRecordCountRsaOnce) {
  auto rsa1 = test::ssh_keygen_key(tmp_, "rsa1", "rsa", 1024);
  auto rsa2 = test::ssh_keygen_key(tmp_, "rsa2", "rsa", 1024);
  auto own = tmp_.write("own", "h.test " + test::key_words(rsa1) + "\n@revoked h.test " + test::key_words(ec_) +
                                   "\nh.test " + test::key_words(ed_) + "\nh.test " + test::key_words(rsa2) +
                                   "\nother.test " + test::key_words(ec_) + "\n");
  KnownHostsFiles files{own, {}};
  EXPECT_EQ(known_host_key_types(files, "h.test", 22), (std::vector<std::string>{"ssh-rsa", "ssh-ed25519"}));
  EXPECT_TRUE(known_host_key_types(files, "h.test", 2222).empty());
  // rsa-sha2-512 names a signature algorithm used with an ordinary ssh-rsa key, so it is folded
  // into that type, while the ECDSA name passes through unchanged.
  EXPECT_EQ(key_type_name("rsa-sha2-512"), "ssh-rsa");
  EXPECT_EQ(key_type_name("ecdsa-sha2-nistp384"), "ecdsa-sha2-nistp384");
}

// nullopt means that neither the file nor its folder exists, while "" is an empty file; both must
// end up with just the new line. An old last line without a line end gets one first, or the new
// entry would run on into its key. An old CRLF is left as it is.
TEST_F(KnownHosts, AppendAddsOneLineAndKeepsWhatWasThere) {
  const auto own = tmp_ / "data" / "sub" / "known_hosts";
  struct Case {
    std::optional<std::string> before;
    std::string host;
    std::uint16_t port;
    std::string expected_prefix;
  };
  const std::string old = "old.test " + test::key_words(ed2_);
  const Case cases[] = {
      {std::nullopt, "h.test", 22, ""},
      {"", "h.test", 22, ""},
      {old + "\n", "h.test", 22, old + "\n"},
      {old, "h.test", 22, old + "\n"},
      {old + "\r\n", "h.test", 2222, old + "\r\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(tmp_ / "data");
    if (c.before) tmp_.write("data/sub/known_hosts", *c.before);
    ASSERT_TRUE(append_known_host({own, {}}, c.host, c.port, ed_));
    const auto name = c.port == 22 ? c.host : "[" + c.host + "]:" + std::to_string(c.port);
    EXPECT_EQ(test::read_file(own), c.expected_prefix + name + " " + test::key_words(ed_) + "\n");
    struct stat st{};
    ASSERT_EQ(::stat(own.c_str(), &st), 0);
    // The mask drops the file type bits. 0600 is expected for a file that existed before as well
    // as for a new one.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // What we wrote is what we find again.
  EXPECT_EQ(find_known_host_key({own, {}}, "h.test", 2222, ed_).kind, KnownHostStatus::Kind::Known);
}

TEST_F(KnownHosts, AppendReportsWhyItCouldNotWrite) {
  // A folder where the file should be, and a file where the folder should be: both fail for
  // any user, root included.
  fs::create_directories(tmp_ / "isdir" / "known_hosts");
  tmp_.write("notdir", "x");
  struct Case {
    fs::path own;
    std::string message;
  };
  // The second message stops after the path and leaves the system's reason open, which the
  // starts_with check allows.
  const Case cases[] = {
      {tmp_ / "isdir" / "known_hosts", "write " + (tmp_ / "isdir" / "known_hosts").string() + ": Is a directory"},
      {tmp_ / "notdir" / "known_hosts", "create " + (tmp_ / "notdir").string() + ": "},
  };
  for (const auto& c : cases) {
    auto appended = append_known_host({c.own, {}}, "h.test", 22, ed_);
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().code, ErrorCode::Io);
    EXPECT_TRUE(appended.error().message.starts_with(c.message)) << appended.error().message;
  }
}

// Removal works on names: "a.test,H.Test,b.test" loses one and the line stays with the other two,
// while a line whose sole name goes is dropped. Wildcards and negated names stay, so a host may
// still match a pattern after its removal. Marked lines stay as well, which keeps a revocation in
// force.
TEST_F(KnownHosts, RemoveTakesOutOnlyTheHostsNames) {
  const auto k = test::key_words(ed_);
  auto hashed_file = tmp_.write("hashed", "h.test " + k + "\nkeep.test " + k + "\n");
  ASSERT_EQ(test::run_process({"ssh-keygen", "-H", "-f", hashed_file.string()}).exit_code, 0);
  const auto hashed = test::read_file(hashed_file);
  // The salts are random, so the expected remainder has to be cut from the real output.
  const auto hashed_keep = hashed.substr(hashed.find('\n') + 1);

  struct Case {
    std::string what, before, host;
    std::uint16_t port;
    std::string after;
    std::uint64_t count;
  };
  // In the last row the surviving line loses its CRLF and is written back with a plain line end,
  // so a rewrite can change more than the removed entry.
  const Case cases[] = {
      {"only name", "h.test " + k + "\n", "h.test", 22, "", 1},
      {"one of three, other case", "a.test,H.Test,b.test " + k + " c\n", "h.test", 22, "a.test,b.test " + k + " c\n",
       1},
      {"prefix only", "h.test.example " + k + "\n", "h.test", 22, "h.test.example " + k + "\n", 0},
      {"wildcard and negation stay", "h.*,!h.test " + k + "\n", "h.test", 22, "h.*,!h.test " + k + "\n", 0},
      {"marker lines stay", "@revoked h.test " + k + "\n", "h.test", 22, "@revoked h.test " + k + "\n", 0},
      {"comments and blanks stay", "  # h.test\n\nh.test " + k + "\n", "h.test", 22, "  # h.test\n\n", 1},
      {"port form", "h.test " + k + "\n[h.test]:2222 " + k + "\n", "h.test", 2222, "h.test " + k + "\n", 1},
      {"hashed", hashed, "h.test", 22, hashed_keep, 1},
      {"line ends normalised", "x.test " + k + "\r\nh.test " + k, "h.test", 22, "x.test " + k + "\n", 1},
  };
  for (const auto& c : cases) {
    auto file = tmp_.write("kh", c.before);
    auto removed = remove_known_host_entries(file, c.host, c.port);
    ASSERT_TRUE(removed) << c.what << ": " << removed.error().message;
    EXPECT_EQ(*removed, c.count) << c.what;
    EXPECT_EQ(test::read_file(file), c.after) << c.what;
  }
  // A file that is not there has nothing to remove: that is a success with a count of 0, and the
  // file is not created on the way.
  auto missing = remove_known_host_entries(tmp_ / "missing", "h.test", 22);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 0u);
  EXPECT_FALSE(fs::exists(tmp_ / "missing"));
}

TEST_F(KnownHosts, ReplaceSwapsTheHostsKeysInOneStep) {
  const auto own = tmp_ / "data" / "known_hosts";
  // Neither the file nor its folder exists yet, so this call has to create both. The result counts
  // the entries taken out and not the one added, hence 0.
  auto replaced = replace_known_host_entries(own, "h.test", 22, ed_);
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ(*replaced, 0u);
  EXPECT_EQ(test::read_file(own), "h.test " + test::key_words(ed_) + "\n");

  // The host has an ECDSA and an Ed25519 entry; both go although the new key is Ed25519, which
  // gives 2. The new entry is put at the end, not in the place of an old one.
  tmp_.write("data/known_hosts", "h.test " + test::key_words(ec_) + "\nkeep.test " + test::key_words(ed2_) +
                                     "\nh.test " + test::key_words(ed2_) + "\n");
  replaced = replace_known_host_entries(own, "h.test", 22, ed_);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, 2u);
  EXPECT_EQ(test::read_file(own), "keep.test " + test::key_words(ed2_) + "\nh.test " + test::key_words(ed_) + "\n");
}

TEST_F(KnownHosts, FailedWritesNeverLoseRecordedKeys) {
  std::string pinned;
  for (int i = 0; i < 20; ++i) pinned += "host" + std::to_string(i) + ".test " + test::key_words(ed2_) + "\n";
  // Gives the replacement below an entry to take out, so it cannot pass as a mere append.
  pinned += "h.test " + test::key_words(ec_) + "\n";
  const auto own = tmp_.write("known_hosts", pinned);
  {
    // The limit is half the present size. Removing one of 21 lines still leaves far more than that
    // to write, so the removal has to fail too, and an append would start beyond the limit. The
    // limit object's lifetime ends with the inner block, before the file is checked.
    test::FileSizeLimit limit(pinned.size() / 2);
    auto replaced = replace_known_host_entries(own, "h.test", 22, ed_);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().code, ErrorCode::Io);
    auto removed = remove_known_host_entries(own, "host3.test", 22);
    ASSERT_FALSE(removed);
    auto appended = append_known_host({own, {}}, "new.test", 22, ed_);
    ASSERT_FALSE(appended);
  }
  EXPECT_EQ(test::read_file(own), pinned);
  // A failed write must not leave a temporary file beside the real one either.
  for (const auto& entry : fs::directory_iterator(tmp_.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

// Known and Unknown are plain words, while Changed and Revoked add file and line. The texts for
// Unreadable and Damaged are checked in their own tests above.
TEST_F(KnownHosts, StatusTexts) {
  using K = KnownHostStatus::Kind;
  EXPECT_EQ(known_host_status_text({K::Known, "", 0}), "known");
  EXPECT_EQ(known_host_status_text({K::Unknown, "", 0}), "unknown");
  EXPECT_EQ(known_host_status_text({K::Changed, "/d/known_hosts", 4}), "changed (recorded key differs: /d/known_hosts:4)");
  EXPECT_EQ(known_host_status_text({K::Revoked, "/h/.ssh/known_hosts", 9}), "revoked (/h/.ssh/known_hosts:9)");
}

}  // namespace
}  // namespace pelk
