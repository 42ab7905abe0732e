// `pelk file` and `pelk key deploy` end to end: the real binary, its daemon and a real sshd whose
// sessions get a throwaway $HOME, in text and in --json, with paths a shell would misread.
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "cli/remote_pelk.h"
#include "support/openssh_word.h"
#include "support/test_user.h"

namespace pelk::test {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the text is flushed and the file closed when the statement ends,
// before a following command reads it. An existing file is truncated first, and binary mode keeps
// every byte as given.
void write_all(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
// `st` starts zeroed, so a path that cannot be read gives mode 0, which matches none of the modes
// expected here.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky: a
  // regular file with st_mode 0100600 gives 0600.
  return st.st_mode & 07777;
}

// SetEnv gives sessions the throwaway folder as $HOME, but sshd resolves a relative
// AuthorizedKeysFile against the account's own home, not $HOME. The full path makes the server
// read the very file that `key deploy` appends to, so a deployed key can log in.
SshdOptions with_home(const fs::path& home) {
  return {.extra_config = {"SetEnv " + openssh_word("HOME=" + home.string()) + " SHLVL=1",
                           "AuthorizedKeysFile " + openssh_word((home / ".ssh" / "authorized_keys").string())}};
}

// Members are built in the order they are declared: `p_` takes the path of `remote_home_`, so it
// must come after it. They are destroyed in reverse, so `p_` goes while both folders still exist.
class FileEndToEnd : public ::testing::Test {
 protected:
  // By now `p_` exists and its server is set to read an authorized_keys file that is not there
  // yet. The copy puts the fixture's own key in it, so it has to happen before a test runs its
  // first command against "web".
  void SetUp() override {
    fs::create_directories(remote_home_.path() / ".ssh");
    fs::copy_file(p_.sshd().authorized_keys(), remote_home_.path() / ".ssh" / "authorized_keys");
  }
  // The name may hold slashes, as "tree/sub" does, and no parent folder is created. It must stay
  // relative, since path's operator/ drops the left side for an absolute right side.
  fs::path file(const std::string& name) const { return files_.path() / name; }

  TempDir remote_home_{"pelk-rhome"};
  TempDir files_{"pelk-files"};
  RemotePelk p_{"", with_home(remote_home_.path())};
};

TEST_F(FileEndToEnd, ReadWriteEditInTextAndJson) {
  const std::string target = file("notes.txt").string();
  auto wrote = p_.run({"file", "write", "web", target, "--content", "alpha\nbeta\n"});
  ASSERT_EQ(wrote.exit_code, 0) << wrote.err;
  // "alpha\n" is 6 bytes and "beta\n" is 5, which makes the 11.
  EXPECT_TRUE(wrote.out.starts_with("wrote 11 bytes to " + target + " (sha256 ")) << wrote.out;
  EXPECT_EQ(read_file(target), "alpha\nbeta\n");

  auto read = p_.run({"file", "read", "web", target});
  EXPECT_EQ(read.exit_code, 0) << read.err;
  // Each line is numbered from 1, right-aligned in six columns and followed by a tab.
  EXPECT_EQ(read.out, "     1\talpha\n     2\tbeta\n");
  auto json = p_.run({"--json", "file", "read", "web", target, "--offset", "2"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  auto content = Json::parse(json.out);
  EXPECT_EQ(content["content"], "     2\tbeta\n");
  EXPECT_EQ(content["total_lines"], 2);
  const std::string digest = content["sha256"];

  auto edited = p_.run({"file", "edit", "web", target, "--old", "beta", "--new", "gamma"});
  ASSERT_EQ(edited.exit_code, 0) << edited.err;
  EXPECT_TRUE(edited.out.starts_with("edited " + target + " (1 replacement), backup: ")) << edited.out;
  // The excerpt shows the unchanged line before the replacement too; the leading newline in the
  // search makes it start on a line of its own.
  EXPECT_NE(edited.out.find("\n     1\talpha\n     2\tgamma\n"), std::string::npos) << edited.out;
  EXPECT_EQ(read_file(target), "alpha\ngamma\n");

  // The digest read before the edit no longer matches: BUSY, exit 75, nothing written.
  auto stale = p_.run({"file", "write", "web", target, "--content", "lost", "--expect-sha256", digest});
  EXPECT_EQ(stale.exit_code, 75) << stale.err;
  EXPECT_NE(stale.err.find("changed since it was read"), std::string::npos) << stale.err;
  EXPECT_EQ(read_file(target), "alpha\ngamma\n");

  auto missing = p_.run({"--json", "file", "edit", "web", target, "--old", "delta", "--new", "x"});
  // Text that is not in the file gets the same exit code, 66, as a missing path in the tests
  // below. With --json the error object is read from standard output.
  EXPECT_EQ(missing.exit_code, 66);
  EXPECT_EQ(Json::parse(missing.out)["error"]["code"], "NOT_FOUND");

  // "x x" holds the old text twice. Without --replace-all the edit is ambiguous and must leave the
  // file as it was; with it, both are replaced.
  auto twice = p_.run({"file", "write", "web", file("twice").string(), "--content", "x x"});
  ASSERT_EQ(twice.exit_code, 0);
  auto ambiguous = p_.run({"file", "edit", "web", file("twice").string(), "--old", "x", "--new", "y"});
  EXPECT_EQ(ambiguous.exit_code, 64);
  EXPECT_EQ(read_file(file("twice")), "x x");
  auto all = p_.run({"--json", "file", "edit", "web", file("twice").string(), "--old", "x", "--new", "y",
                     "--replace-all", "--no-backup"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  auto record = Json::parse(all.out);
  EXPECT_EQ(record["replacements"], 2);
  // With --no-backup the key is absent, not null or empty, so a caller tests for its presence.
  EXPECT_FALSE(record.contains("backup"));

  auto none = p_.run({"file", "write", "web", target});
  EXPECT_EQ(none.exit_code, 64);
  EXPECT_NE(none.err.find("give the content with --from-file, --stdin or --content"), std::string::npos);
}

TEST_F(FileEndToEnd, BinaryStdinModesAndHostilePaths) {
  // The length is given because the first byte is NUL: built from the literal alone, the string
  // would be empty. The six bytes are 00 01 ff, CR, LF and z.
  const std::string bytes("\x00\x01\xff\r\nz", 6);
  const fs::path odd = file("-dash 'quoted' $(touch pwned)\nline");
  auto wrote = p_.run({"--json", "file", "write", "web", odd.string(), "--stdin", "--mode", "600"}, bytes);
  ASSERT_EQ(wrote.exit_code, 0) << wrote.err;
  EXPECT_EQ(Json::parse(wrote.out)["path"], odd.string());
  EXPECT_EQ(read_file(odd), bytes);
  // The digits after --mode are read as octal: "600" gives 0600, not decimal 600.
  EXPECT_EQ(mode_of(odd), 0600u);
  // Had a shell expanded the name, its `$(touch pwned)` part would have run and could have left a
  // file of that name; the target's folder and the session's home are both looked at.
  EXPECT_FALSE(fs::exists(file("pwned")));
  EXPECT_FALSE(fs::exists(remote_home_.path() / "pwned"));

  // This write replaces an existing file without --no-backup, so the earlier bytes, NUL and CRLF
  // included, must be found at the path reported as the backup.
  auto again = p_.run({"--json", "file", "write", "web", odd.string(), "--content", "text\n"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  auto backed = Json::parse(again.out);
  EXPECT_EQ(backed["path"], odd.string());
  ASSERT_TRUE(backed.contains("backup")) << again.out;
  EXPECT_EQ(read_file(backed["backup"].get<std::string>()), bytes);
  // The file now holds "text\n"; the binary bytes go back so that the read below has something to
  // refuse.
  write_all(odd, bytes);

  auto binary = p_.run({"file", "read", "web", odd.string()});
  EXPECT_EQ(binary.exit_code, 64);
  EXPECT_NE(binary.err.find("looks like a binary file (6 bytes)"), std::string::npos) << binary.err;

  // "~" stands for the session's $HOME here, which with_home points at the throwaway folder, and
  // the space stays part of the name.
  auto spaced = p_.run({"file", "write", "web", "~/with space.txt", "--content", "sp\n"});
  ASSERT_EQ(spaced.exit_code, 0) << spaced.err;
  EXPECT_EQ(read_file(remote_home_.path() / "with space.txt"), "sp\n");

  // The parent a/b does not exist: the plain write fails with 66 and creates no folders, so the
  // second write shows that --mkdirs makes them.
  auto nodir = p_.run({"file", "write", "web", file("a/b/c").string(), "--content", "x"});
  EXPECT_EQ(nodir.exit_code, 66);
  auto mkdirs = p_.run({"file", "write", "web", file("a/b/c").string(), "--content", "x", "--mkdirs"});
  EXPECT_EQ(mkdirs.exit_code, 0) << mkdirs.err;
  // "rw" is no octal mode. The command is refused as a usage error, and the file must not appear
  // even with a default mode.
  auto badmode = p_.run({"file", "write", "web", file("m").string(), "--content", "x", "--mode", "rw"});
  EXPECT_EQ(badmode.exit_code, 64);
  EXPECT_FALSE(fs::exists(file("m")));
}

TEST_F(FileEndToEnd, LsAndStat) {
  fs::create_directories(file("tree/sub"));
  write_all(file("tree/b.txt"), "bb");
  write_all(file("tree/a b"), "a");
  auto ls = p_.run({"file", "ls", "web", file("tree").string()});
  ASSERT_EQ(ls.exit_code, 0) << ls.err;
  std::vector<std::string> lines;
  // Splits the listing into lines without their newlines. It counts on the output ending in a
  // newline: the last `nl + 1` then equals the size and ends the loop, with no empty line added.
  for (std::size_t pos = 0; pos < ls.out.size();) {
    std::size_t nl = ls.out.find('\n', pos);
    lines.push_back(ls.out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << ls.out;
  // "sub" comes before "a b", so folders are listed ahead of files and not purely by name.
  EXPECT_TRUE(lines[0].starts_with("dir ") && lines[0].ends_with(" sub/")) << lines[0];
  // 644 is what a new file gets under the usual umask: 0666 less 022. The 1 is the size of "a b"
  // in bytes.
  EXPECT_TRUE(lines[1].starts_with("file      644          1 ") && lines[1].ends_with(" a b")) << lines[1];

  auto json = p_.run({"--json", "file", "ls", "web", file("tree").string()});
  auto entries = Json::parse(json.out);
  ASSERT_TRUE(entries.is_array());
  // The JSON keeps the order of the text listing: sub, "a b", then b.txt at index 2 with its two
  // bytes.
  EXPECT_EQ(entries[2]["name"], "b.txt");
  EXPECT_EQ(entries[2]["size"], 2);

  fs::create_directories(file("empty"));
  auto empty = p_.run({"file", "ls", "web", file("empty").string()});
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out, "");
  // An empty folder prints nothing as text but is still a valid empty array in JSON, so a parser
  // needs no special case.
  EXPECT_EQ(p_.run({"--json", "file", "ls", "web", file("empty").string()}).out, "[]\n");

  auto stat = p_.run({"--json", "file", "stat", "web", file("tree/b.txt").string()});
  ASSERT_EQ(stat.exit_code, 0) << stat.err;
  auto entry = Json::parse(stat.out);
  EXPECT_TRUE(entry.is_object());
  EXPECT_EQ(entry["type"], "file");
  // `stat` gives one object whose name is the path as asked for, where `ls` gives bare names in an
  // array.
  EXPECT_EQ(entry["name"], file("tree/b.txt").string());
  auto missing = p_.run({"file", "stat", "web", file("nope").string()});
  EXPECT_EQ(missing.exit_code, 66);

  // Without a path: the SFTP server's start folder, as "~" and "~/" also name it. The start
  // folder is a live home whose files others write meanwhile, so the listings agree on names and
  // types, not on sizes and times.
  const auto names_and_types = [](const std::string& out) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& e : Json::parse(out)) entries.emplace_back(e["name"], e["type"]);
    return entries;
  };
  auto home = p_.run({"--json", "file", "ls", "web"});
  ASSERT_EQ(home.exit_code, 0) << home.err;
  ASSERT_TRUE(Json::parse(home.out).is_array());
  for (const std::string path : {"~", "~/"}) {
    auto listed = p_.run({"--json", "file", "ls", "web", path});
    ASSERT_EQ(listed.exit_code, 0) << path << ": " << listed.err;
    // The lists are compared as vectors, so the order of the entries must agree as well.
    EXPECT_EQ(names_and_types(listed.out), names_and_types(home.out)) << path;
    auto stat_home = p_.run({"--json", "file", "stat", "web", path});
    ASSERT_EQ(stat_home.exit_code, 0) << path << ": " << stat_home.err;
    EXPECT_EQ(Json::parse(stat_home.out)["type"], "dir") << path;
  }
}

TEST_F(FileEndToEnd, AWriteAtTheSizeLimitArrivesAndOneAboveIsRefusedBeforeSending) {
  const fs::path big = file("64mib.bin");
  {
    // The inner scope closes the stream, so all 64 blocks are in the file before the command opens
    // it.
    std::ofstream out(big, std::ios::binary);
    std::string block(1048576, 'p');
    for (int i = 0; i < 64; ++i) out << block;
  }
  const std::string target = file("copy.bin");
  // 64 MiB through the daemon and SSH: on two busy cores that can take minutes, which only a hang
  // should exceed.
  p_.home().timeout_ms = 900000;
  auto wrote = p_.run({"file", "write", "web", target, "--from-file", big.string(), "--no-backup"});
  ASSERT_EQ(wrote.exit_code, 0) << wrote.err;
  // 64 × 1048576 = 67108864 bytes, exactly the limit, which is therefore still accepted.
  EXPECT_EQ(fs::file_size(target), 67108864u);

  // One more byte makes 67108865, just over the limit. In whole megabytes that is still 64, which
  // is why the message names 64 MB twice.
  std::ofstream(big, std::ios::binary | std::ios::app) << 'p';
  auto over = p_.run({"file", "write", "web", file("over.bin").string(), "--from-file", big.string()});
  EXPECT_EQ(over.exit_code, 64) << over.err;
  EXPECT_TRUE(over.err.starts_with("error[USAGE]: content is 64 MB; `file write` takes up to 64 MB\n")) << over.err;
  EXPECT_FALSE(fs::exists(file("over.bin")));
}

TEST_F(FileEndToEnd, KeyDeployAppendsOnceAndSwitchesTheHost) {
  ASSERT_EQ(p_.run({"key", "gen", "k1"}).exit_code, 0);
  auto deployed = p_.run({"key", "deploy", "web", "k1"});
  ASSERT_EQ(deployed.exit_code, 0) << deployed.err;
  EXPECT_TRUE(deployed.out.starts_with("key k1 installed on web and verified (SHA256:")) << deployed.out;
  EXPECT_NE(deployed.out.find("\n[hint] host now uses key 'k1'."), std::string::npos) << deployed.out;

  const fs::path keys = remote_home_.path() / ".ssh" / "authorized_keys";
  const std::string pub = read_file(p_.path() / "keys" / "k1.pub");
  // Cuts the line end off the public key: for "abc\r\n" the last other character is at 2, so three
  // characters are kept. The match then does not depend on how the line ends in authorized_keys.
  std::string line = pub.substr(0, pub.find_last_not_of("\r\n") + 1);
  // Reads the file anew on each call, so the same lambda serves before and after the second
  // deploy.
  auto count = [&] {
    std::string text = read_file(keys);
    std::size_t n = 0;
    for (std::size_t pos = text.find(line); pos != std::string::npos; pos = text.find(line, pos + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(mode_of(keys), 0600u);
  // SetUp created this folder without giving a mode, so the tight 0700 is the deploy's work.
  EXPECT_EQ(mode_of(remote_home_.path() / ".ssh"), 0700u);
  std::string hosts = read_file(p_.path() / "hosts.toml");
  EXPECT_NE(hosts.find("key_name = \"k1\""), std::string::npos) << hosts;

  // Deployed again: nothing appended, and the host now logs in with the key.
  ::chmod(keys.c_str(), 0644);
  auto again = p_.run({"--json", "key", "deploy", "web", "k1"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  auto result = Json::parse(again.out);
  EXPECT_EQ(result["verified"], true);
  EXPECT_EQ(result["host"], "web");
  EXPECT_EQ(count(), 1u);
  // The file was loosened to 0644 just before: a deploy that has nothing to append still restores
  // the mode.
  EXPECT_EQ(mode_of(keys), 0600u);
  EXPECT_EQ(p_.run({"exec", "web", "--", "true"}).exit_code, 0);

  // An address in place of a saved name has no host record that could be switched to the key, so
  // it is a usage error.
  auto unsaved = p_.run({"key", "deploy", p_.sshd().user() + "@127.0.0.1:1", "k1"});
  EXPECT_EQ(unsaved.exit_code, 64);
  EXPECT_NE(unsaved.err.find("is not a saved host"), std::string::npos) << unsaved.err;
}

// A login that is not root, whose sudo asks for a password, saved as "box" with a key and no
// password stored.
class SudoEndToEnd : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps GoogleTest from running the test body, which is why
  // the tests use `user_` and `p_` without checking them. The server is built only after the
  // account is known to be usable.
  void SetUp() override {
    user_ = ensure_test_user();
    if (!user_) GTEST_SKIP() << "needs root to make the test account";
    if (!grant_test_user_sudo()) GTEST_SKIP() << "cannot give the test account sudo";
    const passwd* pw = ::getpwnam(user_->name.c_str());
    ASSERT_NE(pw, nullptr);
    // The folder belongs to the user running the tests; the account has to own it to use it as its
    // $HOME.
    ASSERT_EQ(::chown(remote_home_.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
    // The server's own authorized_keys is root's alone: the test account reads a copy open to it.
    const fs::path keys = open_keys_.path() / "authorized_keys";
    ::chmod(open_keys_.path().c_str(), 0755);
    // The configuration names the keys file before it exists. Its content comes from this same
    // server object, so the copy can only follow.
    p_.emplace("", SshdOptions{.extra_config = {"AuthorizedKeysFile " + openssh_word(keys.string()),
                                                "SetEnv SHLVL=1 " + openssh_word("HOME=" + remote_home_.path().string())}});
    fs::copy_file(p_->sshd().authorized_keys(), keys);
    ::chmod(keys.c_str(), 0644);
    // "box" differs from the fixture's "web" in its login: it uses the test account, for which
    // sudo has something to do.
    ASSERT_EQ(p_->run({"host", "add", "box", "--host", "127.0.0.1", "--port", std::to_string(p_->sshd().port()),
                       "--user", user_->name, "--key", p_->sshd().user_key().string(), "--no-test"})
                  .exit_code,
              0);
  }

  // Both are optional because they get their values in SetUp, after the checks that may skip the
  // test.
  std::optional<TestUser> user_;
  TempDir remote_home_{"pelk-sudo-home"};
  TempDir open_keys_{"pelk-sudo-keys"};
  std::optional<RemotePelk> p_;
};

// A stored sudo password that sudo rejects is called rejected (storing one, as the hint says when
// none is sent, would not help), for a file read and for a status probe alike.
TEST_F(SudoEndToEnd, ARejectedSudoPasswordIsCalledRejected) {
  auto& p = *p_;
  const auto& user = user_;
  TempDir root_only("pelk-sudo-root");  // 0700 root: only sudo reaches in
  const fs::path secret = root_only.write("root.conf", "x\n");

  // Both hints close with the same command, but the words before it differ, so ends_with on the
  // full text tells them apart.
  const std::string rejected =
      "hint: the sudo password was rejected (pelk sends the stored sudo password, else the login password): ask the "
      "user for the right one and store it with `pelk host set-password <host> --sudo`\n";
  const std::string none_sent = "hint: store the sudo password with `pelk host set-password <host> --sudo`\n";
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // the sudo password stored first; none: none stored
    std::vector<std::string> command;
    int exit_code;
    std::string hint;
  };
  // The order matters: a stored password stays for the later cases, so the case with none must run
  // first. The prefix "not-" makes a password that surely differs from the right one. The same
  // rejection exits with 125 for a read and 77 for a status probe.
  const Case cases[] = {
      {"read, none stored", std::nullopt, {"file", "read", "box", secret.string(), "--sudo"}, 125, none_sent},
      {"read, a wrong one stored", "not-" + user->password, {"file", "read", "box", secret.string(), "--sudo"}, 125,
       rejected},
      {"status, a wrong one stored", "not-" + user->password, {"status", "box", "--sudo"}, 77, rejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored) {
      ASSERT_EQ(p.run({"host", "set-password", "box", "--sudo", "--stdin"}, *c.stored + "\n").exit_code, 0);
    }
    auto r = p.run(c.command);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_TRUE(r.err.ends_with(c.hint)) << r.err;
  }
  // The right one reads the file.
  ASSERT_EQ(p.run({"host", "set-password", "box", "--sudo", "--stdin"}, user->password + "\n").exit_code, 0);
  // Same path and flags as the failing reads: only the stored password has changed, so their
  // failure was due to it.
  auto read = p.run({"file", "read", "box", secret.string(), "--sudo"});
  EXPECT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out, "     1\tx\n");
}

// exec --sudo with no password stored runs `sudo -n`: where sudo wants a password, that is sudo's
// own exit 1 with a hint to store one; a stored password sudo refuses stops the command with 126;
// the right one runs it.
TEST_F(SudoEndToEnd, ExecWithoutAStoredPasswordRunsSudoN) {
  auto& p = *p_;
  auto none = p.run({"exec", "box", "--sudo", "--", "id -u"});
  EXPECT_EQ(none.exit_code, 1) << none.out << none.err;
  // sudo's own message comes first and unprefixed; the lines pelk adds follow, marked [pelk].
  EXPECT_TRUE(none.err.starts_with("sudo: a password is required\n")) << none.err;
  EXPECT_NE(none.err.find("\n[pelk] exit=1 "), std::string::npos) << none.err;
  EXPECT_NE(none.err.find("\n[pelk] hint: sudo needs a password: ask the user and store it with `pelk host set-password "
                          "box --sudo`"),
            std::string::npos)
      << none.err;

  ASSERT_EQ(p.run({"host", "set-password", "box", "--sudo", "--stdin"}, "not-" + user_->password + "\n").exit_code, 0);
  auto wrong = p.run({"exec", "box", "--sudo", "--", "id -u"});
  EXPECT_EQ(wrong.exit_code, 126) << wrong.out << wrong.err;
  // Here the message is pelk's own, and the exit code 126 sets it apart from a command that ran
  // and failed.
  EXPECT_TRUE(wrong.err.starts_with("pelk: sudo: wrong sudo password [")) << wrong.err;

  ASSERT_EQ(p.run({"host", "set-password", "box", "--sudo", "--stdin"}, user_->password + "\n").exit_code, 0);
  auto right = p.run({"exec", "box", "--sudo", "--", "id -u"});
  EXPECT_EQ(right.exit_code, 0) << right.out << right.err;
  // `id -u` prints 0 only for root, and the account is not root, so the command did run through
  // sudo.
  EXPECT_TRUE(right.out.starts_with("0\n")) << right.out;
}

// The server reads its keys from the fixture's own file, never from the account's ~/.ssh: a key
// deployed there is appended but cannot log in.
TEST(KeyDeployEndToEnd, AKeyTheServerIgnoresIsReportedAsSuch) {
  TempDir remote_home{"pelk-rhome"};
  // Only $HOME is replaced, unlike in with_home: the deploy writes to the throwaway folder while
  // the server goes on reading its usual keys file.
  RemotePelk p{"", {.extra_config = {"SetEnv " + openssh_word("HOME=" + remote_home.path().string()) + " SHLVL=1"}}};
  ASSERT_EQ(p.run({"key", "gen", "k1"}).exit_code, 0);
  auto deployed = p.run({"key", "deploy", "web", "k1"});
  EXPECT_EQ(deployed.exit_code, 77) << deployed.err;
  EXPECT_TRUE(deployed.err.starts_with(
      "error[AUTH]: key 'k1' was appended to ~/.ssh/authorized_keys on web, but a login with it failed: "))
      << deployed.err;
  EXPECT_NE(deployed.err.find("\nhint: the host keeps its old login. The server may read another authorized_keys "
                              "file (AuthorizedKeysFile"),
            std::string::npos)
      << deployed.err;
  // A password would not cure a key the server never reads, so the hint must not suggest storing
  // one.
  EXPECT_EQ(deployed.err.find("set-password"), std::string::npos) << deployed.err;
  // Appended all the same; the host record is unchanged and its old login still works.
  const std::string pub = read_file(p.path() / "keys" / "k1.pub");
  // Nothing here creates .ssh beforehand, so finding the key also shows that the deploy makes the
  // folder and the file.
  EXPECT_NE(read_file(remote_home.path() / ".ssh" / "authorized_keys").find(pub.substr(0, pub.find_last_not_of("\r\n") + 1)),
            std::string::npos);
  // A successful deploy writes key_name = "k1" into this file; its absence shows that the host was
  // not switched to a key that cannot log in.
  EXPECT_EQ(read_file(p.path() / "hosts.toml").find("key_name"), std::string::npos);
  EXPECT_EQ(p.run({"exec", "web", "--", "true"}).exit_code, 0);
}

}  // namespace
}  // namespace pelk::test
