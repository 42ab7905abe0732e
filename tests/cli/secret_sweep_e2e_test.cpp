// No secret in any output, log or file: two stored secrets (one long, one of three bytes) and a
// sudo password travel every road that carries secrets (exec, background jobs, a session with
// automatic answers and typed passwords, file writes and edits under sudo, a refused login), as
// the non-root test account with sudo; then every output shown, every file under the data folder
// (but the program's own copy), the test server's log and the process lists seen during the run
// are searched for the values. A value of three bytes turns up by chance in a few kilobytes of
// random bytes and in megabytes of anything: it is looked for only where nothing but a leak can
// put it, the long values everywhere.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "cli/remote_pelk.h"
#include "core/text/shell_quote.h"
#include "support/openssh_word.h"
#include "support/test_user.h"

namespace pelk::test {
namespace {

namespace fs = std::filesystem;

std::string random_text(std::size_t n) {
  static constexpr char kChars[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::random_device rd;
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(kChars[rd() % (sizeof kChars - 1)]);
  return out;
}

// Whatever can be read; a process that ended while it was read gives what came before.
std::string read_bytes(const fs::path& path) {
  std::string out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
  std::fclose(f);
  return out;
}

// The parent a /proc/PID entry names in its stat, 0 when the process is gone.
pid_t parent_of(const fs::path& proc_entry) {
  const std::string stat = read_bytes(proc_entry / "stat");
  // "PID (NAME) STATE PPID ...": the name may hold spaces and parentheses, the last ")" ends it.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  int parent = 0;
  char state = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) return 0;
  return parent;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Every command line of every process, sampled until stopped: whatever the client, the daemon or
// the remote side (on this machine) put in an argument shows up here. A process is the test's own
// when it descends from this one (the server and what it runs) or its environment holds one of
// `marks` (the daemon and the jobs, which leave their parents): only those can hold a value that
// anything else on a busy machine might hold by chance.
class ProcessLists {
 public:
  explicit ProcessLists(std::vector<std::string> marks) : marks_(std::move(marks)), thread_([this] { sample(); }) {}
  ~ProcessLists() { stop(); }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  // Each command line seen, and whether a process of the test's own had it.
  std::map<std::string, bool> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  struct Seen {
    std::string line;
    pid_t parent = 0;
    bool marked = false;
  };

  void sample() {
    const pid_t self = ::getpid();
    while (running_) {
      std::map<pid_t, Seen> round;
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        Seen s{read_bytes(entry.path() / "cmdline"), parent_of(entry.path()), false};
        if (s.line.empty()) continue;
        const std::string environment = read_bytes(entry.path() / "environ");
        for (const auto& mark : marks_) s.marked = s.marked || environment.find(mark) != std::string::npos;
        round.emplace(static_cast<pid_t>(std::stol(name)), std::move(s));
      }
      std::lock_guard lock(mutex_);
      for (const auto& [pid, s] : round) {
        bool own = s.marked;
        // Up the parents seen in this round (a parent that ended meanwhile ends the walk).
        pid_t up = s.parent;
        for (int steps = 0; !own && up > 1 && steps < 64; ++steps) {
          if (up == self) own = true;
          auto found = round.find(up);
          if (found == round.end()) break;
          own = own || found->second.marked;
          up = found->second.parent;
        }
        seen_[s.line] = seen_[s.line] || own;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  const std::vector<std::string> marks_;
  std::atomic<bool> running_{true};
  std::mutex mutex_;
  std::map<std::string, bool> seen_;
  std::thread thread_;
};

struct Step {
  std::vector<std::string> args;  // "{job}" and "{sudo_job}" stand for the ids started before
  int exit_code = 0;
  std::string shown;              // a masked text the output must hold ("" for none)
  std::string keep_as;            // remember the trimmed output under this name
};

TEST(SecretSweep, NoSecretValueInAnyOutputLogOrFile) {
  auto user = ensure_test_user();
  if (!user) GTEST_SKIP() << "needs root to make the test account";
  if (!grant_test_user_sudo()) GTEST_SKIP() << "cannot give the test account sudo";
  const passwd* pw = ::getpwnam(user->name.c_str());
  ASSERT_NE(pw, nullptr);

  const std::string long_secret = "L0ng-S3cret-" + random_text(16);
  // The shortest value that is masked (kLongestUnmasked + 1 bytes).
  const std::string short_secret = "%" + random_text(1) + "~";
  const std::string& sudo_password = user->password;
  const std::vector<std::string> values = {long_secret, short_secret, sudo_password};
  // Secrets typed into a session's command line: the transcript must not keep them either. Each
  // ends in random letters, so that no text could hold it but by a leak.
  const std::vector<std::string> typed = {"Hunter2" + random_text(12), "abc123" + random_text(12),
                                          "hunter2" + random_text(12)};

  TempDir remote_home("pelk-sweep-home");
  ASSERT_EQ(::chown(remote_home.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
  TempDir root_dir("pelk-sweep-root");  // 0700 root: only sudo reaches in
  const fs::path root_conf = root_dir.write("root.conf", "password=" + sudo_password + "\nmode=a\n");
  ::chmod(root_conf.c_str(), 0600);
  const fs::path app_conf = remote_home.path() / "app.conf";

  // The server's own authorized_keys is root's alone: the test account reads a copy open to it.
  TempDir open_keys("pelk-sweep-keys");
  const fs::path keys = open_keys.path() / "authorized_keys";
  ::chmod(open_keys.path().c_str(), 0755);

  RemotePelk p("", SshdOptions{.extra_config = {"AuthorizedKeysFile " + openssh_word(keys.string()),
                                                "SetEnv SHLVL=1 " + openssh_word("HOME=" + remote_home.path().string()),
                                                "PasswordAuthentication yes"}});
  fs::copy_file(p.sshd().authorized_keys(), keys);
  ::chmod(keys.c_str(), 0644);
  // The folders of this test alone: the remote home, and the socket folder and home every pelk
  // of the fixture has.
  const auto env = p.environment();
  ProcessLists processes({remote_home.path().string(), "XDG_RUNTIME_DIR=" + env.at("XDG_RUNTIME_DIR"),
                          "HOME=" + env.at("HOME")});
  const std::string port = std::to_string(p.sshd().port());
  std::vector<ProcessResult> shown;
  auto setup = [&](std::vector<std::string> args, const std::string& input = {}) {
    auto r = p.run(std::move(args), input);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    shown.push_back(std::move(r));
  };
  setup({"host", "add", "box", "--host", "127.0.0.1", "--port", port, "--user", user->name, "--key",
         p.sshd().user_key().string(), "--no-test"});
  // A login that fails: the stored password is wrong (it is the long secret).
  setup({"host", "add", "bad", "--host", "127.0.0.1", "--port", port, "--user", user->name, "--password-stdin",
         "--no-test"},
        long_secret + "\n");
  setup({"secret", "set", "long", "--stdin"}, long_secret + "\n");
  setup({"secret", "set", "short", "--stdin"}, short_secret + "\n");
  setup({"secret", "set", "one", "--stdin"}, "e\n");
  setup({"host", "set-password", "box", "--sudo", "--stdin"}, sudo_password + "\n");

  const std::string sudo_conf = (root_dir.path() / "sudo.conf").string();
  const std::vector<Step> steps = {
      // exec: environment secrets, a 1-byte secret that is never masked, a root file holding the sudo password.
      {{"exec", "box", "--env-secret", "L=long", "--env-secret", "S=short", "--",
        "echo \"l=$L s=$S\"; echo \"err=$L\" >&2"},
       0, "l=****** s=******"},
      {{"--json", "exec", "box", "--env-secret", "L=long", "--", "echo \"$L$L\""}, 0, "************"},
      {{"exec", "box", "--env-secret", "X=one", "--", "echo hello there"}, 0, "hello there"},
      {{"exec", "box", "--sudo", "--", "cat " + shell_quote(root_conf.string())}, 0, "password=******"},
      // background jobs, one under sudo: every look at their output.
      {{"job", "start", "box", "-q", "--env-secret", "T=long", "--env-secret", "U=short", "--", "echo job=$T/$U"},
       0, "", "job"},
      {{"job", "start", "box", "-q", "--sudo", "--env-secret", "T=long", "--", "echo sudojob=$T; id -u"},
       0, "", "sudo_job"},
      {{"job", "wait", "{job}", "--timeout", "60s"}, 0, "job=******/******"},
      {{"job", "logs", "{job}"}, 0, "job=******/******"},
      {{"job", "status", "{job}"}, 0, "job=******/******"},
      {{"job", "wait", "{sudo_job}", "--timeout", "60s"}, 0, "sudojob=******"},
      {{"job", "logs", "{sudo_job}"}, 0, "sudojob=******\n0\n"},
      // a session: answers from stored secrets, typed passwords, sudo answered from the stored password.
      // (The prompts are printed with %s so the echo of the command line holds neither.)
      {{"session", "open", "box", "--name", "s1", "--respond", "Token:=>{secret:long}", "--respond",
        "Code:=>{secret:short}"},
       0, ""},
      {{"session", "run", "s1", "--", "printf '%s: ' Token; read t; printf '%s: ' Code; read c; echo \"got=$t/$c\""},
       0, "got=******/******"},
      {{"session", "run", "s1", "--", ": mysql -uroot -p" + typed[0] + " db; export API_TOKEN=" + typed[1]}, 0, ""},
      {{"session", "send", "s1", "password=" + typed[2], "--enter"}, 0, ""},
      // sudo's password check may take a while on a busy machine: wait for the command's own line.
      {{"session", "send", "s1", "sudo -k; sudo id -u; echo \"after=$?\"", "--enter"}, 0, ""},
      {{"--json", "session", "expect", "s1", "after=\\d", "--timeout", "120s"}, 0, "\"after=0\""},
      {{"session", "log", "s1"}, 0, "password=******"},
      {{"session", "close", "s1"}, 0, ""},
      // file writes and edits: placeholders, sudo, the old content kept in a backup.
      {{"file", "write", "box", app_conf.string(), "--secrets", "--content", "token={secret:long} code={secret:short}"},
       0, ""},
      {{"file", "write", "box", app_conf.string(), "--secrets", "--content", "v2 token={secret:long}"}, 0, ""},
      {{"file", "write", "box", sudo_conf, "--sudo", "--secrets", "--no-backup", "--content", "k={secret:long}\n"},
       0, ""},
      {{"file", "edit", "box", sudo_conf, "--sudo", "--secrets", "--no-backup", "--old", "k={secret:long}", "--new",
        "k={secret:short} sudo={sudo_password}"},
       0, "k=*** sudo=***"},  // the values it filled in; a stored password it did not fill stays ******
      {{"file", "edit", "box", root_conf.string(), "--sudo", "--no-backup", "--old", "mode=a", "--new", "mode=b"}, 0,
       "password=******"},
      {{"file", "read", "box", root_conf.string(), "--sudo"}, 0, "password=******"},
      // a refused login, by exec and by the connection test.
      {{"exec", "bad", "--", "true"}, 77, ""},
      {{"host", "test", "bad"}, 77, ""},
  };
  std::map<std::string, std::string> kept;
  for (const auto& step : steps) {
    std::vector<std::string> args = step.args;
    for (auto& arg : args) {
      if (arg.starts_with("{") && arg.ends_with("}") && kept.contains(arg.substr(1, arg.size() - 2))) {
        arg = kept[arg.substr(1, arg.size() - 2)];
      }
    }
    std::string line;
    for (const auto& a : args) line += a + " ";
    SCOPED_TRACE(line);
    auto r = p.run(args);
    EXPECT_EQ(r.exit_code, step.exit_code) << r.out << r.err;
    if (!step.shown.empty()) {
      EXPECT_NE(r.out.find(step.shown), std::string::npos) << r.out << r.err;
    }
    EXPECT_EQ(r.out.find("not found"), std::string::npos) << "a password typed twice reached the shell: " << r.out;
    if (!step.keep_as.empty()) {
      std::string id = r.out;
      while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
      kept[step.keep_as] = id;
    }
    shown.push_back(std::move(r));
  }
  processes.stop();

  // The edit of the root file worked on its real bytes: the password is still there, not the mask.
  EXPECT_EQ(read_file(root_conf), "password=" + sudo_password + "\nmode=b\n");
  EXPECT_EQ(read_file(sudo_conf), "k=" + short_secret + " sudo=" + sudo_password + "\n");
  // Remote copies of secrets sit in owner-only folders: the job logs (0644 there, so a log a sudo
  // job's root made stays readable to the login) and the backup.
  const fs::path jobs = remote_home.path() / ".pelk" / "jobs";
  for (const auto& id : {kept["job"], kept["sudo_job"]}) EXPECT_EQ(mode_of(jobs / (id + ".log")), 0644u) << id;
  EXPECT_EQ(mode_of(jobs), 0700u);
  const fs::path backups = remote_home.path() / ".pelk" / "backups";
  EXPECT_EQ(mode_of(backups), 0700u);
  std::size_t backup_files = 0;
  for (const auto& entry : fs::directory_iterator(backups)) {
    ++backup_files;
    EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
  }
  EXPECT_GE(backup_files, 1u);

  struct Place {
    std::string name;
    std::string text;
    bool typed_too;
    bool short_too;  // nothing but a leak could put a value of three bytes there
  };
  std::vector<Place> places;
  for (const auto& r : shown) places.push_back({"output", r.out + r.err, false, true});
  // The program's own copy (the daemon runs from one in the run folder) is none of the data.
  const std::string program = read_bytes(pelk_binary());
  ASSERT_FALSE(program.empty());
  // The sealed secrets and their key are random bytes by design: a clear long value there is a
  // fault, three bytes are chance.
  const DataDir data{p.path()};
  const std::set<fs::path> random_bytes = {data.secrets_file_path(), data.master_key_path()};
  std::size_t copies = 0;
  for (const auto& entry : fs::recursive_directory_iterator(p.path())) {
    if (!entry.is_regular_file()) continue;
    std::string bytes = read_bytes(entry.path());
    if (bytes == program) {
      ++copies;
      continue;
    }
    places.push_back({entry.path().string(), std::move(bytes), true, !random_bytes.contains(entry.path())});
  }
  EXPECT_EQ(copies, 1u);
  places.push_back({"sshd log", p.sshd().log(), false, true});
  std::size_t own_processes = 0;
  for (const auto& [line, own] : processes.seen()) {
    places.push_back({own ? "process list (the test's)" : "process list", line, false, own});
    own_processes += own;
  }
  EXPECT_GT(own_processes, 0u);
  ASSERT_GT(places.size(), shown.size() + 3);
  for (const auto& place : places) {
    for (const auto& value : values) {
      if (value == short_secret && !place.short_too) continue;
      EXPECT_EQ(place.text.find(value), std::string::npos) << place.name << " holds a secret:\n" << place.text;
    }
    if (!place.typed_too) continue;
    for (const auto& value : typed) {
      EXPECT_EQ(place.text.find(value), std::string::npos) << place.name << " holds " << value << ":\n" << place.text;
    }
  }
}

}  // namespace
}  // namespace pelk::test
