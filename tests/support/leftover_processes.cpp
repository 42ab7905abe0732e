#include "support/leftover_processes.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace pelk::test {
namespace {

namespace fs = std::filesystem;

// A path as the process meant it: relative to its working folder, without "." or "..", and
// without a closing slash.
fs::path as_meant(const fs::path& path, const fs::path& cwd) {
  fs::path full = (path.is_absolute() ? path : cwd / path).lexically_normal();
  if (full.has_parent_path() && full.filename().empty()) full = full.parent_path();
  return full;
}

bool within(const fs::path& path, const fs::path& folder) {
  auto [end, at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return end == folder.end();
}

// The NUL-separated fields of a /proc file (cmdline, environ).
std::vector<std::string> fields_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    out.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return out;
}

// `folders`: the folder as the test named it and as the system resolves it.
bool names_folder(const std::vector<std::string>& args, const fs::path& cwd, const std::vector<fs::path>& folders) {
  if (args.empty()) return false;
  std::vector<fs::path> paths{as_meant(args[0], cwd)};
  std::optional<fs::path> home;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--home" && i + 1 < args.size()) home = as_meant(args[i + 1], cwd);
    if (arg.starts_with("--home=")) home = as_meant(fs::path(arg.substr(7)), cwd);
    if (arg.starts_with('/')) paths.push_back(as_meant(fs::path(arg), "/"));
  }
  return std::any_of(folders.begin(), folders.end(), [&](const fs::path& folder) {
    return home == folder || std::any_of(paths.begin(), paths.end(), [&](const fs::path& p) { return within(p, folder); });
  });
}

// Every live process of this machine but the test itself, with its /proc folder.
template <class Take>
std::vector<pid_t> live_processes_where(Take take) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid() || !process_runs(pid)) continue;
    if (take(entry.path())) out.push_back(pid);
  }
  return out;
}

}  // namespace

std::vector<pid_t> processes_of_folder(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> wanted{as_meant(folder, fs::current_path(ec))};
  if (fs::path real = fs::weakly_canonical(folder, ec); !ec && real != wanted[0]) wanted.push_back(as_meant(real, "/"));
  return live_processes_where([&](const fs::path& proc) {
    std::error_code cwd_ec;
    const fs::path cwd = fs::read_symlink(proc / "cwd", cwd_ec);
    // A working folder that is gone reads with " (deleted)" after it; only a relative name needs it.
    return names_folder(fields_of(read_file(proc / "cmdline")), cwd_ec ? fs::path("/") : cwd, wanted);
  });
}

std::vector<pid_t> processes_with_environment(const std::string& assignment) {
  return live_processes_where([&](const fs::path& proc) {
    const auto environment = fields_of(read_file(proc / "environ"));
    return std::find(environment.begin(), environment.end(), assignment) != environment.end();
  });
}

void end_processes(const std::function<std::vector<pid_t>()>& find) {
  wait_until([&] {
    std::set<pid_t> left;
    for (pid_t pid : find()) {
      left.insert(pid);
      for (pid_t member : session_or_group_members(pid)) left.insert(member);
    }
    left.erase(::getpid());
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    return left.empty();
  });
}

}  // namespace pelk::test
