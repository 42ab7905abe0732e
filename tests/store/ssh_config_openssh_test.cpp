// The reader and conversion give the same answers as the installed OpenSSH client (`ssh -G`)
// for the settings both understand. `-F` keeps ssh away from ~/.ssh and /etc/ssh.
#include <pwd.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <sstream>

#include "store/host_test_support.h"
#include "store/ssh_config_convert.h"
#include "store/ssh_target.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

using test::ScopedEnvVar;
using test::TempDir;

struct Fixture {
  std::string name;
  std::string config;       // "@DIR@" stands for the fixture folder
  std::vector<std::string> destinations;
  // A comment ssh keeps at the end of a ProxyCommand, for the shell it runs the command with to
  // drop. pelk runs the command without a shell, so it drops the comment while reading.
  std::string command_comment = {};
};

const Fixture kFixtures[] = {
    {"blocks_and_tokens",
     R"(# first value wins, lines before any Host apply to every host
Compression no
Host web web-?
  HostName %h.example.com
  User admin
  Port 2222
  IdentityFile ~/.ssh/id_web
  IdentityFile "/keys/with space/%r_%h"
  ProxyJump j1,admin@j2:2200
Host *.corp !db.corp
  User corp
  ProxyCommand nc -X 5 -x proxy:1080 %h %p
  ProxyJump ignored-after-command
Host *
  User fallback
  Port 22
  IdentityFile ~/.ssh/id_default
)",
     {"web", "web-1", "app.corp", "db.corp", "other", "bob@web", "ssh://carol@app.corp:2022"}},
    {"match_blocks",
     R"(Host alias
  HostName real.example
Match host real.example
  User via-hostname
  Port 2201
Match originalhost alias
  User via-originalhost
  IdentityFile /keys/alias
Match user alice
  Port 2300
  ProxyJump hop
Match host *.internal !host secret.internal
  ProxyCommand ssh -W %h:%p gateway
Match all
  IdentityFile /keys/all
)",
     {"alias", "alice@alias", "box.internal", "secret.internal", "alice@plain"}},
    {"include_and_syntax",
     R"(HOST=inc
  USER = inc-user
host  quoted
  hostname "quoted.example"
  identityfile "/keys/a b" # a comment
  port=2022
Host *
Include "@DIR@/conf.d/*.conf"
)",
     {"inc", "quoted", "late"}},
    // Match host compares HostName with its tokens expanded, also beside other criteria.
    {"match_host_expanded",
     R"(Host db1
  HostName %h.example.com
Match host db1.example.com
  Port 3306
Match localuser @USER@ host db1.example.com
  User via-localuser
Match !host db1
  IdentityFile /keys/not-db1
)",
     {"db1", "db2", "db1.example.com"}},
    // An Include inside a block: the block's condition governs the included file, a Host line in
    // it governs only the rest of that file, and the block's condition holds again after it.
    {"include_in_a_block",
     R"(Host ib
  Include "@DIR@/inner.conf"
  User afterinclude
Host other2
  Include "@DIR@/inner2.conf"
  IdentityFile /keys/after-inner2
Host *
  User fallback
)",
     {"ib", "other", "other2", "zz"}},
    // `Match final` asks for a second reading in which Host lines match the expanded HostName and
    // `canonical` and `final` hold; values found in the first stay.
    {"match_final",
     R"(Match final
  Port 7777
Host x.example
  User fromfinal
Host x
  HostName x.example
Match canonical
  IdentityFile /keys/canonical
Match !final
  IdentityFile /keys/notfinal
)",
     {"x", "y"}},
    {"match_canonical_without_final",
     R"(Match canonical
  Port 6666
Match !canonical
  User notcanon
)",
     {"x"}},
    // A jump and a proxy command: a ProxyCommand (`none` too) keeps a later ProxyJump out, a
    // ProxyJump other than `none` keeps a later ProxyCommand out, and each keeps its first value.
    {"jump_and_command",
     R"(Host web
  ProxyJump none
Host pc-none
  ProxyCommand none
Host jump-first
  ProxyJump j1
Host command-first
  ProxyCommand nc -X 5 %h %p
Host none-twice
  ProxyJump NONE
  ProxyJump j2
Host *
  ProxyJump bastion
  ProxyCommand nc %h %p
)",
     {"web", "pc-none", "jump-first", "command-first", "none-twice", "other"}},
    // Bytes that are not UTF-8 in comments, in an included file and in lines for other hosts.
    {"latin1_bytes",
     "# caf\xe9 \xff\nHost web\n  Include \"@DIR@/latin1.conf\"\nHost caf\xe9\n  User \xe9t\xe9\nHost db\n  User dbuser\n"
     "Host *\n  User fallback\n",
     {"web", "db", "other"}},
    // A command is kept as written, quotes and all, since it goes to a shell.
    {"commands_as_written",
     R"(Host pc
  ProxyCommand=ssh -W '%h:%p' gw
Host pd
  ProxyCommand  sh -c "exec nc \"%h\" %p"
)",
     {"pc", "pd"}},
    // A '#' starts a comment only at the start of a word outside quotes, single or double; a
    // command keeps everything up to such a comment.
    {"quoted_hash",
     R"(Host sq
  ProxyCommand sh -c 'nc %h %p #x'
Host dq
  ProxyCommand sh -c "nc %h %p #x"
Host glued
  ProxyCommand nc %h %p#x
Host tc
  HostName h.example # the address
  User admin # who logs in
  Port 2222 # not 22
  IdentityFile /keys/a#b # a key
)",
     {"sq", "dq", "glued", "tc"}},
    {"command_with_comment", "Host pc\n  ProxyCommand nc '%h' %p # via the gateway\n", {"pc"}, " # via the gateway"},
    // A Port given by service name, read from the system's services database as ssh reads it.
    {"service_ports", "Host s\n  Port ssh\nHost w\n  Port http\n", {"s", "w"}},
    // A key or certificate named again, in another block or in the final pass, is listed once.
    {"lists_once",
     R"(Host idl
  IdentityFile /keys/k1
  IdentityFile /keys/k2
  CertificateFile /keys/c1
Host id*
  IdentityFile /keys/k1
  IdentityFile /keys/k3
  CertificateFile /keys/c1
Host fin
  HostName fin
Match final
  User again
Host fin
  IdentityFile ~/.ssh/fin
  CertificateFile ~/.ssh/fin-cert.pub
)",
     {"idl", "idx", "fin"}},
    // ProxyJump ends at its first blank, and a comment in it is dropped.
    {"jump_first_word",
     R"(Host spaced
  ProxyJump  j1 , j2
Host listed
  ProxyJump j1,admin@j2:2200
Host user-spaced
  ProxyJump u@a:2 , j2
Host two-words
  ProxyJump a,b c,d
Host hashed
  ProxyJump a#c
Host *
  ProxyCommand nc %h %p
)",
     {"spaced", "listed", "user-spaced", "two-words", "hashed"}},
};

const std::map<std::string, std::string> kIncludedFiles = {
    {"conf.d/10-inc.conf", "Port 2401\nIdentityFile /keys/from-include\n"},
    {"conf.d/20-late.conf", "Host late\n  HostName late.example\n  User late-user\n"},
    {"inner.conf", "Port 3333\nHost other\n  Port 3334\n"},
    {"inner2.conf", "Host *\n  Port 4444\n  IdentityFile /keys/inner2\n"},
    {"latin1.conf", "# r\xe9seau du bureau\nUser fromlatin1\nProxyJump bastion\n"},
};

std::string local_user_name() {
  passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "root";
}

// The settings we compare, as `ssh -G` prints them.
std::multimap<std::string, std::string> openssh_answers(const std::filesystem::path& config, const std::string& dest) {
  auto r = test::run_process({"ssh", "-G", "-F", config.string(), dest});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::multimap<std::string, std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string key = line.substr(0, space);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == "hostname" || key == "user" || key == "port" || key == "identityfile" || key == "certificatefile" ||
        key == "proxyjump" || key == "proxycommand") {
      out.emplace(key, line.substr(space + 1));
    }
  }
  return out;
}

// The first value ssh printed for `key`; none when it printed none (it failed, say).
std::optional<std::string> first_answer(const std::multimap<std::string, std::string>& answers, const std::string& key) {
  auto it = answers.find(key);
  return it == answers.end() ? std::nullopt : std::optional(it->second);
}

TEST(SshConfigMatchesOpenSsh, SameAnswersAsSshDashG) {
  TempDir tmp;
  for (const auto& [name, text] : kIncludedFiles) tmp.write(name, text);
  ScopedEnvVar user("USER", local_user_name());
  for (const auto& fixture : kFixtures) {
    std::string text = fixture.config;
    for (auto at = text.find("@DIR@"); at != std::string::npos; at = text.find("@DIR@")) {
      text.replace(at, 5, tmp.path().string());
    }
    for (auto at = text.find("@USER@"); at != std::string::npos; at = text.find("@USER@")) {
      text.replace(at, 6, local_user_name());
    }
    auto path = tmp.write(fixture.name + ".conf", text);
    for (const auto& dest : fixture.destinations) {
      SCOPED_TRACE(fixture.name + " " + dest);
      auto ssh = openssh_answers(path, dest);
      auto target = parse_ssh_target(dest);
      auto resolved = resolve_ssh_host(text, tmp.path(), target.host, target.user).value();
      Host host = convert_ssh_config_host(target.host, resolved, target.user, target.port, local_user_name());

      EXPECT_EQ(first_answer(ssh, "hostname"), host.host);
      EXPECT_EQ(first_answer(ssh, "user"), host.user);
      EXPECT_EQ(first_answer(ssh, "port"), std::to_string(host.port));
      // ssh -G prints IdentityFile and CertificateFile values as configured, before any expansion.
      for (std::string keyword : {"identityfile", "certificatefile"}) {
        const auto& listed = resolved.values(keyword);
        if (listed.empty()) continue;
        std::vector<std::string> printed;
        for (auto [it, end] = ssh.equal_range(keyword); it != end; ++it) printed.push_back(it->second);
        EXPECT_EQ(printed, listed) << keyword;
      }
      auto jump = ssh.find("proxyjump");
      EXPECT_EQ(jump == ssh.end() ? std::nullopt : std::optional(jump->second), host.jump);
      auto command = ssh.find("proxycommand");
      EXPECT_EQ(command == ssh.end() ? std::nullopt : std::optional(command->second),
                host.proxy_command ? std::optional(*host.proxy_command + fixture.command_comment) : std::nullopt);
      // ssh took the file, so nothing in it may refuse the host.
      EXPECT_EQ(host.config_errors, std::vector<std::string>{});
    }
  }
}

// ssh reads included files 16 levels deep and fails the whole configuration when an Include
// there names a file; pelk reads as far as ssh does and names each file it leaves unread, for the
// hosts the Include applies to. An Include that names nothing is no loss, in either.
TEST(SshConfigMatchesOpenSsh, IncludePastTheDepthLimit) {
  struct Case {
    std::string name;
    std::string deepest;  // the file at depth 16, below the chain of Include lines
    std::map<std::string, std::string> files;
    bool ssh_fails;
    std::vector<std::string> unread;  // the files the warnings name, in order
  };
  const Case cases[] = {
      {"a file", "Include \"@DIR@/f17\"\nUser deep16\n", {{"f17", "User deep17\n"}}, true, {"f17"}},
      {"a pattern", "Include \"@DIR@/late*.conf\"\nUser deep16\n", {{"late1.conf", ""}, {"late2.conf", ""}}, true,
       {"late1.conf", "late2.conf"}},
      {"a missing file", "Include \"@DIR@/missing\"\nUser deep16\n", {}, false, {}},
      // A block that does not apply: nothing the file says could reach this host.
      {"another host's block", "Host other\n  Include \"@DIR@/f17\"\nHost *\n  User deep16\n",
       {{"f17", "User deep17\n"}}, true, {}},
  };
  ScopedEnvVar user("USER", local_user_name());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string dir = tmp.path().string();
    for (int depth = 0; depth < 16; ++depth) {
      tmp.write(fmt::format("f{}", depth), fmt::format("Include \"{}/f{}\"\n", dir, depth + 1));
    }
    std::string deepest = c.deepest;
    deepest.replace(deepest.find("@DIR@"), 5, dir);
    tmp.write("f16", deepest);
    for (const auto& [name, text] : c.files) tmp.write(name, text);

    const std::string text = test::read_file(tmp / "f0");
    auto resolved = resolve_ssh_host(text, tmp.path(), "x").value();
    Host host = convert_ssh_config_host("x", resolved, std::nullopt, std::nullopt, local_user_name());
    EXPECT_EQ(host.user, "deep16");
    if (c.ssh_fails) {
      auto r = test::run_process({"ssh", "-G", "-F", (tmp / "f0").string(), "x"});
      EXPECT_NE(r.exit_code, 0);
      EXPECT_NE(r.err.find("Too many recursive configuration includes"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(first_answer(openssh_answers(tmp / "f0", "x"), "user"), host.user);
    }
    std::vector<std::string> expected;
    for (const auto& name : c.unread) {
      expected.push_back(fmt::format("include: {} is nested more than 16 levels deep; not read", (tmp / name).string()));
    }
    EXPECT_EQ(host.config_warnings, expected);
    EXPECT_EQ(host.config_errors, std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace pelk
