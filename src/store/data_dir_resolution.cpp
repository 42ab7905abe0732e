/*
 * Chooses and prepares the data folder for a command and, when the caller named none, merges an
 * older folder into it. run_migration drives everything: it prepares the target, asks
 * should_migrate and takeover_refusal through ready_for_takeover, takes the lock, asks again, and
 * only then calls migrate_data_dir. After a successful merge it writes the marker and then renames
 * the old folder. The marker has to come first, because it goes to the old path and makes
 * should_migrate answer false even if the rename fails.
 */
#include "store/data_dir_resolution.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/calendar.h"
#include "platform/executable_path.h"
#include "platform/file_copy.h"
#include "platform/file_handle.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "platform/private_folder.h"
#include "platform/rename_no_replace.h"
#include "store/ssh_config_env.h"

namespace pelk {
namespace {

constexpr std::string_view kMarkerName = "MIGRATED.txt";
constexpr std::string_view kMovedName = "data.migrated";

// Notices and the marker are best effort. stderr is unbuffered: the notice is out at once.
void write_to_stderr(std::string_view text) { (void)std::fwrite(text.data(), 1, text.size(), stderr); }

std::string local_minute(SystemTime when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  // When the time cannot be converted, the fields of a default LocalCalendar are formatted
  // instead, so the marker still gets written.
  std::tm tm = local_calendar(t).value_or(LocalCalendar{}).fields;
  char buf[32];
  // The result has 16 characters for a four-digit year, well within the buffer; strftime returns 0
  // when the text does not fit, which would give an empty string.
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return std::string(buf, n);
}

// Written in place, never through a link someone left under the marker's name.
void write_marker(const std::filesystem::path& path, std::string_view text) {
  auto file = FileHandle::open(path, FileOpenMode{.write = true, .create = true, .truncate = true, .no_follow = true});
  if (!file) return;
  (void)file->write_all(text);
}

// Never replaces whatever already carries the new name (an earlier takeover's folder).
bool move_aside(const std::filesystem::path& from, const std::filesystem::path& to) {
  return rename_no_replace(from, to);
}

// The refusal is looked up only for a folder that would otherwise be merged, so an unrelated or
// already merged folder causes no notice.
bool ready_for_takeover(const std::filesystem::path& old_dir, const DataDir& dir,
                        const std::function<void(std::string_view)>& notice) {
  if (!should_migrate(old_dir, dir)) return false;
  if (auto refusal = takeover_refusal(old_dir)) {
    notice(fmt::format("[pelk] not taking over {}: {}\n", path_utf8(old_dir), *refusal));
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> portable_data_dir() {
  auto exe = locate_executable();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path() / "data";
}

bool should_migrate(const std::filesystem::path& old_dir, const DataDir& current) {
  if (old_dir == current.root) return false;
  if (name_taken(old_dir / kMarkerName)) return false;
  DataDir old{old_dir};
  // Any one of the three is enough: a folder with only hosts.toml qualifies, one with only logs
  // does not.
  return name_taken(old.instance_id_path()) || name_taken(old.hosts_file_path()) || name_taken(old.remotes_file_path());
}

std::optional<std::string> takeover_refusal(const std::filesystem::path& old_dir) {
  return private_folder_refusal(old_dir, false);
}

std::string migrated_marker_text(const DataDir& into, const MigrateReport& report, SystemTime when) {
  return fmt::format(
      "This folder was merged into {} on {}; pelk no longer reads it.\n{}\nDelete it after checking the new "
      "location.\n",
      path_utf8(into.root), local_minute(when), migration_report_line(report));
}

Result<DataDir> run_migration(const std::optional<std::string>& explicit_home, const TakeoverOptions& options) {
  auto prepared = prepare_data_dir(explicit_home);
  if (!prepared) return prepared;
  const DataDir& dir = *prepared;
  if (explicit_home) return prepared;

  // An empty locate_old_dir turns the takeover off.
  auto old_dir = options.locate_old_dir ? options.locate_old_dir() : std::nullopt;
  if (!old_dir) return prepared;
  // Calling an empty std::function throws, so the fallback is chosen once here and later code
  // calls notice without testing it.
  auto notice = options.notice ? options.notice : std::function<void(std::string_view)>(&write_to_stderr);
  if (!ready_for_takeover(*old_dir, dir, notice)) return prepared;

  // The lock file lies in the new folder, which therefore must be prepared first. This is the one
  // takeover step whose failure reaches the caller.
  auto lock = acquire_file_lock(dir.lock_path("migrate.lock"), options.lock_timing);
  if (!lock) return fail(lock.error());
  // Another process may have finished the takeover while this one waited for the lock.
  if (!ready_for_takeover(*old_dir, dir, notice)) return prepared;

  // The callback refers to lock and options in this frame, so it must not be used after this
  // function returns.
  MigrateOptions migrate{.credentials = options.credentials, .progress = [&] {
                           // Keeps other starters from taking a long takeover's lock for abandoned.
                           lock->refresh();
                           if (options.progress) options.progress();
                         }};
  auto report = migrate_data_dir(*old_dir, dir, migrate);
  // Without a marker or a rename the old folder still qualifies, so a later run tries the merge
  // again.
  if (!report) {
    notice(fmt::format("[pelk] could not merge {} into {}: {}\n", path_utf8(*old_dir), path_utf8(dir.root),
                       report.error().message));
    return prepared;
  }
  write_marker(*old_dir / kMarkerName, migrated_marker_text(dir, *report, std::chrono::system_clock::now()));
  // The new name is a sibling of the old folder: /opt/app/data becomes /opt/app/data.migrated.
  const auto moved = old_dir->parent_path() / kMovedName;
  (void)move_aside(*old_dir, moved);
  std::string summary = migration_report_line(*report);
  // Keeps the notice on one line: a report "a\nb" is shown as "a;b", while the marker keeps its
  // line breaks.
  std::replace(summary.begin(), summary.end(), '\n', ';');
  notice(fmt::format("[pelk] data moved to {} ({}); the old folder is kept as {}\n", path_utf8(dir.root), summary,
                     path_utf8(moved)));
  return prepared;
}

Result<std::filesystem::path> home_dir_or_error() {
  if (auto home = user_home_dir()) return *home;
  return fail(ErrorCode::Io, "cannot determine the user's home directory");
}

}  // namespace pelk
