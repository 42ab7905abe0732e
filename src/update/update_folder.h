// The update folder `pelk.update` beside the program and its small file-system rules: the paths,
// the cross-process update lock, the opt-out markers, the time markers, the writability probe, the
// claim of a background run and the backup names read back from state.json.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "platform/file_handle.h"

namespace pelk::update {

// The opt-out marker and the way out of an unwritable folder, as messages name them on this
// system (its path separator, its usual per-user program folder).
#ifdef _WIN32
inline constexpr std::string_view kOptOutMarkerText = "pelk.update\\noupgrade";
inline constexpr std::string_view kNotWritableHint =
    "move the program folder somewhere you can write, e.g. %LOCALAPPDATA%\\Programs\\pelk";
#else
inline constexpr std::string_view kOptOutMarkerText = "pelk.update/noupgrade";
inline constexpr std::string_view kNotWritableHint = "move the program folder somewhere you can write";
#endif

namespace fs = std::filesystem;

fs::path update_folder(const fs::path& install_dir);
fs::path state_file_path(const fs::path& install_dir);
fs::path status_file_path(const fs::path& install_dir);
fs::path polled_marker_path(const fs::path& install_dir);
fs::path spawned_marker_path(const fs::path& install_dir);
fs::path staged_package_path(const fs::path& install_dir, std::string_view name);
fs::path package_meta_path(const fs::path& install_dir, std::string_view name);
fs::path quarantine_path(const fs::path& install_dir, std::string_view name);

// The folder holding the running executable.
std::optional<fs::path> locate_install_dir();

// Creates the update folder (0700) when absent; refuses a file or a symbolic link in its place.
std::optional<std::string> ensure_update_folder(const fs::path& install_dir);

// The held update lock: an open file with an exclusive lock, released when it closes (or the
// process ends), so it needs no stale-lock recovery.
class UpdateLock {
 public:
  explicit UpdateLock(FileHandle file) : file_(std::move(file)) {}
  UpdateLock(UpdateLock&& o) noexcept = default;
  UpdateLock& operator=(UpdateLock&&) = delete;

 private:
  FileHandle file_;
};
struct LockBusy {};
// The lock, LockBusy when another process kept it for all of `wait`, or an error text.
std::variant<UpdateLock, LockBusy, std::string> acquire_update_lock(const fs::path& install_dir,
                                                                     std::chrono::milliseconds wait);

bool is_update_folder_opted_out(const fs::path& install_dir);
// What says that updates are off for an opted-out folder and what turns them on, naming the
// markers that are there (the folder's own marker when none is found any more).
struct OptOutText {
  std::string message;
  std::string hint;
};
OptOutText opted_out_text(const fs::path& install_dir);
// Nothing, or "{folder} is not writable: {error}".
std::optional<std::string> probe_program_folder(const fs::path& install_dir);
Result<void> write_time_marker(const fs::path& path);
// True when the client may start a detached background run now (and the claim is recorded):
// not opted out, status.json at least a day old (or left by a run whose process died mid-run), the
// last claim at least an hour old.
bool claim_background_update_slot(const fs::path& install_dir);
// The age of a file by its last-write time; none when unreadable or in the future.
std::optional<std::chrono::seconds> file_age(const fs::path& path);

// The backup's path inside the update folder, only for `{name}.backup` or `{name}.backup-{digits}`
// of a program file: a tampered state.json cannot steer a restore or delete elsewhere.
std::optional<fs::path> backup_path(const fs::path& install_dir, std::string_view name, std::string_view backup);
std::vector<fs::path> list_backup_files(const fs::path& install_dir);

}  // namespace pelk::update
