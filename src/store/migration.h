// Bringing another data folder into this one: the one-time takeover of an old folder and the
// `import` command. A fresh target adopts the source whole; a target in use gets the source's
// hosts, remotes and secrets added by name and its logs and files merged. Nothing that already
// exists in the target is overwritten, and whatever is left out is named in the report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/credential_store.h"
#include "store/data_dir.h"
#include "store/host.h"
#include "store/host_store.h"
#include "store/remote.h"
#include "store/secret_store.h"

namespace pelk {

// What a migration did (or a dry run would do). The member names are the report's JSON keys.
struct MigrateReport {
  std::string from;                  // the source folder as given
  std::string into;                  // the target folder
  std::vector<std::string> hosts;    // aliases added (merge) or brought over (adopt), source order
  std::vector<std::string> remotes;  // likewise for remotes
  std::vector<std::string> skipped;  // one note per item left out, in the order they arose
  std::uint64_t secrets = 0;         // merge: secrets copied; adopt: names in the source's index
  std::uint64_t audit_records = 0;   // merge: audit lines added; adopt: the source's audit lines
  std::uint64_t files = 0;           // files copied inside sub-folders
  bool adopted = false;              // the source was taken over whole
  bool dry_run = false;

  bool operator==(const MigrateReport&) const = default;
};

// "{moved|merged} {} host(s), {} remote(s), {} secret(s), {} audit record(s), {} file(s)", then
// "\n  skipped: {}" per note. No final line feed.
std::string migration_report_line(const MigrateReport& report);

struct MigrateOptions {
  bool dry_run = false;
  // Where keyring secrets of either folder live; none: the system's credential store.
  CredentialStore* credentials = nullptr;
  // Called as the work proceeds (after each record, secret and file); a caller holding a lock
  // across the migration refreshes it here.
  std::function<void()> progress;
};

// Brings `source` into `target`. Fails with NOT_FOUND "{} is not a folder", USAGE "the folder to
// import is this home itself", or the first error of a step (what earlier steps wrote stays; a
// second run adds nothing twice). Takes no lock of its own and never marks or moves the source.
Result<MigrateReport> migrate_data_dir(const std::filesystem::path& source, const DataDir& target,
                                       const MigrateOptions& options);

// The `import DIR [--dry-run]` command's one call.
Result<MigrateReport> import_data_dir(const std::filesystem::path& source, const DataDir& target, bool dry_run);

// True when two host records name the same connection: same user, host name equal ignoring
// ASCII case, same port, and the same jump chain and proxy command (or both absent). The host
// listing uses the same rule to show aliases of one target.
bool same_connection_target(const Host& a, const Host& b);
// True when two remote records name the same service and key: provider, endpoint, region,
// account id and access key id all equal.
bool same_remote_target(const Remote& a, const Remote& b);

// A record the append left out because a record of its alias was saved after the caller's
// reading (two records of one alias never end up in the file).
struct LateAlias {
  std::string alias;
  bool same_target = false;  // the saved record names the same connection or service
};

// Appends the records under the store's lock, re-reading the file first so edits made meanwhile
// stay, then writes the list sorted by alias.
Result<std::vector<LateAlias>> append_hosts_locked(const HostStore& store, const std::vector<Host>& hosts);
Result<std::vector<LateAlias>> append_remotes_locked(const RemoteStore& store, const std::vector<Remote>& remotes);

// The source side of a secret copy: the store and the names its index lists.
struct SourceSecrets {
  SecretStore store;
  std::vector<std::string> index;
};

// Copies one secret the source index lists and the target's does not, counting it in the report
// (a dry run only counts); a listed name the source cannot produce becomes the note
// "secret {}: listed but not readable in the old store".
Result<void> copy_listed_secret(const std::optional<SourceSecrets>& source, const SecretStore& target, bool dry_run,
                                std::string_view name, MigrateReport& report);

// The names that begin with "user/" or "key/", in order.
std::vector<std::string> user_and_key_secret_names(const std::vector<std::string>& names);

inline Remote clone_remote_record(const Remote& remote) { return remote; }

}  // namespace pelk
