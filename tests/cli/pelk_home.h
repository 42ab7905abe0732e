// The real pelk binary run against a data folder and a socket folder of its own, with the secrets
// in the sealed file and no variable of the caller's environment steering it. What its commands leave running (a
// daemon, a detached update run) ends with it, however the test ended.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "store/data_dir.h"
#include "store/secret_store.h"
#include "support/leftover_processes.h"
#include "support/process.h"
#include "support/program_end_guard.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pelk::test {

class PelkHome {
 public:
  PelkHome() : dir_("pelk-cli") {}
  ~PelkHome() {
    // Stopped as a user stops it, so its socket goes too; whatever still runs is killed.
    if (!processes_of_folder(path()).empty()) run({"daemon", "stop", "--force"});
    end_processes_of_folder(path());
  }
  PelkHome(const PelkHome&) = delete;
  PelkHome& operator=(const PelkHome&) = delete;

  // How long one run may take before it counts as hung and is killed; raised by tests whose
  // commands move a lot of data.
  int timeout_ms = ProcessOptions{}.timeout_ms;

  const std::filesystem::path& path() const { return dir_.path(); }
  const TempDir& dir() const { return dir_; }

  // pelk --home DIR ARGS..., with `stdin_text` on standard input (a pipe, never a terminal).
  ProcessResult run(std::vector<std::string> args, std::string stdin_text = {},
                    std::map<std::string, std::string> env = {}) const {
    args.insert(args.begin(), {pelk_binary(), "--home", dir_.path().string()});
    ProcessOptions options;
    options.stdin_text = std::move(stdin_text);
    options.unset_env = {"PELK_JSON",     "PELK_NO_DAEMON",       "PELK_HOME",  "PELK_AGENT",
                         "PELK_MASTER_KEY", "PELK_OUTPUT_ENCODING", "MSYSTEM",    "PELK_SSH_CONFIG",
                         "CLAUDE_CODE_SESSION_ID"};
    // A socket folder of its own: a daemon a command starts never lands in the caller's.
    options.env = {{"PELK_SECRET_BACKEND", "file"}, {"XDG_RUNTIME_DIR", runtime_.path().string()}};
    for (auto& [k, v] : env) options.env[k] = v;
    for (const auto& [k, v] : options.env) std::erase(options.unset_env, k);
    options.timeout_ms = timeout_ms;
    return run_process(args, options);
  }

  // The value stored under a store key ("host/web/password"), read the way the program reads it.
  std::optional<std::string> stored(const std::string& key) const {
    ScopedEnv backend("PELK_SECRET_BACKEND", "file");
    ScopedEnv master("PELK_MASTER_KEY", nullptr);
    auto store = open_secret_store(DataDir{dir_.path()});
    if (!store) return std::nullopt;
    auto value = get_secret(*store, key);
    return value ? *value : std::nullopt;
  }
  // The value stored under a user secret's name.
  std::optional<std::string> stored_secret(const std::string& name) const { return stored(user_secret_name(name)); }

  // The lines of the event log.
  std::vector<std::string> events() const {
    std::vector<std::string> lines;
    std::string text = read_file(dir_.path() / "logs" / "events.jsonl");
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

 private:
  TempDir dir_;
  TempDir runtime_{"pelk-rt"};
  // Its daemon and update runs name the folder as an argument (`--home DIR`).
  ProgramEndGuard end_guard_{ProgramEndGuard::Mark::Argument, dir_.path().string()};
};

}  // namespace pelk::test
