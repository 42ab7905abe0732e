#include "engine/daemon/launch.h"

#include <mutex>

#include <fmt/format.h>

#include "core/json/parse.h"
#include "core/json/value.h"
#include "core/protocol/error_json.h"
#include "platform/detached_process.h"
#include "platform/fs.h"
#include "platform/local_socket.h"
#include "platform/path_text.h"
#include "platform/process_id.h"

namespace pelk {
namespace {

constexpr std::string_view kStartReportPrefix = "daemon-start-";
constexpr std::string_view kAlreadyRunning = "a daemon is already running for this home";

// Reports no client took (its client was killed while it waited) go with the next launch once they
// are an hour old; a young one may still be on its way to the client that waits for it.
void remove_old_start_reports(const DataDir& dir) {
  const auto now = std::filesystem::file_time_type::clock::now();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir.run_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    if (!path_utf8(it->path().filename()).starts_with(kStartReportPrefix)) continue;
    std::error_code time_ec;
    auto written = std::filesystem::last_write_time(it->path(), time_ec);
    if (time_ec || now - written < std::chrono::hours(1)) continue;
    std::error_code ignored;
    std::filesystem::remove(it->path(), ignored);
  }
}

// Where the report goes when the run folder cannot take it (its disk is full): the user's socket
// folder, which usually lives on a file system of its own (the runtime tmpfs); the daemon makes it
// when it failed before its socket. None where sockets have no folder (Windows pipes).
std::optional<std::filesystem::path> spare_start_report_path(const DataDir& dir, std::uint64_t pid, bool create) {
  auto folder = local_socket_dir(create);
  if (!folder) return std::nullopt;
  return *folder / fmt::format("{}.{}{}.json", user_scoped_name(dir), kStartReportPrefix, pid);
}

// One launch at a time in this process: the copy's temporary name is this process's own, and a
// process that serves many calls at once (the MCP server) may find the daemon gone on several of
// them together. Two copies into one temporary name would truncate each other, and the program a
// launch runs would still be open for writing ("Text file busy").
std::mutex& launch_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Copies of other builds, and copies interrupted mid-way, go; one still running as an older
// daemon cannot be deleted and stays until a later launch.
void remove_other_staged_programs(const DataDir& dir) {
  const auto keep = staged_daemon_name();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir.run_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = path_utf8(it->path().filename());
    if (name.size() < 12 || !name.starts_with("pelk-daemon-") || name == keep) continue;
    std::error_code ignored;
    std::filesystem::remove(it->path(), ignored);
  }
}

}  // namespace

Result<std::uint64_t> launch_daemon(const DataDir& dir, const std::filesystem::path& program, bool stage_again,
                                    std::chrono::milliseconds stage_lock_wait) {
  std::lock_guard lock(launch_mutex());
  auto staged = ready_staged_program(dir, program, stage_again, stage_lock_wait);
  if (!staged) return fail(staged.error());
  remove_other_staged_programs(dir);
  remove_old_start_reports(dir);
  DetachedCommand command;
  command.program = *staged;
  command.args = {"--home", path_utf8(dir.root), "daemon", "run"};
  if (program.has_parent_path()) command.env.emplace_back("PELK_INSTALL_DIR", path_utf8(program.parent_path()));
  // Not the starter's working folder: a daemon lives for hours, and a folder a process works in
  // cannot be removed or renamed on Windows while it runs.
  if (dir.root.is_absolute()) command.cwd = dir.root;
  auto started = spawn_detached(command);
  if (!started) {
    // A copy that cannot be run (one a crash left empty, or damaged since) would refuse every later
    // start as well: it is made anew once.
    auto again = ready_staged_program(dir, program, true, stage_lock_wait);
    if (!again) return fail(again.error());
    started = spawn_detached(command);
  }
  if (!started) return fail(ErrorCode::Daemon, fmt::format("cannot start daemon: {}", started.error().message));
  return *started;
}

std::filesystem::path daemon_start_report_path(const DataDir& dir, std::uint64_t pid) {
  return dir.run_dir() / fmt::format("{}{}.json", kStartReportPrefix, pid);
}

void write_daemon_start_report(const DataDir& dir, std::uint64_t pid, const Error& error) {
  std::string text;
  serialize_error(error, text);
  if (write_file_atomically(daemon_start_report_path(dir, pid), text)) return;
  if (auto spare = spare_start_report_path(dir, pid, true)) (void)write_file_atomically(*spare, text);
}

std::optional<Error> take_daemon_start_report(const DataDir& dir, std::uint64_t pid) {
  auto path = daemon_start_report_path(dir, pid);
  auto text = read_file_start(path, 65536);
  if (!text) {
    auto spare = spare_start_report_path(dir, pid, false);
    if (!spare) return std::nullopt;
    path = *spare;
    text = read_file_start(path, 65536);
    if (!text) return std::nullopt;
  }
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  auto value = parse_json_value(*text);
  std::optional<Error> error;
  if (value) {
    if (auto decoded = error_from_value(std::move(*value)); decoded && *decoded) error = std::move(**decoded);
  }
  if (!error) error = error_new(ErrorCode::Daemon, "the daemon failed to start and left an unreadable report");
  return error;
}

Error already_running_error() { return error_new(ErrorCode::Daemon, std::string(kAlreadyRunning)); }

bool is_already_running(const Error& report) {
  return report.code == ErrorCode::Daemon && report.message == kAlreadyRunning;
}

}  // namespace pelk
