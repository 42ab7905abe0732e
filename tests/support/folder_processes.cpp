/*
 * Scans /proc and compares each process's program path and --home argument with a folder, after
 * both sides are made absolute and normalized. Killing repeats that whole scan, so processes that
 * appear between rounds are caught too.
 */
#include "support/folder_processes.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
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
  // Normalizing keeps a closing slash as an empty last element: "/a/b/" becomes "/a/b" here, while
  // "/" stays as it is.
  if (full.has_parent_path() && full.filename().empty()) full = full.parent_path();
  return full;
}

bool within(const fs::path& path, const fs::path& folder) {
  // Compares whole path elements, so "/tmp/ab" is not within "/tmp/a", while a folder is within
  // itself.
  auto [end, at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return end == folder.end();
}

std::vector<std::string> arguments(const std::string& cmdline) {
  std::vector<std::string> out;
  // Each argument ends with a NUL, so "a\0\0b\0" gives "a", an empty argument and "b".
  for (std::size_t start = 0; start < cmdline.size();) {
    std::size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    out.emplace_back(cmdline, start, end - start);
    start = end + 1;
  }
  return out;
}

// `folders`: the folder as the test named it and as the system resolves it.
bool names_folder(const std::vector<std::string>& args, const fs::path& cwd, const std::vector<fs::path>& folders) {
  // Kernel threads, for example, have an empty command line.
  if (args.empty()) return false;
  const fs::path program = as_meant(args[0], cwd);
  std::optional<fs::path> home;
  for (std::size_t i = 1; i < args.size() && !home; ++i) {
    std::string_view arg = args[i];
    if (arg == "--home" && i + 1 < args.size()) home = as_meant(args[i + 1], cwd);
    if (arg.starts_with("--home=")) home = as_meant(fs::path(arg.substr(7)), cwd);
  }
  // The program may lie anywhere below the folder, but --home must equal it; an unset home equals
  // no folder.
  return std::any_of(folders.begin(), folders.end(),
                     [&](const fs::path& folder) { return within(program, folder) || home == folder; });
}

}  // namespace

std::vector<pid_t> processes_of_folder(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> wanted{as_meant(folder, fs::current_path(ec))};
  // With a symlink in the path, a process may name the folder either way, so both spellings are
  // searched for.
  if (fs::path real = fs::weakly_canonical(folder, ec); !ec && real != wanted[0]) wanted.push_back(as_meant(real, "/"));
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // Skipping the own pid also keeps end_processes_of_folder from killing the test itself.
    if (pid == ::getpid() || !process_runs(pid)) continue;
    std::error_code cwd_ec;
    const fs::path cwd = fs::read_symlink(entry.path() / "cwd", cwd_ec);
    // A process whose working folder is gone still names it, with " (deleted)" after it; only a
    // relative name needs it.
    if (names_folder(arguments(read_file(entry.path() / "cmdline")), cwd_ec ? fs::path("/") : cwd, wanted)) {
      out.push_back(pid);
    }
  }
  return out;
}

void end_processes_of_folder(const fs::path& folder) {
  wait_until([&] {
    const std::vector<pid_t> left = processes_of_folder(folder);
    // SIGKILL takes effect asynchronously, so only a later scan that finds nothing ends the wait.
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    return left.empty();
  });
}

}  // namespace pelk::test
