/*
 * Imports another data folder into this home and reports what arrived. migrate_data_dir checks the
 * two folders and then picks one of two ways: a home not yet in use adopts the source's files as
 * they are, and a home in use merges them record by record. Both ways share a Context that carries
 * the options and the report they fill in as they go. When merging, a record's secrets are copied
 * before the record itself is saved, and aliases are checked a second time inside the store's
 * rewrite. Source files are left in place, and a conflict becomes a skipped note instead of an
 * overwrite.
 */
#include "store/migration.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>

#include "core/text/ascii_case.h"
#include "core/text/utf8.h"
#include "platform/file_copy.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "store/hosts_file.h"
#include "store/merge_files.h"
#include "store/remotes_file.h"

namespace pelk {
namespace {

constexpr const char* kMergedFolders[] = {"jobs", "outputs", "sessions", "transfers", "keys"};

// One of these three names is enough to choose the merge. A home that has only an audit log or
// known hosts still counts as fresh, which is why adopt can meet such files in the target.
bool is_in_use(const DataDir& dir) {
  return name_taken(dir.instance_id_path()) || name_taken(dir.hosts_file_path()) || name_taken(dir.remotes_file_path());
}

// Canonical paths see through links and ".." parts, but both folders must exist for that. If
// either cannot be resolved, the paths are compared as written.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ea, eb;
  auto ca = std::filesystem::canonical(a, ea);
  auto cb = std::filesystem::canonical(b, eb);
  if (!ea && !eb) return ca == cb;
  return a == b;
}

// Holds references only, so everything it names must outlive the run. migrate_data_dir keeps them
// all alive until adopt or merge has returned.
struct Context {
  const std::filesystem::path& source;
  const DataDir& target;
  const MigrateOptions& options;
  CredentialStore& credentials;
  MigrateReport& report;
  // Its `skipped` points at the report's own list, so notes from file copies and from record
  // merges end up together.
  TreeCopyOptions copy;

  void tick() const {
    if (options.progress) options.progress();
  }
};

// The top-level names of a source that an adoption never brings over: run-time files, locks,
// half-written temporaries and the takeover's own marker.
bool left_out_of_adoption(std::string_view name) {
  return name == "MIGRATED.txt" || name == "run" || name.ends_with(".lock") ||
         name.find(".tmp") != std::string_view::npos;
}

// Loads the record stores first, for the report and so that a damaged one stops the run before the
// first write to the target. The audit merge, where needed, comes next, and the copying of entries
// last.
Result<void> adopt(Context& c) {
  DataDir source{c.source};
  c.report.adopted = true;
  if (name_taken(source.hosts_file_path())) {
    auto hosts = load_hosts_file(source.hosts_file_path());
    if (!hosts) return fail(hosts.error());
    for (const auto& h : *hosts) c.report.hosts.push_back(h.alias);
  }
  if (name_taken(source.remotes_file_path())) {
    auto remotes = load_remotes_file(source.remotes_file_path());
    if (!remotes) return fail(remotes.error());
    for (const auto& r : *remotes) c.report.remotes.push_back(r.alias);
  }
  if (name_taken(source.secret_index_path())) {
    // Opened only to count the listed names. No secret value is read or stored one by one on this
    // path.
    auto store = secret_store_for_data_dir(source, c.credentials, c.options.dry_run);
    if (!store) return fail(store.error());
    auto names = read_secret_index(*store);
    if (!names) return fail(names.error());
    c.report.secrets = names->size();
  }
  // A fresh home may already hold its own audit trail and known hosts (the commands run in it so
  // far): those are merged line by line, as into a home in use, so that neither folder's records
  // are lost and the count says what arrived.
  const bool merge_audit = name_taken(c.target.audit_log_path()) || name_taken(c.target.root / "audit.1.jsonl");
  // Must run before the entries are copied, because the loop below leaves the audit files out when
  // they were merged here.
  if (merge_audit) {
    auto added = merge_audit_logs(c.source, c.target, AuditMergeOptions{.dry_run = c.options.dry_run});
    if (!added) return fail(added.error());
    c.report.audit_records = *added;
    c.tick();
  } else {
    // Here the loop below copies the audit files whole, so every non-blank line of the two files
    // counts as arrived.
    c.report.audit_records =
        count_record_lines(source.audit_log_path()) + count_record_lines(source.root / "audit.1.jsonl");
  }

  std::error_code ec;
  std::filesystem::directory_iterator it(c.source, ec);
  if (ec) return fail(ErrorCode::Io, ec.message());
  for (const std::filesystem::directory_iterator end; it != end;) {
    const auto& entry = *it;
    const std::string name = utf8::to_valid_lossy(path_utf8(entry.path().filename()));
    // Copying audit.1.jsonl after the merge would bring lines into the target that its audit.jsonl
    // already holds.
    const bool merged_already = merge_audit && (name == "audit.jsonl" || name == "audit.1.jsonl");
    if (!left_out_of_adoption(name) && !merged_already) {
      const auto destination = c.target.root / entry.path().filename();
      auto status = entry.symlink_status(ec);
      if (ec) return fail(ErrorCode::Io, ec.message());
      // Only a file the target already has needs a line merge. Otherwise known_hosts falls through
      // to the plain copy.
      if (name == "known_hosts" && name_taken(destination)) {
        auto known = merge_known_hosts(entry.path(), destination, c.options.dry_run);
        if (!known) return known;
        c.tick();
      } else if (status.type() == std::filesystem::file_type::directory) {
        // Every folder that is not left out is taken, not just those in kMergedFolders.
        auto copied = copy_tree_into(entry.path(), destination, c.copy, name);
        if (!copied) return fail(copied.error());
        c.report.files += *copied;
      } else {
        // Files at the top level (the stores, master.key, the audit log) are the folder's identity,
        // not counted among the copied files.
        auto copied = copy_entry_into(entry.path(), destination, c.copy, name);
        // A false result means that the target kept its own file or the entry was noted, so only
        // an error ends the run.
        if (!copied) return fail(copied.error());
      }
    }
    it.increment(ec);
    if (ec) return fail(ErrorCode::Io, ec.message());
  }
  return {};
}

// The pointer leads into `records` and holds only as long as that vector is not changed. It is
// null when no alias matches exactly.
template <class R>
const R* find_alias(const std::vector<R>& records, std::string_view alias) {
  auto it = std::find_if(records.begin(), records.end(), [&](const R& r) { return r.alias == alias; });
  return it == records.end() ? nullptr : &*it;
}

// Takes back the records an append left out because their alias was saved meanwhile.
void account_late_aliases(const std::vector<LateAlias>& late, std::vector<std::string>& added,
                          std::vector<std::string>& skipped, const char* note) {
  for (const auto& l : late) {
    // The alias was put on the list before the append, so it has to come off again or the report
    // would claim a record that was not saved.
    std::erase(added, l.alias);
    // No note is needed when the late record means the same target. `note` is a format text chosen
    // at run time and must take one argument, the alias.
    if (!l.same_target) skipped.push_back(fmt::format(fmt::runtime(note), l.alias));
  }
}

// One kind of record (hosts or remotes): added by alias when the target lacks it, with the
// record's secrets copied when the target's record of that alias names the same thing.
template <class R, class Same, class Append>
Result<void> merge_records(Context& c, const std::vector<R>& incoming, const std::vector<R>& saved,
                           std::vector<std::string>& added, const char* clash_note,
                           std::initializer_list<std::string (*)(std::string_view)> secret_names,
                           const std::optional<SourceSecrets>& source_secrets, const SecretStore& target_secrets,
                           Same same, Append append) {
  // Records are collected here and saved in one append after the loop. A secret that fails to copy
  // returns from inside the loop, so then none of them is saved.
  std::vector<R> fresh;
  for (const auto& record : incoming) {
    if (const R* existing = find_alias(saved, record.alias)) {
      // The secrets are skipped along with the record. Copied under this alias, they would belong
      // to the target's different server or service.
      if (!same(*existing, record)) {
        c.report.skipped.push_back(fmt::format(fmt::runtime(clash_note), record.alias));
        continue;
      }
    } else {
      added.push_back(record.alias);
      fresh.push_back(record);
    }
    for (auto name : secret_names) {
      // Also runs for a record the target already has with the same meaning, so secrets missing
      // from an earlier run are filled in. Those the target lists are left alone.
      if (auto copied =
              copy_listed_secret(source_secrets, target_secrets, c.options.dry_run, name(record.alias), c.report);
          !copied) {
        return copied;
      }
    }
    c.tick();
  }
  if (c.options.dry_run || fresh.empty()) return {};
  // `saved` was read before this point and may be out of date, so the append compares the aliases
  // again and reports those taken in between.
  auto late = append(fresh);
  if (!late) return fail(late.error());
  account_late_aliases(*late, added, c.report.skipped, clash_note);
  c.tick();
  return {};
}

// Goes through secrets, hosts, remotes, audit log, known hosts, settings and folders in that
// order. The secret stores come first because merging hosts and remotes copies secrets as it goes.
Result<void> merge(Context& c) {
  DataDir source{c.source};
  const bool dry = c.options.dry_run;

  // Stays empty when the source has no instance.id. copy_listed_secret then does nothing, and the
  // records are still merged.
  std::optional<SourceSecrets> source_secrets;
  // A dry run opens both stores to read only: it makes neither folder's instance.id or master.key.
  if (name_taken(source.instance_id_path())) {
    auto store = secret_store_for_data_dir(source, c.credentials, dry);
    if (!store) return fail(store.error());
    auto index = read_secret_index(*store);
    if (!index) return fail(index.error());
    source_secrets = SourceSecrets{std::move(*store), std::move(*index)};
  }
  auto target_secrets = open_secret_store(c.target, c.credentials, dry);
  if (!target_secrets) return fail(target_secrets.error());

  // The steps are no transaction: a damaged file stops the run at its step, and what the steps
  // before it added stays (a second run adds nothing twice).
  if (name_taken(source.hosts_file_path())) {
    auto hosts = load_hosts_file(source.hosts_file_path());
    if (!hosts) return fail(hosts.error());
    const auto store = open_host_store(c.target);
    // This list decides which hosts look new. It is compared once more inside append_hosts_locked.
    auto saved = list_saved_hosts(store);
    if (!saved) return fail(saved.error());
    auto merged =
        merge_records<Host>(c, *hosts, *saved, c.report.hosts, "host {}: already saved here for another server",
                            {&host_password_secret_name, &host_sudo_secret_name, &host_passphrase_secret_name},
                            source_secrets, *target_secrets, &same_connection_target,
                            [&](const std::vector<Host>& fresh) { return append_hosts_locked(store, fresh); });
    if (!merged) return merged;
  }
  if (name_taken(source.remotes_file_path())) {
    auto remotes = load_remotes_file(source.remotes_file_path());
    if (!remotes) return fail(remotes.error());
    const auto store = open_remote_store(c.target);
    auto saved = list_saved_remotes(store);
    if (!saved) return fail(saved.error());
    // The same path as for hosts, with the two secrets a remote can have and its own test for
    // meaning the same service and key.
    auto merged = merge_records<Remote>(
        c, *remotes, *saved, c.report.remotes, "remote {}: already saved here for another service or key",
        {&remote_secret_key_name, &remote_session_token_name}, source_secrets, *target_secrets, &same_remote_target,
        [&](const std::vector<Remote>& fresh) { return append_remotes_locked(store, fresh); });
    if (!merged) return merged;
  }
  if (source_secrets) {
    // These names hang on no host or remote record, so the two merges above did not cover them.
    for (const auto& name : user_and_key_secret_names(source_secrets->index)) {
      if (auto copied = copy_listed_secret(source_secrets, *target_secrets, dry, name, c.report); !copied)
        return copied;
      c.tick();
    }
  }

  auto audit = merge_audit_logs(c.source, c.target, AuditMergeOptions{.dry_run = dry});
  if (!audit) return fail(audit.error());
  c.report.audit_records = *audit;
  c.tick();
  if (auto known = merge_known_hosts(source.own_known_hosts_path(), c.target.own_known_hosts_path(), dry); !known) {
    return known;
  }
  c.tick();

  if (name_taken(source.config_file_path())) {
    // Settings are never merged key by key: the file is copied whole, or the target's stays.
    if (!name_taken(c.target.config_file_path())) {
      auto copied = copy_entry_into(source.config_file_path(), c.target.config_file_path(), c.copy, "config.toml");
      if (!copied) return fail(copied.error());
    } else {
      auto ours = read_whole_file(c.target.config_file_path());
      if (!ours) return fail(ours.error());
      auto theirs = read_whole_file(source.config_file_path());
      if (!theirs) return fail(theirs.error());
      // Compared byte for byte, so identical files give no note while a difference in spacing
      // alone does.
      if (*ours != *theirs) c.report.skipped.emplace_back("config.toml: this home has its own; kept it");
    }
  }

  for (const char* folder : kMergedFolders) {
    // A folder the source does not have adds zero, as copy_tree_into treats an unlistable folder
    // as empty.
    auto copied = copy_tree_into(c.source / folder, c.target.root / folder, c.copy, folder);
    if (!copied) return fail(copied.error());
    c.report.files += *copied;
  }
  std::error_code ec;
  if (std::filesystem::is_directory(source.logs_dir(), ec)) {
    c.report.skipped.emplace_back("logs: diagnostics stay in the old folder");
  }
  return {};
}

// Shared by both stores: `rewrite` receives a change function, runs it on the saved records and
// stores the result. Checking the aliases inside that function means they are compared with the
// list being rewritten and not with an earlier copy.
template <class R, class Same>
Result<std::vector<LateAlias>> append_locked(
    const std::vector<R>& records, Same same,
    const std::function<Result<void>(const std::function<Result<void>(std::vector<R>&)>&)>& rewrite) {
  std::vector<LateAlias> late;
  auto done = rewrite([&](std::vector<R>& saved) -> Result<void> {
    // Starts clean on each call of the change function, so the result describes a single pass.
    late.clear();
    // Limits the search to records that were saved already, leaving out those added in this pass.
    // The range is rebuilt for every record because push_back may move the elements.
    const std::size_t before = saved.size();
    for (const auto& record : records) {
      auto it = std::find_if(saved.begin(), saved.begin() + static_cast<std::ptrdiff_t>(before),
                             [&](const R& s) { return s.alias == record.alias; });
      if (it != saved.begin() + static_cast<std::ptrdiff_t>(before)) {
        // The flag tells the caller whether the saved record means the same target, which decides
        // if a note is due.
        late.push_back({record.alias, same(*it, record)});
        continue;
      }
      saved.push_back(record);
    }
    return {};
  });
  if (!done) return fail(done.error());
  return late;
}

}  // namespace

// Builds one summary line plus an indented line per skipped note. A dry merge of two hosts starts
// with "would merge 2 host(s)".
std::string migration_report_line(const MigrateReport& report) {
  // A dry run changed nothing: its counts are what the import would do.
  std::string_view verb = report.adopted ? "moved" : "merged";
  if (report.dry_run) verb = report.adopted ? "would move" : "would merge";
  std::string out = fmt::format("{} {} host(s), {} remote(s), {} secret(s), {} audit record(s), {} file(s)",
                                verb, report.hosts.size(), report.remotes.size(),
                                report.secrets, report.audit_records, report.files);
  for (const auto& s : report.skipped) {
    out += "\n  skipped: ";
    out += s;
  }
  return out;
}

// Decides whether secrets may be shared between two records of one alias. The jump and proxy
// command count because they affect which machine is reached; host names ignore ASCII case, while
// the other fields must match exactly.
bool same_connection_target(const Host& a, const Host& b) {
  return a.user == b.user && ascii_iequals(a.host, b.host) && a.port == b.port && a.jump == b.jump &&
         a.proxy_command == b.proxy_command;
}

// The access key id is part of the comparison since a stored secret key fits only that id. All
// fields compare exactly.
bool same_remote_target(const Remote& a, const Remote& b) {
  return a.provider == b.provider && a.endpoint == b.endpoint && a.region == b.region && a.account_id == b.account_id &&
         a.access_key_id == b.access_key_id;
}

Result<std::vector<LateAlias>> append_hosts_locked(const HostStore& store, const std::vector<Host>& hosts) {
  return append_locked<Host>(hosts, &same_connection_target,
                             [&](const auto& change) { return rewrite_hosts(store, change); });
}

Result<std::vector<LateAlias>> append_remotes_locked(const RemoteStore& store, const std::vector<Remote>& remotes) {
  return append_locked<Remote>(remotes, &same_remote_target,
                               [&](const auto& change) { return rewrite_remotes(store, change); });
}

// Copies one secret if the source lists it and the target does not. Both indexes are consulted
// before the value is read, so a secret that is not needed never enters memory.
Result<void> copy_listed_secret(const std::optional<SourceSecrets>& source, const SecretStore& target, bool dry_run,
                                std::string_view name, MigrateReport& report) {
  // Most callers ask for names that may not exist, such as a sudo password, so an unlisted name is
  // a quiet success.
  if (!source || std::find(source->index.begin(), source->index.end(), name) == source->index.end()) return {};
  // A target index that does not read lists nothing, so every secret of the source would replace
  // the target's own of the same name: the import stops at it instead.
  auto listed = read_secret_index(target);
  if (!listed) return fail(listed.error());
  // The target's own value wins, and no note is made.
  if (std::find(listed->begin(), listed->end(), name) != listed->end()) return {};
  auto value = get_secret(source->store, name);
  if (!value) return fail(value.error());
  // The index and the store disagree about this name. The import goes on and notes it, unlike a
  // read that fails outright.
  if (!*value) {
    report.skipped.push_back(fmt::format("secret {}: listed but not readable in the old store", name));
    return {};
  }
  // A reference and not a copy, so that the wipe below clears the buffer the value was read into.
  std::string& secret = **value;
  // In a dry run this keeps its default, which passes both error checks, and the secret is counted
  // as one that would be copied.
  Result<StoredSecret> stored;
  if (!dry_run) stored = put_secret(target, name, secret);
  // Comes before the error checks, so the buffer is cleared after a failed store as well.
  sodium_memzero(secret.data(), secret.size());
  if (!stored) return fail(stored.error());
  // Unlisted, it would be copied again by the next run, over what the user set meanwhile.
  if (stored->index_error) return fail(*stored->index_error);
  ++report.secrets;
  return {};
}

std::vector<std::string> user_and_key_secret_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    // The prefix includes the slash, so a name such as "username" is not taken.
    if (n.starts_with("user/") || n.starts_with("key/")) out.push_back(n);
  }
  return out;
}

Result<MigrateReport> migrate_data_dir(const std::filesystem::path& source, const DataDir& target,
                                       const MigrateOptions& options) {
  std::error_code ec;
  // With an error code the call returns false instead of throwing, so a missing path and one that
  // cannot be examined both end in this refusal.
  if (!std::filesystem::is_directory(source, ec)) {
    return fail(ErrorCode::NotFound, fmt::format("{} is not a folder", path_utf8(source)));
  }
  // Refused before any store is opened, since otherwise a folder would be read as source and
  // written as target at once.
  if (same_folder(source, target.root)) return fail(ErrorCode::Usage, "the folder to import is this home itself");

  MigrateReport report;
  // Repaired to valid UTF-8 for the report only. The work itself uses the original paths.
  report.from = utf8::to_valid_lossy(path_utf8(source));
  report.into = utf8::to_valid_lossy(path_utf8(target.root));
  report.dry_run = options.dry_run;
  // `report` must exist before this, as the context and its copy options both refer to it. Without
  // credentials in the options the system's store is used.
  Context c{
      source,  target,
      options, options.credentials ? *options.credentials : system_credential_store(),
      report,  TreeCopyOptions{.dry_run = options.dry_run, .progress = options.progress, .skipped = &report.skipped}};
  // Evaluated once, before either path writes, because both can create the very files that mark a
  // home as in use.
  auto done = is_in_use(target) ? merge(c) : adopt(c);
  if (!done) return fail(done.error());
  return report;
}

Result<MigrateReport> import_data_dir(const std::filesystem::path& source, const DataDir& target, bool dry_run) {
  // Leaves the other options at their defaults.
  return migrate_data_dir(source, target, MigrateOptions{.dry_run = dry_run});
}

}  // namespace pelk
