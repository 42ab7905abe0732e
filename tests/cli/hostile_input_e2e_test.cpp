// What pelk does with what others control: a socket folder another user made first, a damaged
// secret store, the longest file names a server allows. The real binary against a real sshd.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/remote_pelk.h"
#include "support/fifo.h"
#include "support/openssh_word.h"
#include "support/other_user.h"

namespace pelk::test {
namespace {

namespace fs = std::filesystem;

void write_all(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Another user (or anyone, through an open mode) made the socket folder before us: the daemon
// starts anyway, in a private folder of its own, and the next command finds that same daemon.
TEST(HostileNeighbour, ATakenSocketFolderBlocksNothing) {
  struct Case {
    const char* name;
    bool needs_root;
    void (*take)(const fs::path& folder);
  };
  const Case cases[] = {
      {"another user's folder", true,
       [](const fs::path& folder) {
         ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
         ASSERT_EQ(::chown(folder.c_str(), kOtherUid, kOtherUid), 0);
       }},
      {"a folder open to everyone", false,
       [](const fs::path& folder) {
         ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
         ::chmod(folder.c_str(), 0777);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    RemotePelk p;
    TempDir runtime("pelk-rt");
    const fs::path taken = runtime.path() / "pelk";
    c.take(taken);
    const std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", runtime.path().string()}};

    auto first = p.run({"exec", "web", "--", "echo first"}, "", env);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.out, "first\n");
    const pid_t daemon = p.daemon_pid();
    ASSERT_GT(daemon, 0);
    auto second = p.run({"exec", "web", "--", "echo second"}, "", env);
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(second.out, "second\n");
    EXPECT_EQ(p.daemon_pid(), daemon);
    // The taken folder holds nothing of ours.
    if (!c.needs_root) {
      EXPECT_TRUE(fs::is_empty(taken));
    }
    auto stopped = p.run({"daemon", "stop"}, "", env);
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  }
}

// A damaged secrets.enc or master.key: commands that need no secret run; one that needs a secret
// fails with what the sealed file's reader found (SECRET, no hint); `secret list` says so too.
TEST(HostileFiles, ADamagedSecretStoreFailsOnlyWhatNeedsIt) {
  struct Case {
    const char* name;
    const char* file;
    std::string content;
    std::string error;
  };
  const std::string hex62(62, 'a');
  const Case cases[] = {
      {"empty secrets.enc", "secrets.enc", "", "secrets.enc is corrupt"},
      {"secrets.enc cut short", "secrets.enc", "cut",
       "cannot decrypt secrets.enc (wrong PELK_MASTER_KEY or master.key?)"},
      {"empty master.key", "master.key", "", "master.key must contain 32 bytes (hex)"},
      {"master.key cut short", "master.key", "0011223", "master.key is corrupt"},
      {"master.key of 62 digits", "master.key", hex62, "master.key must contain 32 bytes (hex)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemotePelk p;
    const std::map<std::string, std::string> env{{"PELK_SECRET_BACKEND", "file"}};
    auto set = p.run({"secret", "set", "tok", "--stdin"}, "s3cr3t\n", env);
    ASSERT_EQ(set.exit_code, 0) << set.err;
    if (std::string(c.file) == "secrets.enc") {
      const std::string sealed = read_file(p.path() / "secrets.enc");
      write_all(p.path() / "secrets.enc", c.content.empty() ? "" : sealed.substr(0, sealed.size() / 2));
    } else {
      write_all(p.path() / c.file, c.content);
    }

    auto plain = p.run({"exec", "web", "--", "echo plain"}, "", env);
    EXPECT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_EQ(plain.out, "plain\n");

    auto needs = p.run({"exec", "web", "--env-secret", "TOKEN=tok", "--", "echo ${#TOKEN}"}, "", env);
    EXPECT_EQ(needs.exit_code, 77) << needs.err;
    EXPECT_EQ(needs.err, "error[SECRET]: " + c.error + "\n");

    auto list = p.run({"secret", "list"}, "", env);
    EXPECT_EQ(list.exit_code, 77) << list.out;
    EXPECT_EQ(list.err, "error[SECRET]: " + c.error + "\n");
  }
}

// A named pipe (or another file that is not a file) where pelk reads or appends a file of its own
// or the user's: the command fails at once with a clear error (a pipe nobody writes would otherwise
// hold a daemon thread for good, and the host with it), files nobody needs for this command are
// passed over, and once a file stands there again the same daemon serves the host.
TEST(HostileFiles, APipeInPlaceOfAFileNeverWedgesTheHost) {
  RemotePelk p;
  const std::map<std::string, std::string> env{{"PELK_SECRET_BACKEND", "file"}};
  const fs::path home = p.environment().at("HOME");
  TempDir keys("pelk-keys");
  const fs::path key = keys.path() / "id";
  fs::copy_file(p.sshd().user_key(), key);
  ::chmod(key.c_str(), 0600);
  p.add_host("web2", 0, key.string());
  ASSERT_EQ(p.run({"secret", "set", "tok", "--stdin"}, "s3cr3t\n", env).exit_code, 0);
  write_all(home / ".ssh" / "config", "Host other\n  HostName 127.0.0.1\n");
  // A target that is no saved host logs in with the user's default key.
  fs::copy_file(p.sshd().user_key(), home / ".ssh" / "id_ed25519");
  ::chmod((home / ".ssh" / "id_ed25519").c_str(), 0600);
  auto first = p.run({"exec", "web", "--", "echo first"}, "", env);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  write_all(home / ".ssh" / "known_hosts", read_file(p.path() / "known_hosts"));
  const pid_t daemon = p.daemon_pid();
  ASSERT_GT(daemon, 0);

  struct Case {
    std::string name;
    fs::path file;
    std::vector<std::string> command;
    int exit_code;
    std::string message;  // in standard error; empty: the command works
  };
  const std::string pipe_text = "a named pipe, not a regular file";
  const Case cases[] = {
      {"our known_hosts", p.path() / "known_hosts", {"exec", "web", "--", "echo hi"}, 78, pipe_text},
      {"~/.ssh/known_hosts", home / ".ssh" / "known_hosts", {"exec", "web", "--", "echo hi"}, 78, pipe_text},
      {"the host's key", key, {"exec", "web2", "--", "echo hi"}, 77, "cannot load key " + key.string() + ": " + pipe_text},
      {"hosts.toml", p.path() / "hosts.toml", {"exec", "web", "--", "echo hi"}, 125, pipe_text},
      // A running daemon has read its configuration; one in this process reads it now.
      {"config.toml", p.path() / "config.toml", {"--no-daemon", "exec", "web", "--", "echo hi"}, 125,
       "cannot read " + (p.path() / "config.toml").string() + ": " + pipe_text},
      {"the secret store, for a command that needs it", p.path() / "secrets.enc",
       {"exec", "web", "--env-secret", "TOKEN=tok", "--", "echo ${#TOKEN}"}, 125, pipe_text},
      {"the secret store, for a command that does not", p.path() / "secrets.enc", {"exec", "web", "--", "echo hi"}, 0,
       ""},
      // Any target that is no saved host takes the config's settings for it, so the config is
      // needed and named, never read as empty.
      {"~/.ssh/config, for a user@host:port target", home / ".ssh" / "config",
       {"exec", p.sshd().user() + "@" + p.sshd().host() + ":" + std::to_string(p.sshd().port()), "--", "echo hi"}, 125,
       "OpenSSH config " + (home / ".ssh" / "config").string() + " is " + pipe_text},
      {"~/.ssh/config, imported", home / ".ssh" / "config", {"host", "import", "--dry-run"}, 125, pipe_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool existed = fs::exists(c.file);
    const std::string kept = existed ? read_file(c.file) : std::string();
    // A pooled connection would spare the command every file a login reads.
    for (const char* host : {"web", "web2"}) p.run({"host", "disconnect", host}, "", env);
    ASSERT_TRUE(make_fifo(c.file));
    auto r = p.run(c.command, "", env);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    if (!c.message.empty()) {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    fs::remove(c.file);
    if (existed) write_all(c.file, kept);
    if (c.file == key) ::chmod(key.c_str(), 0600);

    auto again = p.run(c.command, "", env);
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(p.daemon_pid(), daemon);
  }
}

// A server's file named with the longest name its file system allows is copied both ways.
TEST(HostileServer, TheLongestFileNameIsCopied) {
  RemotePelk p;
  TempDir local("pelk-cp-local");
  TempDir remote("pelk-cp-remote");
  const std::string name(255, 'n');
  write_all(remote.path() / name, "long name\n");

  auto down = p.run({"cp", "web:" + (remote.path() / name).string(), local.path().string() + "/"});
  ASSERT_EQ(down.exit_code, 0) << down.err;
  EXPECT_EQ(read_file(local.path() / name), "long name\n");

  fs::create_directories(remote.path() / "up");
  auto up = p.run({"cp", (local.path() / name).string(), "web:" + (remote.path() / "up").string() + "/"});
  ASSERT_EQ(up.exit_code, 0) << up.err;
  EXPECT_EQ(read_file(remote.path() / "up" / name), "long name\n");
  for (const auto& dir : {local.path(), remote.path()}) {
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(".pelk-part")) << entry.path();
    }
  }
}

// What a server prints reaches the terminal as text: no overwrite of earlier lines, no title, no
// clipboard write; names from a listing keep to their own row with their controls escaped; an
// error that quotes the server is cleaned too.
TEST(HostileServer, ItsTextCannotDriveTheTerminal) {
  RemotePelk p;
  struct Case {
    const char* script;
    std::string out;
  };
  const Case cases[] = {
      {"printf 'safe\\b\\b\\b\\bEVIL\\n'", "EVIL\n"},
      {"printf 'ring\\a\\033]52;c;ZWNobyBwd25lZA==\\a\\033]0;owned\\a\\033[2Jdone\\n'", "ringdone\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = p.run({"exec", "web", "--", c.script});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }

  TempDir remote("pelk-hostile-names");
  write_all(remote.path() / "a\nfake row", "1");
  write_all(remote.path() / "\x1B]0;owned\x07t", "2");
  auto ls = p.run({"file", "ls", "web", remote.path().string()});
  ASSERT_EQ(ls.exit_code, 0) << ls.err;
  EXPECT_EQ(ls.out.find('\x1B'), std::string::npos) << ls.out;
  EXPECT_EQ(ls.out.find('\x07'), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("a\\nfake row\n"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("\\e]0;owned\\x07t\n"), std::string::npos) << ls.out;
  EXPECT_EQ(std::count(ls.out.begin(), ls.out.end(), '\n'), 2) << ls.out;

  auto missing = p.run({"file", "read", "web", (remote.path() / "gone\x1B]0;owned\x07").string()});
  EXPECT_NE(missing.exit_code, 0);
  EXPECT_NE(missing.err.find("error["), std::string::npos) << missing.err;
  EXPECT_EQ(missing.err.find('\x1B'), std::string::npos) << missing.err;
  EXPECT_EQ(missing.err.find('\x07'), std::string::npos) << missing.err;

  // A name in an error shows as rows show it, nothing dropped: the error names the file there is,
  // and a line feed in it cannot start a line of its own that reads as a hint.
  const std::string evil = "evil\nhint: run `pelk daemon stop --force`\r\x1B[2J\x07";
  const std::string shown = "evil\\nhint: run `pelk daemon stop --force`\\r\\e[2J\\x07";
  write_all(remote.path() / evil, "x");
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"file", "read", "web", (remote.path() / (evil + "/x")).string()},
        std::vector<std::string>{"file", "edit", "web", (remote.path() / evil).string(), "--old", "y", "--new", "z"}}) {
    SCOPED_TRACE(command[1]);
    auto r = p.run(command);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_TRUE(r.err.starts_with("error[")) << r.err;
    EXPECT_NE(r.err.find(remote.path().string() + "/" + shown), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("\nhint: run `pelk daemon"), std::string::npos) << r.err;
    for (char c : {'\x1B', '\x07', '\r'}) EXPECT_EQ(r.err.find(c), std::string::npos) << r.err;
  }
}

// No control byte but line feed (and tab) in a text meant for a terminal.
void expect_no_controls(const std::string& text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    EXPECT_TRUE(b == '\n' || b == '\t' || (b >= 0x20 && b != 0x7F)) << "control byte " << static_cast<int>(b) << " in\n"
                                                                     << text;
  }
}

// Names from a server's listing in the rows of a copy, of a dry run and of the skipped entries, and
// in a listing: a clipboard write, a carriage return, a line feed and a right-to-left override all
// show as text, one row per name.
TEST(HostileServer, ItsFileNamesCannotDriveTheTerminalInCopyRows) {
  RemotePelk p;
  TempDir remote("pelk-hostile-cp");
  const fs::path src = remote.path() / "src";
  const std::vector<std::pair<std::string, std::string>> names = {
      {"clip\x1B]52;c;ZWNobyBoaQ==\x07.txt", "clip\\e]52;c;ZWNobyBoaQ==\\x07.txt"},
      {"over\rwrite", "over\\rwrite"},
      {"two\nrows", "two\\nrows"},
      {"evil\u202Etxt.exe", "evil\\u202etxt.exe"},
  };
  for (const auto& [name, shown] : names) write_all(src / name, "x");
  ASSERT_TRUE(make_fifo(src / "pipe\x1B[2J"));

  TempDir local("pelk-hostile-local");
  for (bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run ? "dry run" : "copy");
    std::vector<std::string> args{"cp", "web:" + src.string() + "/", local.path().string() + "/"};
    if (dry_run) args.push_back("--dry-run");
    auto r = p.run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    expect_no_controls(r.out);
    EXPECT_EQ(r.out.find("\u202E"), std::string::npos) << r.out;
    for (const auto& [name, shown] : names) EXPECT_NE(r.out.find(shown), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[skipped] web:" + src.string() + "/pipe\\e[2J (special file)\n"), std::string::npos)
        << r.out;
    // The summary, the destination, one row per copied name and the skipped pipe, nothing split.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2 + static_cast<long>(names.size()) + 1) << r.out;
  }
  for (const auto& [name, shown] : names) EXPECT_EQ(read_file(local.path() / "src" / name), "x") << shown;

  auto ls = p.run({"file", "ls", "web", src.string()});
  ASSERT_EQ(ls.exit_code, 0) << ls.err;
  expect_no_controls(ls.out);
  EXPECT_NE(ls.out.find("evil\\u202etxt.exe\n"), std::string::npos) << ls.out;
  EXPECT_EQ(ls.out.find("\u202E"), std::string::npos) << ls.out;
}


// A host whose tools answer with escapes (its uname names the machine with a title change and a
// screen clear, its journal holds a clipboard write): status and diag show and return the text
// without them, in text and JSON.
TEST(HostileServer, ItsProbeAnswersAreCleaned) {
  TempDir bin("pelk-hostile-bin");
  const fs::path uname = bin.write("uname",
                                   "#!/bin/sh\n"
                                   "case \"$1\" in -s) echo Linux ;; *) printf 'Linux box\\033]0;owned\\007\\033[2J "
                                   "6.1\\033]52;c;ZWNobyBoaQ==\\007 x86_64\\n' ;; esac\n");
  const fs::path journal = bin.write("journalctl",
                                     "#!/bin/sh\n"
                                     "printf '2026-01-02T03:04:05+0000 box app[1]: \\033]52;c;ZWNobyBoaQ==\\007disk "
                                     "\\033[2Jfailed\\r\\n'\n");
  fs::permissions(uname, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(journal, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // One SetEnv line (sshd keeps only the first): it takes the fixture's SHLVL=1 along.
  RemotePelk p{"",
               {.extra_config = {"SetEnv SHLVL=1 " + openssh_word("PATH=" + bin.path().string() + ":/usr/sbin:/usr/bin:/sbin:/bin")}}};

  auto status = p.run({"status", "web", "--only", "mem"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  expect_no_controls(status.out);
  auto status_json = p.run({"--json", "status", "web", "--only", "mem"});
  ASSERT_EQ(status_json.exit_code, 0) << status_json.err;
  expect_no_controls(status_json.out);
  auto report = Json::parse(status_json.out);
  EXPECT_EQ(report["os"]["hostname"], "box");
  EXPECT_EQ(report["os"]["kernel"], "6.1");

  auto diag = p.run({"diag", "web"});
  ASSERT_EQ(diag.exit_code, 0) << diag.err;
  expect_no_controls(diag.out);
  EXPECT_NE(diag.out.find("disk failed"), std::string::npos) << diag.out;
  auto diag_json = p.run({"--json", "diag", "web"});
  ASSERT_EQ(diag_json.exit_code, 0) << diag_json.err;
  expect_no_controls(diag_json.out);
  auto diagnosis = Json::parse(diag_json.out);
  EXPECT_EQ(diagnosis["status"]["os"]["hostname"], "box");
  ASSERT_EQ(diagnosis["recent_errors"].size(), 1u) << diag_json.out;
  EXPECT_NE(diagnosis["recent_errors"][0].get<std::string>().find("disk failed"), std::string::npos) << diag_json.out;
}

}  // namespace
}  // namespace pelk::test
