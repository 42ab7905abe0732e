// Which data folder a command works on: the explicit one (--home or PELK_HOME) or the per-user
// default, prepared before anything else runs; and, for the default folder only, the one-time
// takeover of the `data` folder an earlier build kept beside the program.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"
#include "platform/credential_store.h"
#include "platform/file_lock.h"
#include "store/data_dir.h"
#include "store/migration.h"

namespace pelk {

// The folder named `data` beside the running executable, or none when the executable cannot be
// located. Whether the folder exists is not checked.
std::optional<std::filesystem::path> portable_data_dir();

// True when `old_dir` is to be taken over into `current` now: it is another path, it carries no
// MIGRATED.txt, and it holds instance.id, hosts.toml or remotes.toml.
bool should_migrate(const std::filesystem::path& old_dir, const DataDir& current);

// Why an old folder must not be taken over automatically, or none when it may: only a real
// folder (not a link) owned by this user and writable by no one else qualifies, so another
// account cannot plant hosts, keys or settings for us beside a shared program.
std::optional<std::string> takeover_refusal(const std::filesystem::path& old_dir);

// The text of MIGRATED.txt left in a folder taken over at `when` (local time, to the minute).
std::string migrated_marker_text(const DataDir& into, const MigrateReport& report, SystemTime when);

struct TakeoverOptions {
  // Where the old folder is looked for.
  std::function<std::optional<std::filesystem::path>()> locate_old_dir = &portable_data_dir;
  // Receives each notice line, line feed included; none: standard error.
  std::function<void(std::string_view)> notice;
  // The credential store secrets of either folder live in; none: the system's.
  CredentialStore* credentials = nullptr;
  FileLockTiming lock_timing{};
  // Called as the takeover proceeds, each time after migrate.lock has been refreshed.
  std::function<void()> progress;
};

// The data folder for this command, prepared (its run-time folders made, the root owner-only).
// Without an explicit folder, an old folder beside the program is taken over once under
// migrate.lock, with notices on standard error; a takeover that fails is reported there and
// never fails the command. Errors: those of preparing the folder and of taking the lock.
Result<DataDir> run_migration(const std::optional<std::string>& explicit_home, const TakeoverOptions& options = {});

// The user's home folder: HOME (USERPROFILE on Windows) when set and not empty, else the
// account's home from the user database (the profile folder of the process's token). IO "cannot determine the user's home directory" when neither gives one.
Result<std::filesystem::path> home_dir_or_error();

}  // namespace pelk
