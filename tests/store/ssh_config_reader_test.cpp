#include "store/ssh_config_reader.h"

#include "store/host_test_support.h"
#include "platform/path_text.h"
#include "store/ssh_config_env.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

using test::ScopedEnvVar;
using test::TempDir;
using Words = std::vector<std::string>;

std::vector<SshConfigEntry> parse(std::string_view text, const std::filesystem::path& base = {}) {
  std::vector<SshConfigEntry> entries;
  EXPECT_TRUE(parse_ssh_config(text, base, 0, entries));
  return entries;
}

Words words_of(std::string_view line) {
  auto entries = parse(line);
  if (entries.empty()) return {};
  Words w{entries[0].keyword};
  w.insert(w.end(), entries[0].values.begin(), entries[0].values.end());
  return w;
}

TEST(SshConfigReader, WordsFollowOpenSshQuoting) {
  struct Case {
    std::string line;
    Words words;
  };
  const Case cases[] = {
      {"Host=foo", {"host", "foo"}},
      {"Host foo", {"host", "foo"}},
      {"Host = foo", {"host", "foo"}},
      {"Host= foo", {"host", "foo"}},
      {"Host =foo", {"host", "=foo"}},
      {"IdentityFile \"C:\\My Keys\\id_ed25519\"", {"identityfile", "C:\\My Keys\\id_ed25519"}},
      {"IdentityFile a\\\\b", {"identityfile", "a\\b"}},
      {"IdentityFile a\\\"b", {"identityfile", "a\"b"}},
      {"IdentityFile a\\", {"identityfile", "a\\"}},
      {"User alice # admin", {"user", "alice"}},
      {"IdentityFile id#1", {"identityfile", "id#1"}},
      {"IdentityFile \"a # b\"", {"identityfile", "a # b"}},
      {"User \"\"", {"user", ""}},
      {"User", {"user"}},
      {"HOSTNAME Example.COM", {"hostname", "Example.COM"}},
      // Commands stay as written (they reach a shell in OpenSSH), without a comment at the end.
      {"ProxyCommand \"unterminated x", {"proxycommand", "\"unterminated x"}},
      {"ProxyCommand sh -c \"nc %h  %p\" # via the gateway", {"proxycommand", "sh -c \"nc %h  %p\""}},
      {"ProxyCommand= = nc \"#not\" a\\\"#b", {"proxycommand", "nc \"#not\" a\\\"#b"}},
      {"LocalCommand echo 'a  b'", {"localcommand", "echo 'a  b'"}},
      // The comment ends where a shell's would: single quotes hide a '#' as double ones do, a
      // backslash outside quotes hides the next character, and none works inside single quotes.
      {"ProxyCommand sh -c 'nc %h %p #x'", {"proxycommand", "sh -c 'nc %h %p #x'"}},
      {"ProxyCommand sh -c 'nc %h \"%p\" #x' # y", {"proxycommand", "sh -c 'nc %h \"%p\" #x'"}},
      {"ProxyCommand sh -c 'echo a\\' #x", {"proxycommand", "sh -c 'echo a\\'"}},
      {"ProxyCommand nc %h %p \\#x # y", {"proxycommand", "nc %h %p \\#x"}},
      {"RemoteCommand echo \"it's\" #x", {"remotecommand", "echo \"it's\""}},
      {"\"ProxyCommand\" nc  x", {"proxycommand", "nc", "x"}},
      {"  # comment", {}},
      {"\t\r", {}},
      {"\xef\xbb\xbfHost x", {"host", "x"}},
      {"Host \xef\xbb\xbfx", {"host", "\xef\xbb\xbfx"}},
      {"Key=a=b", {"key", "a=b"}},
      // Bytes that are not UTF-8 stay as they are, in comments and in values.
      {"User caf\xe9 # caf\xe9", {"user", "caf\xe9"}},
      {"IdentityFile \"a\xe9 b\" x\xff\\\"y", {"identityfile", "a\xe9 b", "x\xff\"y"}},
      {"ProxyCommand nc \xe9%h %p # \xff", {"proxycommand", "nc \xe9%h %p"}},
  };
  for (const auto& c : cases) EXPECT_EQ(words_of(c.line), c.words) << c.line;
  // The byte-order mark Windows editors write before the first line is no part of it.
  EXPECT_EQ(parse("\xef\xbb\xbfHost x")[0].kind, SshConfigEntry::Kind::HostBlock);
  EXPECT_FALSE(resolve_ssh_host("\xef\xbb\xbfHost bom\n  Port 5555\n", {}, "other")->options.contains("port"));
}

TEST(SshConfigReader, FirstValueWinsAndListsAccumulate) {
  const std::string text = R"(User top
Host web*
  User alice
  User bob
  IdentityFile ~/.ssh/a
  UserKnownHostsFile a b
  HostName a  b
  SendEnv LANG LC_*
Host *
  IdentityFile b  with   spaces
  SendEnv LANG LC_*
  UserKnownHostsFile c
  Port
)";
  auto r = resolve_ssh_host(text, {}, "web1").value();
  EXPECT_EQ(r.values("user"), Words{"top"});
  EXPECT_EQ(r.values("identityfile"), (Words{"~/.ssh/a", "b with spaces"}));
  EXPECT_EQ(r.values("userknownhostsfile"), (Words{"a", "b"}));
  EXPECT_EQ(r.values("hostname"), Words{"a b"});
  EXPECT_EQ(r.values("sendenv"), (Words{"LANG LC_*", "LANG LC_*"}));
  EXPECT_FALSE(r.options.contains("port"));
  EXPECT_TRUE(r.warnings.empty());
}

// As in OpenSSH's client, a key, a certificate and a forward are listed once however often
// matching blocks (or the final pass) name them; SendEnv adds up every time.
TEST(SshConfigReader, KeysCertificatesAndForwardsAreListedOnce) {
  struct Case {
    std::string text, keyword;
    Words values;
  };
  const Case cases[] = {
      {"Host idl\n  IdentityFile k1\n  IdentityFile k2\nHost id*\n  IdentityFile k1\n  IdentityFile k3\n",
       "identityfile", {"k1", "k2", "k3"}},
      {"IdentityFile \"k1\"\nHost *\n  IdentityFile k1\n  IdentityFile ~/k1\n", "identityfile", {"k1", "~/k1"}},
      {"Host idl\n  CertificateFile c1\nHost *\n  CertificateFile c1\n  CertificateFile c2\n", "certificatefile",
       {"c1", "c2"}},
      {"LocalForward 1234 localhost:22\nHost *\n  LocalForward 1234 localhost:22\n  LocalForward 1234 localhost:23\n",
       "localforward", {"1234 localhost:22", "1234 localhost:23"}},
      {"RemoteForward 2345 localhost:22\nRemoteForward 2345 localhost:22\n", "remoteforward", {"2345 localhost:22"}},
      {"DynamicForward 3456\nDynamicForward 3456\nDynamicForward 3457\n", "dynamicforward", {"3456", "3457"}},
      {"SendEnv LANG\nHost *\n  SendEnv LANG\n", "sendenv", {"LANG", "LANG"}},
      // The final pass reads the same blocks again.
      {"Match final\nHost *\n  IdentityFile k1\n", "identityfile", {"k1"}},
      {"Match final\nHost *\n  CertificateFile c1\n  LocalForward 1 h:2\n", "certificatefile", {"c1"}},
      {"Match final\nHost *\n  LocalForward 1 h:2\n", "localforward", {"1 h:2"}},
      {"Match final\nHost *\n  SendEnv LANG\n", "sendenv", {"LANG", "LANG"}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_ssh_host(c.text, {}, "idl")->values(c.keyword), c.values) << c.text;
}

// OpenSSH takes a ProxyJump up to its first blank, without a comment; pelk's words group a quoted
// value, which OpenSSH would cut at its first blank, quote and all.
TEST(SshConfigReader, ProxyJumpTakesItsFirstWord) {
  struct Case {
    std::string text;
    Words jump, command;
  };
  const Case cases[] = {
      {"ProxyJump  j1 , j2\n", {"j1"}, {}},
      {"ProxyJump j1,j2\n", {"j1,j2"}, {}},
      {"ProxyJump j1 j2\n", {"j1"}, {}},
      {"ProxyJump=a,b c,d\n", {"a,b"}, {}},
      {"ProxyJump u@a:2 , j2\n", {"u@a:2"}, {}},
      {"ProxyJump a#c\n", {"a"}, {}},
      {"ProxyJump a,b#c\n", {"a,b"}, {}},
      {"ProxyJump \"j1 , j2\"\n", {"j1 , j2"}, {}},
  };
  for (const auto& c : cases) {
    auto r = resolve_ssh_host(c.text, {}, "web").value();
    EXPECT_EQ(r.values("proxyjump"), c.jump) << c.text;
    EXPECT_EQ(r.values("proxycommand"), c.command) << c.text;
  }
  // Only the word taken must be text.
  auto r = resolve_ssh_host("ProxyJump j1 j\xe9\n", {}, "web").value();
  EXPECT_TRUE(r.undecodable.empty());
}

// As in OpenSSH's client: a ProxyCommand (`none` too) keeps a later ProxyJump out, a ProxyJump
// keeps a later ProxyCommand out unless it is `none`, and each keeps its first value.
TEST(SshConfigReader, ProxyJumpAndProxyCommandExcludeEachOther) {
  struct Case {
    std::string text;
    Words jump, command;
  };
  const Case cases[] = {
      {"ProxyJump j\nProxyCommand nc %h %p\n", {"j"}, {}},
      {"ProxyCommand nc %h %p\nProxyJump j\n", {}, {"nc %h %p"}},
      {"Host web\n  ProxyJump none\nHost *\n  ProxyCommand nc %h %p\n", {"none"}, {"nc %h %p"}},
      {"ProxyJump None\nProxyJump j\nProxyCommand nc\n", {"None"}, {"nc"}},
      {"ProxyCommand none\nProxyJump j\n", {}, {"none"}},
      {"ProxyCommand none\nProxyCommand nc\nProxyJump j\n", {}, {"none"}},
      {"ProxyJump j\nProxyCommand none\n", {"j"}, {}},
  };
  for (const auto& c : cases) {
    auto r = resolve_ssh_host(c.text, {}, "web").value();
    EXPECT_EQ(r.values("proxyjump"), c.jump) << c.text;
    EXPECT_EQ(r.values("proxycommand"), c.command) << c.text;
  }
}

TEST(SshConfigReader, HostPatterns) {
  struct Case {
    Words patterns;
    std::string name;
    bool matches;
  };
  const Case cases[] = {
      {{"*.example.com", "!db.example.com"}, "db.example.com", false},
      {{"*.example.com", "!db.example.com"}, "WEB.example.com", true},
      {{"!db"}, "web", false},
      {{"a,b"}, "b", true},
      {{"a,,b"}, "a", true},
      {{}, "a", false},
      {{"w?b"}, "web", true},
      {{"w?b"}, "weeb", false},
      {{"*"}, "", true},
      {{"\xc3\x89T\xc3\x89"}, "\xc3\xa9t\xc3\xa9", true},
      // A byte that is not UTF-8 matches only itself, as one character.
      {{"caf\xe9"}, "caf\xe9", true},
      {{"caf\xe9"}, "caf\xc3\xa9", false},
      {{"caf\xe9"}, "caf\xef\xbf\xbd", false},
      {{"caf?"}, "caf\xe9", true},
      {{"CAF\xe9,web"}, "web", true},
  };
  for (const auto& c : cases) EXPECT_EQ(match_host_patterns(c.patterns, c.name), c.matches) << c.name;
  EXPECT_FALSE(wildcard_match("A*", "abc", false));
  EXPECT_TRUE(wildcard_match("A*", "abc", true));
  EXPECT_TRUE(wildcard_match("*a*b", "xxaxxab", false));
}

TEST(SshConfigReader, MatchBlocks) {
  ScopedEnvVar user("USER", "me");
  struct Case {
    std::string text, name;
    std::optional<std::string> user;
    bool applies;
    Words warnings;
  };
  const Case cases[] = {
      {"Match host web* exec /bin/true\n  Port 1\n", "web1", {}, false, {"Match exec"}},
      {"Match host web* exec /bin/true\n  Port 1\n", "db1", {}, false, {}},
      {"Match !all\n  Port 1\n", "x", {}, false, {}},
      {"Match\n  Port 1\n", "x", {}, true, {}},
      {"Match host\n  Port 1\n", "x", {}, false, {}},
      {"Match !host\n  Port 1\n", "x", {}, true, {}},
      {"Host alias\n  HostName real.example\nMatch host real.example\n  Port 1\n", "alias", {}, true, {}},
      {"Host alias\n  HostName real.example\nMatch originalhost real.example\n  Port 1\n", "alias", {}, false, {}},
      {"User admin\nMatch user root\n  Port 1\n", "x", "root", true, {}},
      {"User admin\nMatch user root\n  Port 1\n", "x", {}, false, {}},
      {"Match localuser me\n  Port 1\n", "x", {}, true, {}},
      {"Match !Tagged x host x\n  Port 1\n", "x", {}, false, {"Match tagged"}},
      // Match host compares HostName as tokens expand it, as OpenSSH does.
      {"Host db1\n  HostName %h.example.com\nMatch host db1.example.com\n  Port 1\n", "db1", {}, true, {}},
      {"Host db1\n  HostName %h.example.com\nMatch !host db1\n  Port 1\n", "db1", {}, true, {}},
      {"Host db1\n  HostName %h.example.com\nMatch localuser me host db1.example.com\n  Port 1\n", "db1", {}, true,
       {}},
      // No name is canonicalised: `canonical` and `final` hold only in the final pass, which a
      // `final` asks for (also on a line that does not hold).
      {"Match canonical\n  Port 1\n", "x", {}, false, {}},
      {"Match !canonical\n  Port 1\n", "x", {}, true, {}},
      {"Match !final\n  Port 1\n", "x", {}, true, {}},
      {"Match all canonical final\n  Port 1\n", "x", {}, true, {}},
      {"Match FINAL\nMatch final\n  Port 1\n", "x", {}, true, {}},
      {"Match host y final\nMatch canonical\n  Port 1\n", "x", {}, true, {}},
      {"Match final exec x\n  Port 1\nMatch exec y\n", "x", {}, false, {"Match exec"}},
  };
  for (const auto& c : cases) {
    auto r = resolve_ssh_host(c.text, {}, c.name, c.user).value();
    EXPECT_EQ(r.options.contains("port"), c.applies) << c.text;
    EXPECT_EQ(r.warnings, c.warnings) << c.text;
  }
}

TEST(SshConfigReader, TheFinalPassMatchesHostLinesAgainstTheAddress) {
  const std::string text =
      "Match final\n  Port 7777\nHost x.example\n  User from-final\nHost x\n  HostName x.example\n"
      "Match canonical\n  IdentityFile /keys/canonical\nMatch !final\n  IdentityFile /keys/not-final\n";
  auto r = resolve_ssh_host(text, {}, "x").value();
  EXPECT_EQ(r.values("port"), Words{"7777"});
  EXPECT_EQ(r.values("user"), Words{"from-final"});
  EXPECT_EQ(r.values("identityfile"), (Words{"/keys/not-final", "/keys/canonical"}));
  // Warnings of a line met in both passes are given once.
  EXPECT_EQ(resolve_ssh_host("Match final\nMatch exec a\n", {}, "x")->warnings, Words{"Match exec"});
}

TEST(SshConfigReader, AnUnmetCanonicalIsNoted) {
  const std::string note =
      "match canonical: host names are not canonicalized, so the block applies only in a final pass (Match final), "
      "as in OpenSSH without CanonicalizeHostname";
  struct Case {
    std::string text;
    Words notes;
  };
  const Case cases[] = {
      {"Match canonical host x\n", {note}},
      {"Match canonical host y\n", {}},
      {"Match !canonical\n", {}},
      {"Match canonical\nMatch canonical all\n", {note}},
      {"Match final\nMatch canonical\n", {note}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_ssh_host(c.text, {}, "x")->notes, c.notes) << c.text;
}

TEST(SshConfigReader, ConcreteHostNames) {
  const std::string text = "Host Foo\nHost foo bar* !x\nHost a,b,,c?d\nMatch host m\nHost=zed\n";
  EXPECT_EQ(list_concrete_host_names(text, {}).value(), (Words{"Foo", "a", "b", "zed"}));
}

TEST(SshConfigReader, IncludeReadsFilesInNameOrderUnderTheCurrentBlock) {
  TempDir tmp;
  tmp.write("conf.d/A.conf", "Port 2201\n");
  tmp.write("conf.d/b.conf", "Host other\nUser from-b\n");
  std::filesystem::create_directory(tmp / "conf.d" / "x.conf");
  tmp.write("conf.d/X.CONF.txt", "Port 9\n");
  const std::string text = "Host web\n  Include conf.d/*.conf\n  User after-include\nHost other\n  Include missing/*.conf nofile\n";
  auto web = resolve_ssh_host(text, tmp.path(), "web").value();
  EXPECT_EQ(web.values("port"), Words{"2201"});
  // b.conf's Host line governs the rest of b.conf only; Host web holds again after the Include.
  EXPECT_EQ(web.values("user"), Words{"after-include"});
  // Files included where no block applies contribute nothing, their own Host lines included.
  auto other = resolve_ssh_host(text, tmp.path(), "other").value();
  EXPECT_FALSE(other.options.contains("user"));
  EXPECT_FALSE(other.options.contains("port"));
  EXPECT_EQ(list_concrete_host_names(text, tmp.path()).value(), (Words{"web", "other"}));

  auto files = expand_include_path("conf.d/*.conf", tmp.path());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].filename(), "A.conf");
  EXPECT_EQ(files[1].filename(), "b.conf");
}

TEST(SshConfigReader, SelfIncludeStopsAtTheDepthLimit) {
  TempDir tmp;
  auto path = tmp.write("config", "SendEnv X\nInclude config\n");
  std::vector<SshConfigEntry> entries;
  ASSERT_TRUE(parse_ssh_config(test::read_file(path), tmp.path(), 0, entries));
  std::erase_if(entries, [](const auto& e) { return e.kind != SshConfigEntry::Kind::Directive; });
  ASSERT_EQ(entries.size(), 18u);  // 17 SendEnv lines, then the deepest Include as a directive
  EXPECT_EQ(entries.back().keyword, "include");
  auto resolved = resolve_ssh_host(test::read_file(path), tmp.path(), "h").value();
  EXPECT_EQ(resolved.values("sendenv").size(), 17u);
  // The file the deepest Include names is left unread, and said so once.
  EXPECT_EQ(resolved.notes, Words{"include: " + path_utf8(path) + " is nested more than 16 levels deep; not read"});
  EXPECT_FALSE(resolved.options.contains("include"));
}

// OpenSSH reads a file's bytes: one that is not UTF-8 is read whole, its values keep their bytes
// and each stored one is reported with its place, so the file's settings are never dropped
// without a word. Missing files and folders add nothing.
TEST(SshConfigReader, IncludedFilesAreReadAsBytes) {
  TempDir tmp;
  tmp.write("latin1.conf", "# caf\xe9\nHost web\n  User fromlatin1\n  ProxyJump bastion\n");
  tmp.write("bad.conf", "Port 7\xff\n");
  tmp.write("good.conf", "Port 7\nSendEnv OK\n");
  std::filesystem::create_directory(tmp / "folder.conf");
  auto web = resolve_ssh_host("Include latin1.conf\n", tmp.path(), "web").value();
  EXPECT_EQ(web.values("user"), Words{"fromlatin1"});
  EXPECT_EQ(web.values("proxyjump"), Words{"bastion"});
  EXPECT_TRUE(web.undecodable.empty());
  EXPECT_EQ(list_concrete_host_names("Include latin1.conf\n", tmp.path()).value(), Words{"web"});

  const std::string text = "Include missing.conf folder.conf bad.conf good.conf\nUser caf\xe9\n";
  auto r = resolve_ssh_host(text, tmp.path(), "h", std::nullopt, "/etc/top").value();
  EXPECT_EQ(r.values("port"), Words{"7\xff"});
  EXPECT_EQ(r.values("sendenv"), Words{"OK"});
  EXPECT_EQ(r.values("user"), Words{"caf\xe9"});
  ASSERT_EQ(r.undecodable.size(), 2u);
  EXPECT_EQ(r.undecodable[0].keyword, "port");
  EXPECT_EQ(r.undecodable[0].place, path_utf8(tmp / "bad.conf") + ", line 1");
  EXPECT_EQ(r.undecodable[1].keyword, "user");
  EXPECT_EQ(r.undecodable[1].place, path_utf8("/etc/top") + ", line 2");
  // Lines that do not apply report nothing; a text with no file names its lines alone.
  auto other = resolve_ssh_host("Host elsewhere\n  User caf\xe9\nHost h\n  User \"x\xe9\"\n", {}, "h").value();
  ASSERT_EQ(other.undecodable.size(), 1u);
  EXPECT_EQ(other.undecodable[0].place, "line 4");

  ScopedEnvVar home("HOME", tmp.path().string());
  ScopedEnvVar profile("USERPROFILE", tmp.path().string());  // the home folder on Windows
  auto from_home = resolve_ssh_host("Include ~/good.conf\n", "/nonexistent", "h").value();
  EXPECT_EQ(from_home.values("port"), Words{"7"});
}

TEST(SshConfigEnv, TokensAndHome) {
  ScopedEnvVar home("HOME", "/home/me");
  ScopedEnvVar user("USER", "me");
  EXPECT_EQ(expand_ssh_tokens("nc %h %p %% %C %", "web", 2222, "root", "w"), "nc web 2222 % %C %");
  EXPECT_EQ(expand_ssh_tokens("%d/%u/%r@%n", "h", 22, "root", "alias"), "/home/me/me/root@alias");
  EXPECT_EQ(expand_home_path("~/.ssh/id"), "/home/me/.ssh/id");
  for (const char* same : {"~", "~user/x", "a/~/b", "/abs"}) EXPECT_EQ(expand_home_path(same), same);
  ScopedEnvVar config("PELK_SSH_CONFIG", "");
  EXPECT_EQ(ssh_config_path(), std::filesystem::path(""));
}

// Windows' OpenSSH takes the profile folder for ~ (HOME is Git Bash's there) and writes paths
// with backslashes; default keys, known_hosts, Include and %d all go through these.
TEST(SshConfigEnv, HomeFolderAndTildeFollowTheSystem) {
  ScopedEnvVar home("HOME", "/home/posix");
  ScopedEnvVar profile("USERPROFILE", "C:\\Users\\win");
  ScopedEnvVar config("PELK_SSH_CONFIG", nullptr);
  struct Case {
    std::string text, expanded;
  };
#ifdef _WIN32
  const std::string me = "C:\\Users\\win";
  const Case cases[] = {
      {"~\\.ssh\\id_ed25519", me + "\\.ssh\\id_ed25519"},
      {"~/.ssh/id_ed25519", me + "\\.ssh/id_ed25519"},
      {"~", "~"},
      {"~user\\x", "~user\\x"},
  };
#else
  const std::string me = "/home/posix";
  const Case cases[] = {
      {"~/.ssh/id_ed25519", me + "/.ssh/id_ed25519"},
      {"~\\.ssh\\id_ed25519", "~\\.ssh\\id_ed25519"},  // a backslash is a file name character here
      {"~", "~"},
  };
#endif
  EXPECT_EQ(user_home_dir(), path_from_utf8(me));
  EXPECT_EQ(ssh_config_path(), path_from_utf8(me) / ".ssh" / "config");
  EXPECT_EQ(expand_ssh_tokens("%d", "h", 22, "u", "n"), me);
  for (const auto& c : cases) EXPECT_EQ(expand_home_path(c.text), c.expanded) << c.text;
#ifdef _WIN32
  // A home folder that ends in a separator gets no second one.
  ScopedEnvVar root("USERPROFILE", "D:\\");
  EXPECT_EQ(expand_home_path("~\\k"), "D:\\k");
#endif
}

TEST(SshConfigEnv, DefaultUser) {
  {
    ScopedEnvVar user("USER", "");
    EXPECT_EQ(default_ssh_user(), "");
  }
  ScopedEnvVar user("USER", nullptr);
  {
    ScopedEnvVar name("USERNAME", "win");
    EXPECT_EQ(default_ssh_user(), "win");
  }
  ScopedEnvVar name("USERNAME", "\xff");
  EXPECT_EQ(default_ssh_user(), "root");
}

TEST(SshConfigEnv, ProxyCommandTokensTakeOnlySafeNames) {
  EXPECT_EQ(*expand_proxy_command("nc %h %p", "web.example", 22, "root", "web"), "nc web.example 22");
  EXPECT_EQ(*expand_proxy_command("ssh -W %h:%p %r@jump", "10.0.0.5", 22, "DOMAIN\\user", "web"),
            "ssh -W 10.0.0.5:22 DOMAIN\\user@jump");
  // Values of tokens the command does not use are not looked at.
  EXPECT_TRUE(expand_proxy_command("nc gateway 22", "$(evil)", 22, "`x`", "a b"));
  struct Case {
    std::string command, host, user, name;
  };
  const Case cases[] = {
      {"nc %h %p", "web;rm -rf ~", "root", "web"},
      {"nc %h %p", "$(touch /tmp/x)", "root", "web"},
      {"nc %h %p", "-oProxyCommand=x", "root", "web"},
      {"nc %h %p", "web\nx", "root", "web"},
      {"nc %h %p", "a b", "root", "web"},
      {"ssh %r@j", "web", "root`id`", "web"},
      {"ssh %r@j", "web", "-l", "web"},
      {"ssh %r@j", "web", "a -x", "web"},
      {"ssh %r@j", "web", "bs\\", "web"},
      {"echo %n", "web", "root", "w|x"},
  };
  for (const auto& c : cases) {
    auto r = expand_proxy_command(c.command, c.host, 22, c.user, c.name);
    ASSERT_FALSE(r) << c.host << " " << c.user << " " << c.name;
    EXPECT_EQ(r.error().code, ErrorCode::Usage);
    EXPECT_TRUE(r.error().message.starts_with("ProxyCommand: refusing to expand %")) << r.error().message;
    EXPECT_EQ(r.error().message.find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace pelk
