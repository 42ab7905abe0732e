// The real pelk binary against a real sshd: a data folder with the server saved as host "web"
// (added with `pelk host add`), and a socket folder and home folder of its own, so tests never
// share a daemon or read the caller's ~/.ssh. Whatever daemon the test started is stopped when
// the fixture goes, also when the test failed: `pelk daemon stop --force` (in this fixture's
// socket folder), then the data folder kills what is left.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/pelk_home.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace pelk::test {

// Whether a /proc/PID/cmdline (arguments each ended by a NUL) holds `argument` as one argument:
// a checkout folder named "daemon_..." in the program's path is not the `daemon` command.
inline bool cmdline_has_argument(const std::string& cmdline, std::string_view argument) {
  std::size_t start = 0;
  while (start < cmdline.size()) {
    std::size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    if (std::string_view(cmdline).substr(start, end - start) == argument) return true;
    start = end + 1;
  }
  return false;
}

using Json = nlohmann::ordered_json;

class RemotePelk {
 public:
  // The server runs on this machine: a connect, a login or a channel open past the hang limit
  // hangs, however busy the machine. A test about one of those limits sets it (connect_timeout_secs
  // in `config_toml`, PELK_CHANNEL_OPEN_SECS in a run's environment).
  explicit RemotePelk(const std::string& config_toml = "", const SshdOptions& sshd_options = {})
      : sshd_(Sshd::start(sshd_options)) {
    std::string config = config_toml;
    if (config.find("connect_timeout_secs") == std::string::npos) {
      config.insert(0, "connect_timeout_secs = " + hang_limit_secs() + "\n");
    }
    home_.dir().write("config.toml", config);
    add_host("web");
  }
  ~RemotePelk() { stop_daemons(); }
  RemotePelk(const RemotePelk&) = delete;
  RemotePelk& operator=(const RemotePelk&) = delete;

  // pelk --home HOME ARGS... in this fixture's environment. Safe from several threads at once.
  ProcessResult run(std::vector<std::string> args, std::string stdin_text = {},
                    std::map<std::string, std::string> env = {}) {
    for (auto& [k, v] : environment()) env.emplace(k, v);
    return home_.run(std::move(args), std::move(stdin_text), std::move(env));
  }

  // What this fixture sets for every pelk it runs, for a test whose pelk another program starts.
  std::map<std::string, std::string> environment() const {
    return {{"XDG_RUNTIME_DIR", runtime_.path().string()},
            {"HOME", user_home_.path().string()},
            {"SSH_AUTH_SOCK", ""},
            {"PELK_CHANNEL_OPEN_SECS", hang_limit_secs()}};
  }

  // Saves the server (or `port`, or `key`) under `alias`, without a connection test.
  void add_host(const std::string& alias, int port = 0, const std::string& key = "") {
    auto r = run({"host", "add", alias, "--host", sshd_->host(), "--port", std::to_string(port ? port : sshd_->port()),
                  "--user", sshd_->user(), "--key", key.empty() ? sshd_->user_key().string() : key, "--no-test"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // Until operation `id` has shown standard output starting with `prefix`: its command then runs
  // on the host and the daemon knows its process id (a cancel from here on has something to kill).
  // A running operation's read holds back its last few bytes, so give a prefix, not the whole line.
  void wait_for_output(const std::string& id, const std::string& prefix) {
    bool shown = wait_until(
        [&] {
          auto read = run({"--json", "op", "read", id});
          if (read.exit_code != 0) return false;
          auto text = Json::parse(read.out, nullptr, false).value("text", std::string());
          return text.starts_with(prefix);
        },
        std::chrono::milliseconds(50));
    if (!shown) FAIL() << "operation " << id << " never showed output starting with " << prefix;
  }

  // The running daemon's pid, or 0.
  pid_t daemon_pid() const {
    std::string text = read_file(home_.path() / "run" / "daemon.pid");
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
  }

  // Kills the running daemon as a crash would and waits until it is gone.
  void kill_daemon() {
    pid_t pid = daemon_pid();
    if (pid <= 0 || !is_our_daemon(pid)) return;
    ::kill(pid, SIGKILL);
    wait_until([&] { return !is_our_daemon(pid); });
  }

  Sshd& sshd() { return *sshd_; }
  PelkHome& home() { return home_; }
  const std::filesystem::path& path() const { return home_.path(); }

  // The event log's records of one event name.
  std::vector<Json> events(const std::string& name) const {
    std::vector<Json> out;
    for (const auto& line : home_.events()) {
      auto e = Json::parse(line, nullptr, false);
      if (!e.is_discarded() && e.value("event", "") == name) out.push_back(e);
    }
    return out;
  }
  // The audit trail in the order its requests came, once it holds at least `count` lines: the
  // daemon answers a request before it writes the request's line, so a command may have returned
  // before its line is there. A test that expects no more lines than that checks the size itself.
  std::vector<Json> audit(std::size_t count) const {
    std::vector<Json> out;
    wait_until([&] {
      out = audit_lines();
      return out.size() >= count;
    });
    // Each line is written when its request ends, so back-to-back requests may land out of order;
    // their stamps (taken when a request starts, to the millisecond) keep the order they came in.
    std::stable_sort(out.begin(), out.end(),
                     [](const Json& a, const Json& b) { return a.value("ts", "") < b.value("ts", ""); });
    return out;
  }

 private:
  std::vector<Json> audit_lines() const {
    std::vector<Json> out;
    std::string text = read_file(home_.path() / "audit.jsonl");
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      auto e = Json::parse(text.substr(start, end - start), nullptr, false);
      if (!e.is_discarded()) out.push_back(e);
      start = end + 1;
    }
    return out;
  }

  // Only a daemon process of ours under that pid, never a process that reused it.
  static bool is_our_daemon(pid_t pid) {
    std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    bool zombie = stat.find(") Z ") != std::string::npos;
    return !zombie && cmdline_has_argument(cmdline, "daemon") && cmdline.find("pelk") != std::string::npos;
  }
  void stop_daemons() {
    if (daemon_pid() > 0) run({"daemon", "stop", "--force"});
  }

  std::unique_ptr<Sshd> sshd_;
  PelkHome home_;
  TempDir runtime_{"pelk-rt"};
  TempDir user_home_{"pelk-user"};
};

}  // namespace pelk::test
