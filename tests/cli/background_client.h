// A pelk client run on a thread of its own while the test looks at what it does, and the means to
// end it as a user would (kill it) and to see what its daemon still runs.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli/remote_pelk.h"
#include "support/process.h"

namespace pelk::test {

inline bool process_alive(pid_t pid) { return process_runs(pid); }

// The pelk client (not its daemon, not the remote shell) whose command line holds `marker`.
inline pid_t find_client(const std::string& marker) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", link_ec);
    if (link_ec || exe != std::filesystem::path(pelk_binary())) continue;
    std::string cmdline = read_file(entry.path() / "cmdline");
    if (cmdline.find(marker) != std::string::npos && !cmdline_has_argument(cmdline, "daemon")) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return 0;
}

inline std::uint64_t requests_in_flight(RemotePelk& p, const std::map<std::string, std::string>& env = {}) {
  auto status = p.run({"--json", "daemon", "status"}, {}, env);
  auto value = Json::parse(status.out, nullptr, false);
  if (value.is_discarded() || !value.contains("requests_in_flight")) return 99;
  return value["requests_in_flight"].get<std::uint64_t>();
}

// Runs `pelk ARGS` on a thread of its own; its result is there once the thread ended.
struct Background {
  explicit Background(RemotePelk& p, std::vector<std::string> args, std::map<std::string, std::string> env = {})
      : thread([&p, this, args = std::move(args), env = std::move(env)] {
          result = p.run(args, {}, env);
          finished = true;
        }) {}
  ~Background() {
    if (thread.joinable()) thread.join();
  }
  ProcessResult wait() {
    thread.join();
    return result;
  }
  ProcessResult result;
  std::atomic<bool> finished{false};
  std::thread thread;
};

}  // namespace pelk::test
