/*
 * Checks how OpenSSH client settings, once resolved for one host name, turn into a pelk Host
 * record. Most tests go through one helper that resolves a config text and converts the result,
 * then compare the record's fields with exact literals. Errors and warnings are compared as whole
 * ordered lists, so an extra, lost or reordered message fails a test. Tests that use `~` or `%d`
 * point HOME at a temporary folder before they convert, because both are expanded from the
 * environment. The last test covers the import, which builds a record for each usable name on the
 * Host lines.
 */
#include "store/ssh_config_convert.h"

#include "core/text/utf8.h"
#include "store/host_test_support.h"
#include "support/openssh_word.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

using test::ScopedEnvVar;
using test::TempDir;
using Texts = std::vector<std::string>;

// An explicit user goes to both steps: the resolver needs it for `Match user`, and the conversion
// lets it override a configured User. An explicit port matters only to the conversion. "local" is
// the user of last resort. The text must resolve, since the result is unwrapped without a check.
Host convert(std::string_view text, std::string_view name, const std::filesystem::path& base = {},
             std::optional<std::string> user = {}, std::optional<std::uint16_t> port = {}) {
  return convert_ssh_config_host(name, resolve_ssh_host(text, base, name, user).value(), user, port, "local");
}

TEST(SshConfigConvert, PortUserAndAddress) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> explicit_port;
    std::uint16_t port;
    Texts errors;
  };
  // A value that is no number, or is too large, leaves the port at 22, while 0 is kept as 0; all
  // of them are errors. An explicit port replaces the number but does not hide the bad line: `Port
  // abc` with 2200 gives port 2200 and still the error.
  const Case cases[] = {
      {"Port 2222\n", {}, 2222, {}},
      {"Port +2222\n", {}, 2222, {}},
      {"Port 0\n", {}, 0, {"Port: expected 1..65535"}},
      {"Port abc\n", {}, 22, {"Port: expected 1..65535"}},
      {"Port 70000\n", {}, 22, {"Port: expected 1..65535"}},
      {"Port abc\n", 2200, 2200, {"Port: expected 1..65535"}},
      // Service names, from the system's services database as OpenSSH reads them.
      {"Port ssh\n", {}, 22, {}},
      {"Port http\n", {}, 80, {}},
      {"Port \"\"\n", {}, 22, {"Port: expected 1..65535"}},
      {"", {}, 22, {}},
  };
  for (const auto& c : cases) {
    Host h = convert(c.text, "web", {}, {}, c.explicit_port);
    EXPECT_EQ(h.port, c.port) << c.text;
    EXPECT_EQ(h.config_errors, c.errors) << c.text;
  }
  // In HostName, `%h` is the name asked for and `%p` is 22 even though the config sets Port 2222,
  // so the address becomes web-int.22.
  Host h = convert("HostName %h-int.%p\nPort 2222\nUser admin\n", "web");
  EXPECT_EQ(h.host, "web-int.22");
  EXPECT_EQ(h.user, "admin");
  // The user is taken in this order: the explicit one, the configured one, then the fallback.
  EXPECT_EQ(convert("", "web").user, "local");
  EXPECT_EQ(convert("User admin\n", "web", {}, "root").user, "root");
  EXPECT_EQ(convert("", "web").host, "web");
}

TEST(SshConfigConvert, IdentityFilesMustExist) {
  TempDir tmp;
  auto b = tmp.write("b", "key").string();
  auto c = tmp.write("c", "key").string();
  std::filesystem::create_directory(tmp / "dir");
  std::filesystem::create_symlink(c, tmp / "link-to-c");
  const std::string base = tmp.path().string();
  auto line = [&](const std::string& name) { return "IdentityFile " + test::openssh_word(base + "/" + name) + "\n"; };
  // The first usable file becomes the key and later ones go to identity_files. Here `a` is missing
  // and `dir` is a folder, so both are skipped with a warning; the second `b` is dropped silently;
  // the symlink counts as a file and keeps its own path, not that of its target.
  Host h = convert(line("a") + line("b") + line("b") + line("dir") + line("link-to-c") + "IdentitiesOnly no\n", "web");
  EXPECT_EQ(h.key, b);
  EXPECT_EQ(h.identity_files, Texts{base + "/link-to-c"});
  EXPECT_EQ(h.identities_only, false);
  EXPECT_EQ(h.config_warnings, (Texts{"identityfile: configured file is unavailable, skipped: " + base + "/a",
                                      "identityfile: configured file is unavailable, skipped: " + base + "/dir"}));
  // A key spelled twice is offered once.
  ScopedEnvVar home("HOME", base);
  // Duplicates are found after expansion: with HOME set to the base folder, `~/b`, `%d/b` and the
  // full path are all the same file, so only `c` is left as an additional key.
  Host twice = convert("IdentityFile ~/b\n" + line("c") + "IdentityFile %d/b\n" + line("b"), "web");
  EXPECT_EQ(twice.key, b);
  EXPECT_EQ(twice.identity_files, Texts{c});
  Host none = convert(line("a"), "web");
  EXPECT_FALSE(none.key);
  EXPECT_FALSE(none.identities_only);
  Host forced = convert("IdentitiesOnly YES\n", "web");
  EXPECT_EQ(forced.identities_only, true);
}

TEST(SshConfigConvert, IdentityPathsExpandTokensThenHome) {
  TempDir tmp;
  tmp.write(".ssh/web_root", "k");
  ScopedEnvVar home("HOME", tmp.path().string());
  // `%n` stays the name asked for, although HostName changes the address, and `%r` is the
  // configured user, so the key path ends in web_root. The missing certificate is reported by its
  // expanded path.
  Host h = convert("HostName web.example\nUser root\nIdentityFile ~/.ssh/%n_%r\nCertificateFile %d/.ssh/nope\n", "web");
  EXPECT_EQ(h.key, (tmp / ".ssh" / "web_root").string());
  EXPECT_FALSE(h.certificate);
  EXPECT_EQ(h.config_warnings,
            Texts{"certificatefile: configured file is unavailable, skipped: " + (tmp / ".ssh" / "nope").string()});
}

TEST(SshConfigConvert, JumpsAndProxyCommands) {
  EXPECT_EQ(convert("ProxyJump ssh://j1/,j2/,,\n", "web").jump, "j1,j2");
  // The value ends at its first blank, as OpenSSH reads it.
  EXPECT_EQ(convert("ProxyJump ssh://j1/, j2 ,,\n", "web").jump, "j1");
  EXPECT_EQ(convert("ProxyJump  j1 , j2\n", "web").jump, "j1");
  // Quotes make the whole value one word, so the second hop survives, and the blanks around the
  // comma are trimmed.
  EXPECT_EQ(convert("ProxyJump \"ssh://j1/ , j2\"\n", "web").jump, "j1,j2");
  EXPECT_FALSE(convert("ProxyJump None\n", "web").jump);
  // A list with nothing but empty items gives an empty jump, which differs from `none`, where
  // there is no jump at all.
  EXPECT_EQ(convert("ProxyJump ,\n", "web").jump, "");
  // Tokens stay unexpanded in the record; expand_proxy_command fills them in separately and
  // refuses values a shell could misread.
  EXPECT_EQ(convert("ProxyCommand nc %h %p\n", "web").proxy_command, "nc %h %p");
  EXPECT_FALSE(convert("ProxyCommand none\n", "web").proxy_command);
}

TEST(SshConfigConvert, HostKeyPolicy) {
  struct Case {
    std::string value;
    std::optional<std::string> policy;
    Texts warnings, errors;
  };
  // Values whose OpenSSH meaning pelk does not follow exactly are mapped with a warning that
  // repeats the value as it was spelled, hence `Off`. An unknown value is an error and leaves the
  // policy unset.
  const Case cases[] = {
      {"yes", "strict", {}, {}},
      {"ask", "strict", {"StrictHostKeyChecking ask: mapped to strict; pelk never bypasses changed keys"}, {}},
      {"accept-new", "tofu", {}, {}},
      {"no", "tofu", {"StrictHostKeyChecking no: mapped to tofu; pelk never bypasses changed keys"}, {}},
      {"Off", "tofu", {"StrictHostKeyChecking Off: mapped to tofu; pelk never bypasses changed keys"}, {}},
      {"maybe", std::nullopt, {}, {"StrictHostKeyChecking: invalid value"}},
  };
  for (const auto& c : cases) {
    Host h = convert("StrictHostKeyChecking " + c.value + "\n", "web");
    EXPECT_EQ(h.host_key_policy, c.policy) << c.value;
    EXPECT_EQ(h.config_warnings, c.warnings) << c.value;
    EXPECT_EQ(h.config_errors, c.errors) << c.value;
  }
}

TEST(SshConfigConvert, KnownHostsFiles) {
  TempDir tmp;
  ScopedEnvVar home("HOME", tmp.path().string());
  // The default known_hosts path is left out of the list without a warning. `other` is listed
  // although it does not exist, unlike a missing identity file, and `/dev/null` becomes a warning
  // instead of an entry.
  Host h = convert("UserKnownHostsFile ~/.ssh/known_hosts ~/.ssh/other /dev/null\n", "web");
  EXPECT_EQ(h.known_hosts_files, Texts{(tmp / ".ssh" / "other").string()});
  EXPECT_EQ(h.config_warnings, Texts{"UserKnownHostsFile none or /dev/null: pelk still verifies and persists its own host keys"});
  Host none = convert("UserKnownHostsFile none\n", "web");
  EXPECT_TRUE(none.known_hosts_files.empty());
  EXPECT_EQ(none.config_warnings.size(), 1u);
}

TEST(SshConfigConvert, ClassificationAndValueChecks) {
  TempDir tmp;
  const std::string text = R"(BatchMode yes
ServerAliveInterval 30
PubkeyAcceptedAlgorithms +ssh-rsa
RevokedHostKeys /x
CanonicalizeHostname no
LocalForward 8080 localhost:80
SendEnv LANG
IdentitiesOnly maybe
Compression on
KexAlgorithms +diffie-hellman-group1-sha1
Ciphers aes128-ctr
MACs -hmac-sha1
HostKeyAlgorithms ^ssh-ed25519
CertificateFile /nope1
CertificateFile /nope2
)";
  Host h = convert(text, "web");
  // Messages come in byte order, not in the order of the config lines: RevokedHostKeys stands
  // before Compression in the text but is reported last, and the capital C of CertificateFile
  // sorts ahead of the lowercase names.
  EXPECT_EQ(h.config_errors, (Texts{"CertificateFile: multiple certificates are not implemented",
                                    "compression: expected yes or no", "identitiesonly: expected yes or no",
                                    "revokedhostkeys: not implemented"}));
  EXPECT_EQ(h.config_warnings,
            (Texts{"batchmode: use pelk config/command options; OpenSSH setting is not applied",
                   "certificatefile: configured file is unavailable, skipped: /nope1",
                   "certificatefile: configured file is unavailable, skipped: /nope2",
                   "localforward: not implemented; OpenSSH setting is not applied",
                   "pubkeyacceptedalgorithms: not applied; pelk picks the RSA signature the server advertises "
                   "(server-sig-algs)",
                   "sendenv: not implemented; OpenSSH setting is not applied",
                   "serveraliveinterval: use pelk config/command options; OpenSSH setting is not applied"}));
  // `Compression on` is rejected, as only yes and no are accepted, and compression ends up off.
  EXPECT_EQ(h.compression, false);
  // Algorithm lists are stored under lowercase keywords with their leading `+`, `-` or `^` intact;
  // they are not expanded here.
  EXPECT_EQ(h.algorithms, (std::map<std::string, std::string>{{"ciphers", "aes128-ctr"},
                                                              {"hostkeyalgorithms", "^ssh-ed25519"},
                                                              {"kexalgorithms", "+diffie-hellman-group1-sha1"},
                                                              {"macs", "-hmac-sha1"}}));
  // Only `yes` is an error; the `no` in the text above passes without any message.
  EXPECT_EQ(convert("CanonicalizeHostname yes\n", "web").config_errors, Texts{"canonicalizehostname: not implemented"});
  // Two lines with the same problem give one error.
  EXPECT_EQ(convert("Match exec x\nMatch exec y\n", "web").config_errors, Texts{"Match exec"});
  // `canonical` and `final` are read as OpenSSH reads them: no error, and a note on the first.
  Host canonical = convert("Match canonical host web\n  Port 1\nMatch final\n  User u\n", "web");
  EXPECT_EQ(canonical.config_errors, Texts{});
  EXPECT_EQ(canonical.config_warnings,
            Texts{"match canonical: host names are not canonicalized, so the block applies only in a final pass "
                  "(Match final), as in OpenSSH without CanonicalizeHostname"});
  // `Match final` asks for a second pass in which `canonical` holds too, so Port 1 applies even
  // though that block failed in the first pass.
  EXPECT_EQ(canonical.port, 1);
  EXPECT_EQ(canonical.user, "u");
}

TEST(SshConfigConvert, ControlCharactersMakeTheHostUnusable) {
  Host h = convert("HostName \"web\rx\"\n", "web");
  // The offending byte is written as an escape, so the message itself carries no control
  // character.
  EXPECT_EQ(h.config_errors, Texts{"invalid host 'web\\x0dx': control characters are not allowed"});
  Host user = convert("User \"a\x1b\"\n", "web");
  EXPECT_EQ(user.config_errors, Texts{"invalid user 'a\\x1b': control characters are not allowed"});
}

// A record holds text: a value it would use that is not UTF-8 refuses the host naming the line,
// and the record carries the repaired text; a setting it does not use may hold any bytes.
TEST(SshConfigConvert, ValuesThatAreNotUtf8TextRefuseTheHostByPlace) {
  const std::string text =
      "Host web\n  User from\xe9\n  SendEnv LC_\xe9\n  IdentityFile /keys/\xe9\n  ProxyCommand nc \xe9%h %p\n";
  // The resolver is called directly here because the errors must name the config file, and the
  // helper passes no file path.
  auto resolved = resolve_ssh_host(text, {}, "web", std::nullopt, "/home/me/.ssh/config").value();
  Host h = convert_ssh_config_host("web", resolved, std::nullopt, std::nullopt, "local");
  EXPECT_EQ(h.config_errors, (Texts{"identityfile: not UTF-8 text (/home/me/.ssh/config, line 4)",
                                    "proxycommand: not UTF-8 text (/home/me/.ssh/config, line 5)",
                                    "user: not UTF-8 text (/home/me/.ssh/config, line 2)"}));
  // The byte `\xe9` is replaced by U+FFFD, which is `ef bf bd` in UTF-8.
  EXPECT_EQ(h.user, "from\xef\xbf\xbd");
  EXPECT_EQ(h.proxy_command, "nc \xef\xbf\xbd%h %p");
  for (const auto& warning : h.config_warnings) EXPECT_TRUE(utf8::is_valid(warning)) << warning;
  // Bytes only in comments and in lines for other hosts change nothing.
  Host clean = convert("# caf\xe9\nHost other\n  User \xe9\nHost web\n  User ok\n", "web");
  EXPECT_EQ(clean.config_errors, Texts{});
  EXPECT_EQ(clean.user, "ok");
}

TEST(SshConfigConvert, ImportTakesConcreteValidNames) {
  // The pattern, the negated name and the name with a colon are skipped. `Web` differs from `web`
  // only in case, so it adds no second record, which leaves web, db and jump in order of first
  // appearance.
  const std::string text = "Host web db\n  User admin\nHost *.corp !x bad:name\nHost Web\n  Port 1\nHost jump\n";
  auto hosts = import_ssh_config_hosts(text, {}, "me").value();
  ASSERT_EQ(hosts.size(), 3u);
  EXPECT_EQ(hosts[0].alias, "web");
  EXPECT_EQ(hosts[1].alias, "db");
  EXPECT_EQ(hosts[2].alias, "jump");
  EXPECT_EQ(hosts[0].user, "admin");
  // No User line applies to jump, so it gets the fallback passed to the import.
  EXPECT_EQ(hosts[2].user, "me");
  for (const auto& h : hosts) {
    EXPECT_EQ(h.tags, Texts{"imported"});
    EXPECT_FALSE(h.unsaved);
  }
  // A name that is not UTF-8 cannot be an alias, and is not left out without a word either.
  auto latin1 = import_ssh_config_hosts("Host ok caf\xe9\n  User u\n", {}, "me", "/cfg").value();
  ASSERT_EQ(latin1.size(), 2u);
  // The record is kept under a repaired alias, and its error gives the file and line where the
  // real name stands.
  EXPECT_EQ(latin1[1].alias, "caf\xef\xbf\xbd");
  EXPECT_EQ(latin1[1].config_errors, Texts{"host: name not UTF-8 text (/cfg, line 1)"});
  EXPECT_EQ(latin1[1].tags, Texts{"imported"});
}

}  // namespace
}  // namespace pelk
