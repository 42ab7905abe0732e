#include "update/install.h"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/json/value.h"
#include "core/text/utf8.h"
#include "platform/calendar.h"
#include "platform/detached_process.h"
#include "platform/file_handle.h"
#include "platform/file_move.h"
#include "platform/file_status.h"
#include "platform/held_file.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "platform/program_image.h"
#include "platform/program_output.h"
#include "update/durable_file.h"
#include "update/release_codec.h"
#include "update/update_folder.h"
#include "update/updater.h"

namespace pelk::update {
namespace {

namespace fs = std::filesystem;

struct Verified {
  std::string name;
  HeldFile file;
};

enum class StagedErrorKind { Rejected, OpenFailed };
struct StagedError {
  StagedErrorKind kind;
  std::string text;
};

// One staged file opened and held, then checked through that handle: the held file, or why it is
// refused. A refused file is closed once this returns, before anything is deleted: on Windows a
// file held open with read sharing only cannot be deleted.
std::variant<HeldFile, StagedError> check_staged_file(const fs::path& path, const ManifestFile& f) {
  auto held = HeldFile::open(path);
  if (!held) return StagedError{StagedErrorKind::OpenFailed, fmt::format("open {}: {}", path_utf8(path), held.error().message)};
  auto rejected = [&](std::string why) { return StagedError{StagedErrorKind::Rejected, fmt::format("{}: {}", f.name, why)}; };
  FileHandle& file = held->file();
  auto st = file.status();
  if (!st) return rejected(st.error().message);
  if (st->kind != FileKind::Regular || st->link_count != 1) return rejected("package is a link, not a plain file");
  // Hashed through the open file: what is checked is what was opened, whatever the name holds now.
  auto digest = sha256_open_file_hex(file, path);
  if (!digest) return rejected(digest.error().message);
  if (*digest != f.sha256) return rejected(fmt::format("SHA-256 {} does not match the signed {}", *digest, f.sha256));
  auto [is64, err] = is_64bit_program(file);
  if (!err.empty()) return rejected(err);
  if (!is64) return rejected("not a 64-bit program");
  return std::move(*held);
}

// Each staged file is held from here to its swap: others may only read it, so the file whose
// digest matched is the one renamed into place.
std::variant<std::vector<Verified>, StagedError> verify_staged_files(const fs::path& dir, const std::vector<ManifestFile>& files) {
  std::vector<Verified> out;
  for (const auto& f : files) {
    auto checked = check_staged_file(staged_package_path(dir, f.name), f);
    if (auto* held = std::get_if<HeldFile>(&checked)) {
      out.push_back(Verified{f.name, std::move(*held)});
      continue;
    }
    auto& error = std::get<StagedError>(checked);
    out.clear();  // every file verified so far is let go before the deletes
    if (error.kind == StagedErrorKind::Rejected) {
      for (const auto& each : files) {
        remove_file_retrying(staged_package_path(dir, each.name), 3);
        remove_file_retrying(package_meta_path(dir, each.name), 3);
      }
    }
    return std::move(error);
  }
  return out;
}

std::string backup_stamp(SystemTime t) {
  auto secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm = utc_calendar(secs).value_or(std::tm{});
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

// "{name}.backup" when that name is free or can be freed; else (an old backup still in use) the
// stamped name, then the stamp followed by 1, 2, ... until a name is free.
std::string choose_backup_name(const fs::path& dir, const std::string& name, const std::string& stamp) {
  auto plain = fmt::format("{}.backup", name);
  std::error_code ec;
  auto taken = [&](const std::string& candidate) { return fs::exists(update_folder(dir) / candidate, ec); };
  if (!taken(plain) || remove_file_retrying(update_folder(dir) / plain, 3)) return plain;
  auto stamped = fmt::format("{}.backup-{}", name, stamp);
  for (unsigned counter = 1; taken(stamped); ++counter) stamped = fmt::format("{}.backup-{}{}", name, stamp, counter);
  return stamped;
}

struct Entry {
  std::string name;
  fs::path target;
  fs::path staged;
  std::optional<std::string> backup;
  HeldFile* file = nullptr;  // the staged file, held since its check
};

struct SwapError {
  bool restore_failed = false;  // a target may be missing or hold the new file
  std::string text;
};

// Renames of program files wait out another process that holds one open for a moment: up to 10
// tries, 200 ms apart, while the failure is of that kind.
template <class Move>
std::optional<FileMoveFailure> retrying(Move move) {
  constexpr int kTries = 10;
  std::optional<FileMoveFailure> last;
  for (int i = 0; i < kTries; ++i) {
    last = move();
    if (!last || !last->busy) return last;
    if (i + 1 < kTries) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return last;
}

std::optional<FileMoveFailure> move_retrying(const fs::path& from, const fs::path& to, bool replace) {
  return retrying([&] { return move_file(from, to, replace); });
}

std::optional<FileMoveFailure> rename_retrying(HeldFile& file, const fs::path& to, bool replace) {
  return retrying([&] { return file.rename_to(to, replace); });
}

// A free name beside `aside` that the backup rules still accept ("{aside}-1" for a plain backup,
// "{aside}1" for a stamped one, counting up), so the clean-up removes it with the other backups.
fs::path spare_aside(const fs::path& aside) {
  const auto base = path_utf8(aside.filename());
  const auto prefix = base.ends_with(".backup") ? base + "-" : base;
  std::error_code ec;
  for (unsigned n = 1;; ++n) {
    auto candidate = aside.parent_path() / path_from_utf8(fmt::format("{}{}", prefix, n));
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
}

// Puts the held file `fresh` under the name `target`, renaming it by its handle; with `aside`,
// what `target` held stays there. The old file first gets `aside` as a second name and the new
// one replaces the target in one rename, so the program name is never missing. A running Windows
// program refuses that replacement (it can be renamed, not replaced): then it is moved aside and
// the new file renamed onto the freed name.
std::optional<SwapError> replace_with_open_file(HeldFile& fresh, const fs::path& target,
                                                const std::optional<fs::path>& aside) {
  std::error_code ec;
  const auto target_text = path_utf8(target);
  std::optional<fs::path> moved_to;
  if (aside && fs::exists(target, ec)) {
    moved_to = aside;
    fs::create_hard_link(target, *aside, ec);
    if (!ec) {
      if (!rename_retrying(fresh, target, true)) return std::nullopt;
      // A running program's file refuses the deletion of its second name as well. That name
      // already holds the previous content, so it stays the backup, and the target moves to a
      // spare name: moved onto its own second name, it would not move at all.
      if (!remove_file_retrying(*aside, 3)) moved_to = spare_aside(*aside);
    }
    if (auto e = move_retrying(target, *moved_to, false)) {
      return SwapError{false, fmt::format("move {} aside: {}", target_text, e->text)};
    }
  }
  auto e = rename_retrying(fresh, target, false);
  if (!e) return std::nullopt;
  if (moved_to && fs::exists(*moved_to, ec)) {
    if (auto r = move_retrying(*moved_to, target, false)) {
      return SwapError{true, fmt::format("replacing {} failed ({}) and restoring it failed ({})", target_text, e->text,
                                         r->text)};
    }
  }
  return SwapError{false, fmt::format("{}: {}", target_text, e->text)};
}

// Swaps each staged file in by its handle, keeping the old one under its backup name; a failure
// undoes the files swapped so far, in reverse order.
std::optional<SwapError> replace_program_files(const fs::path& dir, const std::vector<Entry>& entries) {
  std::vector<const Entry*> done;
  for (const auto& e : entries) {
    std::error_code ec;
    std::optional<fs::path> aside;
    if (e.backup) {
      aside = update_folder(dir) / *e.backup;
      fs::remove(*aside, ec);
    }
    std::optional<SwapError> failed;
    if (auto runnable = e.file->make_runnable(); !runnable) {
      failed = SwapError{false, fmt::format("{}: {}", path_utf8(e.staged), runnable.error().message)};
    } else {
      failed = replace_with_open_file(*e.file, e.target, aside);
    }
    if (!failed) {
      done.push_back(&e);
      continue;
    }
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      const Entry& d = **it;
      d.file->close();
      remove_file_retrying(d.staged, 3);
      std::optional<SwapError> undo;
      if (d.backup) {
        // The backup back under the program's name, the new file back under its staged name.
        const auto backup = update_folder(dir) / *d.backup;
        auto held = HeldFile::open(backup);
        if (!held) return SwapError{true, fmt::format("reopen backup {}: {}", path_utf8(backup), held.error().message)};
        undo = replace_with_open_file(*held, d.target, d.staged);
      } else if (auto r = move_retrying(d.target, d.staged, true)) {
        undo = SwapError{true, fmt::format("remove new {}: {}", path_utf8(d.target), r->text)};
      }
      if (undo) return SwapError{true, undo->text};
    }
    return failed;
  }
  return std::nullopt;
}

// Puts every backed-up file back (the failed new file is parked as "{name}.bad"); on success the
// bundle is blocked here and the pending and installed records are cleared.
std::optional<std::string> roll_back_pending_install(const fs::path& dir, State& state) {
  if (!state.pending) return std::nullopt;
  for (const auto& f : state.pending->files) {
    // Only program files are put back: a name read from state.json steers no move elsewhere.
    if (std::find(std::begin(kProgramFiles), std::end(kProgramFiles), f.name) == std::end(kProgramFiles)) continue;
    auto target = dir / f.name;
    auto bad = quarantine_path(dir, f.name);
    remove_file_retrying(bad, 3);
    std::error_code ec;
    if (!f.backup) {
      // Added by the install: parked, so the folder is as it was.
      if (fs::exists(target, ec)) {
        if (auto e = move_retrying(target, bad, true)) return e->text;
      }
      continue;
    }
    auto b = backup_path(dir, f.name, *f.backup);
    if (!b || !fs::exists(*b, ec)) continue;
    auto held = HeldFile::open(*b);
    if (!held) return fmt::format("open {}: {}", path_utf8(*b), held.error().message);
    if (auto e = replace_with_open_file(*held, target, bad)) return e->text;
  }
  if (std::find(state.blocked.begin(), state.blocked.end(), state.pending->bundle) == state.blocked.end()) {
    state.blocked.push_back(state.pending->bundle);
  }
  state.pending.reset();
  state.installed.reset();
  return std::nullopt;
}

void count_failure(State& state, const std::string& bundle, bool download, SystemTime now) {
  auto& f = failures_for(state, bundle);
  auto& counter = download ? f.download : f.install;
  ++counter;
  if (counter >= 3) f.tripped_at = now;
}

}  // namespace

std::pair<bool, std::string> is_64bit_program(FileHandle& file) {
  auto native = is_native_64bit_program(file);
  if (!native) return {false, native.error().message};
  return {*native, {}};
}

std::optional<std::string> run_self_test(const fs::path& program, const std::string& expected,
                                         std::chrono::milliseconds timeout) {
  std::string path = path_utf8(program);
  auto run = run_captured(CapturedRun{.program = program,
                                      .args = {"--version"},
                                      .quiet = true,
                                      .drop_env = {"PELK_RELAY_GEN"},
                                      .time_limit = timeout});
  if (!run) return fmt::format("{}: cannot start: {}", path, run.error().message);
  if (run->timed_out) {
    return fmt::format("{} --version did not finish within {}s", path,
                       std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  }
  if (run->exit_code != 0) {
    std::string text;
    if (!run->exit_code) text = fmt::format("signal: {}", run->signal.value_or(0));
    // A Windows exception code (0xC0000005, ...) reads as one.
    else if (static_cast<std::uint32_t>(*run->exit_code) & 0x80000000u) text = fmt::format("exit code: {:#x}", static_cast<std::uint32_t>(*run->exit_code));
    else text = fmt::format("exit code: {}", *run->exit_code);
    return fmt::format("{} --version exited with {}", path, text);
  }
  const std::string output = utf8::is_valid(run->output) ? run->output : std::string();
  if (expected.empty() || output.find(expected) != std::string::npos) return std::nullopt;
  auto trimmed = output;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.erase(trimmed.begin());
  return fmt::format("{} reports '{}', expected build {}", path, trimmed, expected);
}

void discard_pending_install(const fs::path& dir, State& state) {
  if (!state.pending) return;
  for (const auto& f : state.pending->files) {
    if (!f.backup) continue;
    if (auto b = backup_path(dir, f.name, *f.backup)) remove_file_retrying(*b, 10);
  }
  state.pending.reset();
}

void housekeep_update_folder(const fs::path& dir) {
  const auto state_path = state_file_path(dir);
  State state = load_update_state(state_path);
  if (state.pending && state.pending->self_test_passed &&
      std::chrono::system_clock::now() - state.pending->at > std::chrono::seconds(604800)) {
    discard_pending_install(dir, state);
    (void)save_update_state(state, state_path);
  }
  std::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(update_folder(dir), ec), end; !ec && it != end; it.increment(ec)) {
    auto name = path_utf8(it->path().filename());
    if (name.ends_with(".tmp") || name.ends_with(".bad") || name.ends_with(".failed")) stale.push_back(it->path());
  }
  for (const auto& p : stale) remove_file_retrying(p, 10);
  if (!state.pending) {
    for (const auto& p : list_backup_files(dir)) remove_file_retrying(p, 10);
  }
  for (auto name : kProgramFiles) {
    auto staged = staged_package_path(dir, name);
    auto meta = package_meta_path(dir, name);
    if (fs::exists(staged, ec) != fs::exists(meta, ec)) {
      remove_file_retrying(staged, 10);
      remove_file_retrying(meta, 10);
    }
  }
  remove_file_retrying(update_folder(dir) / "pelk.probe", 3);
  remove_file_retrying(update_folder(dir) / "pelk.probe.r", 3);
}

Failures& failures_for(State& state, const std::string& bundle) {
  if (!state.failures || state.failures->bundle != bundle) state.failures = Failures{bundle, 0, 0, std::nullopt};
  return *state.failures;
}

std::optional<std::string> install_staged_release(Updater& u, const VerifiedManifest& release, State& state) {
  const auto& dir = u.install_dir;
  const auto now = std::chrono::system_clock::now();
  const auto state_path = state_file_path(dir);
  auto verified = verify_staged_files(dir, release.files);
  if (auto* e = std::get_if<StagedError>(&verified)) {
    bool rejected = e->kind == StagedErrorKind::Rejected;
    count_failure(state, release.bundle, rejected, now);
    (void)save_update_state(state, state_path);
    return rejected ? fmt::format("downloaded file rejected: {}", e->text) : e->text;
  }
  auto& files = std::get<std::vector<Verified>>(verified);
  if (state.pending && state.pending->self_test_passed) discard_pending_install(dir, state);

  // The main program goes last, so a failure part-way never leaves a new pelk with old siblings.
  std::stable_sort(files.begin(), files.end(), [](const Verified& a, const Verified& b) {
    return a.name != kMainProgram && b.name == kMainProgram;
  });
  const auto stamp = backup_stamp(now);
  std::vector<Entry> entries;
  Pending pending{.bundle = release.bundle, .epoch = release.payload.epoch, .version = release.payload.version, .at = now};
  for (auto& v : files) {
    Entry e{v.name, dir / v.name, staged_package_path(dir, v.name), std::nullopt, &v.file};
    PendingFile pf{v.name, {}, std::nullopt, std::nullopt};
    if (auto st = file_status(e.target, false); st && st->kind != FileKind::Missing) {
      e.backup = choose_backup_name(dir, v.name, stamp);
      pf.backup = e.backup;
      if (auto old = sha256_file_hex(e.target)) pf.old_sha256 = *old;
    }
    for (const auto& f : release.files) {
      if (f.name == v.name) pf.new_sha256 = f.sha256;
    }
    entries.push_back(std::move(e));
    pending.files.push_back(std::move(pf));
  }
  state.pending = pending;
  if (auto ok = save_update_state(state, state_path); !ok) {
    return fmt::format("cannot save update state: {}", ok.error().message);
  }
  if (auto e = replace_program_files(dir, entries)) {
    state.pending.reset();
    count_failure(state, release.bundle, false, now);
    (void)save_update_state(state, state_path);
    if (e->restore_failed) return fmt::format("{}; reinstall the full package from {}", e->text, kHomePage);
    return fmt::format("install failed: {}", e->text);
  }
  files.clear();  // the verified handles are no longer needed once swapped
  for (const auto& f : release.files) remove_file_retrying(package_meta_path(dir, f.name), 10);

  std::optional<std::string> test_error;
  for (const auto& f : release.files) {
    test_error = run_self_test(dir / f.name, release.payload.version, u.tuning.self_test_timeout);
    if (test_error) break;
  }
  if (test_error) {
    auto rollback = roll_back_pending_install(dir, state);
    count_failure(state, release.bundle, false, now);
    (void)save_update_state(state, state_path);
    JsonValue fields = JsonValue::object();
    fields["error"] = *test_error;
    fields["rolled_back"] = !rollback.has_value();
    log_update_event(u, "self-test-failed", std::move(fields));
    if (!rollback) return fmt::format("{}{}", kRolledBackPrefix, *test_error);
    return fmt::format("the new version failed its self-test ({}) and rollback failed ({}); reinstall the full package from {}",
                       *test_error, *rollback, kHomePage);
  }
  state.pending->self_test_passed = true;
  bool has_desktop = std::any_of(release.files.begin(), release.files.end(),
                                 [](const ManifestFile& f) { return f.name == kDesktopProgram; });
  if (!has_desktop) discard_pending_install(dir, state);
  state.failures.reset();
  state.installed = Installed{release.bundle, release.payload.epoch, release.payload.version, release.payload.display, now,
                              release.payload.notes};
  if (auto ok = save_update_state(state, state_path); !ok) {
    return fmt::format("cannot save update state: {}", ok.error().message);
  }
  // The new program brings the agents' skill files in line with itself; its failure to start is
  // no failure of the install.
  if (u.post_install) (void)spawn_detached(DetachedCommand{dir / std::string(kMainProgram), {"update", "post-install"}, {}});
  return std::nullopt;
}

}  // namespace pelk::update
