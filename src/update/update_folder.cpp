/*
 * Names the files kept in the update folder and controls how processes share that folder. The path
 * functions only join names and touch no disk; the others create the folder, take its lock, test
 * for opt-out and write access, and use file times to space out background runs. Taking the lock
 * and claiming a background slot both make sure of the folder first. Mind the direction of the
 * results: ensure_update_folder and probe_program_folder return a text when something is wrong and
 * nothing on success.
 */
#include "update/update_folder.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/executable_path.h"
#include "platform/file_copy.h"
#include "platform/file_status.h"
#include "platform/fs.h"
#include "platform/local_tree.h"
#include "platform/path_text.h"
#include "update/manifest.h"
#include "update/status_file.h"

namespace pelk::update {

fs::path update_folder(const fs::path& d) { return d / "pelk.update"; }
fs::path state_file_path(const fs::path& d) { return update_folder(d) / "state.json"; }
fs::path status_file_path(const fs::path& d) { return update_folder(d) / "status.json"; }
// recently_polled judges this marker by its modification time, not by its content.
fs::path polled_marker_path(const fs::path& d) { return update_folder(d) / "polled"; }
fs::path spawned_marker_path(const fs::path& d) { return update_folder(d) / "spawned"; }
fs::path staged_package_path(const fs::path& d, std::string_view name) {
  return update_folder(d) / fmt::format("{}.package", name);
}
fs::path package_meta_path(const fs::path& d, std::string_view name) {
  return update_folder(d) / fmt::format("{}.package.meta", name);
}
fs::path quarantine_path(const fs::path& d, std::string_view name) { return update_folder(d) / fmt::format("{}.bad", name); }

std::optional<fs::path> locate_install_dir() {
  auto exe = locate_executable();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

std::optional<std::string> ensure_update_folder(const fs::path& install_dir) {
  const auto folder = update_folder(install_dir);
  // The status must be that of the name itself and not of a link's target, or the Symlink test
  // below could not work.
  auto st = file_status(folder, false);
  if (!st || st->kind == FileKind::Missing) {
    // One level only: a missing program folder is not made here.
    if (auto made = local_make_folder(folder, 0700); made) {
      mark_hidden(folder);
    } else if (!name_taken(folder)) {
      return fmt::format("cannot create {}: {}", path_utf8(folder), made.error().message);
    }
    // Another process may have taken the name between the first look and the creation, so whatever
    // holds it now goes through the same tests.
    st = file_status(folder, false);
  }
  if (!st) return fmt::format("{}: {}", path_utf8(folder), st.error().message);
  // Through a link, the updater's files would end up wherever it points.
  if (st->kind == FileKind::Symlink) return std::string("pelk.update is a junction or symbolic link");
  if (st->kind != FileKind::Directory) return std::string("pelk.update is a file");
  return std::nullopt;
}

std::variant<UpdateLock, LockBusy, std::string> acquire_update_lock(const fs::path& install_dir,
                                                                     std::chrono::milliseconds wait) {
  // The lock file lives inside the folder. A text returned from here is a real failure, whereas
  // LockBusy only means that another holder did not let go in time.
  if (auto e = ensure_update_folder(install_dir)) return *e;
  const auto path = update_folder(install_dir) / "lock";
  auto file = FileHandle::open(path, FileOpenMode{.read = true, .write = true, .create = true, .no_follow = true});
  if (!file) return fmt::format("cannot open the update lock: {}", file.error().message);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto locked = file->try_lock();
    if (!locked) return fmt::format("cannot open the update lock: {}", locked.error().message);
    if (*locked) break;
    // The time is checked after a try, so a wait of zero still tries once. A wait of 250 ms tries
    // at about 0, 100, 200 and 300 ms and then gives up.
    if (std::chrono::steady_clock::now() - start >= wait) return LockBusy{};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The folder may have been removed or replaced by a link during the wait, so it is looked at
  // again with the lock held.
  auto st = file_status(update_folder(install_dir), false);
  if (!st || st->kind == FileKind::Missing || st->kind == FileKind::Symlink) {
    return std::string("pelk.update is a junction or symbolic link");
  }
  // The open handle moves into the result, so the lock now belongs to the caller.
  return UpdateLock(std::move(*file));
}

bool is_update_folder_opted_out(const fs::path& install_dir) {
  std::error_code ec;
  return fs::exists(update_folder(install_dir) / "noupgrade", ec) || fs::exists(install_dir / "pelk.noupgrade", ec);
}

OptOutText opted_out_text(const fs::path& install_dir) {
  // Deleting a marker that is not there turns nothing on: name the ones that are.
  std::error_code ec;
  const bool in_folder = fs::exists(update_folder(install_dir) / "noupgrade", ec);
  const bool beside = fs::exists(install_dir / "pelk.noupgrade", ec);
  // A marker only beside the program is named alone, one only in the folder gives the standard
  // text, and with both the next line joins them. The standard text also serves when neither is
  // found.
  std::string markers = beside && !in_folder ? std::string("pelk.noupgrade") : std::string(kOptOutMarkerText);
  if (beside && in_folder) markers += " and pelk.noupgrade";
  return {fmt::format("updates are switched off for this folder ({})", markers),
          fmt::format("delete {} in the program folder to turn them on", markers)};
}

std::optional<std::string> probe_program_folder(const fs::path& install_dir) {
  // Being allowed to create a file does not imply being allowed to rename or delete it, so the
  // probe goes through all three.
  const auto probe = install_dir / "pelk.probe";
  const auto renamed = install_dir / "pelk.probe.r";
  std::error_code ignored;
  // Leftovers of an earlier probe would make the exclusive creation below fail.
  fs::remove(probe, ignored);
  fs::remove(renamed, ignored);
  std::string err;
  auto file = FileHandle::open(probe, FileOpenMode{.write = true, .create = true, .exclusive = true});
  if (!file) {
    err = file.error().message;
  } else {
    // Windows can refuse to rename a file that is still open.
    file->close();
    std::error_code ec;
    fs::rename(probe, renamed, ec);
    // The same error code is reused, so a failure of either step reaches the message.
    if (!ec) fs::remove(renamed, ec);
    if (ec) err = ec.message();
  }
  // A failed rename leaves the first name behind and a failed removal the second, so both are
  // cleared; errors here do not change the verdict.
  fs::remove(probe, ignored);
  fs::remove(renamed, ignored);
  if (err.empty()) return std::nullopt;
  return fmt::format("{} is not writable: {}", path_utf8(install_dir), err);
}

Result<void> write_time_marker(const fs::path& path) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would give a negative count, which is written as 0.
  auto ns = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  // Truncating keeps the tail of a longer old number from staying behind the new one. file_age
  // relies on the modification time that this write renews.
  auto file = FileHandle::open(path, FileOpenMode{.write = true, .create = true, .truncate = true, .no_follow = true});
  if (!file) return fail(ErrorCode::Io, fmt::format("{}: {}", path_utf8(path), file.error().message));
  if (!file->write_all(std::to_string(ns))) return fail(ErrorCode::Io, fmt::format("{}: write failed", path_utf8(path)));
  return {};
}

std::optional<std::chrono::seconds> file_age(const fs::path& path) {
  auto st = file_status(path);
  if (!st || st->kind == FileKind::Missing) return std::nullopt;
  // The system clock's own unit can be coarser than a nanosecond, so the conversion has to be
  // explicit.
  auto written = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(st->modified_ns)));
  auto now = std::chrono::system_clock::now();
  // A time in the future has no sensible age, and claim_background_update_slot then does not count
  // the file as recent.
  if (written > now) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(now - written);
}

bool claim_background_update_slot(const fs::path& install_dir) {
  // The opt-out is tested before anything is created, so a folder that is switched off gets no
  // update folder from this call.
  if (is_update_folder_opted_out(install_dir)) return false;
  // A fresh record means a run happened (or runs) lately; not one whose process died mid-run.
  if (auto age = file_age(status_file_path(install_dir)); age && *age < std::chrono::seconds(86400)) {
    auto status = read_update_status(status_file_path(install_dir));
    // A fresh record that cannot be read also blocks the slot; only one that clearly shows a dead
    // run lets the claim go on.
    if (!status || !run_was_interrupted(*status)) return false;
  }
  // This holds off another start for an hour, even if the process started last has not written a
  // status record yet.
  if (auto age = file_age(spawned_marker_path(install_dir)); age && *age < std::chrono::seconds(3600)) return false;
  if (ensure_update_folder(install_dir)) return false;
  // Without a written marker the next call could not see this one, so a failed write means no
  // slot.
  return write_time_marker(spawned_marker_path(install_dir)).has_value();
}

std::optional<fs::path> backup_path(const fs::path& install_dir, std::string_view name, std::string_view backup) {
  // Only known program names are accepted, and only digits may follow the prefix and dash, so the
  // result stays directly inside the update folder.
  if (std::find(std::begin(kProgramFiles), std::end(kProgramFiles), name) == std::end(kProgramFiles)) return std::nullopt;
  const std::string prefix = fmt::format("{}.backup", name);
  if (!backup.starts_with(prefix)) return std::nullopt;
  auto rest = backup.substr(prefix.size());
  if (!rest.empty()) {
    // For a program named x, "x.backup" and "x.backup-12" pass, while "x.backup-", "x.backup12"
    // and "x.backup-1a" do not.
    if (rest.size() < 2 || rest[0] != '-') return std::nullopt;
    if (!std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  }
  return update_folder(install_dir) / std::string(backup);
}

std::vector<fs::path> list_backup_files(const fs::path& install_dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A missing folder sets the error code at once and gives an empty list; an error on the way ends
  // the walk and keeps what was found so far.
  for (fs::directory_iterator it(update_folder(install_dir), ec), end; !ec && it != end; it.increment(ec)) {
    auto name = path_utf8(it->path().filename());
    for (auto program : kProgramFiles) {
      // This is looser than backup_path: any ending after the prefix is listed, so an entry here
      // need not be a name that function accepts.
      if (name.starts_with(fmt::format("{}.backup", program))) {
        out.push_back(it->path());
        // One match is enough, and stopping here keeps a file from being listed twice.
        break;
      }
    }
  }
  return out;
}

}  // namespace pelk::update
