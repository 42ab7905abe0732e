/*
 * Checks the import of an older data folder into the current home. The fixture holds the source
 * folder old, a prepared home and a fake credential store; helpers fill both folders, run the
 * migration and read the results back. Two paths are covered: a home without saved hosts adopts
 * the source with its identity and secrets, while a home in use gets a merge record by record,
 * where its own data wins and clashes are noted in the report. Most scenarios go through
 * migrate_checking_dry_run, which holds a dry run to the same report as the real run after it.
 * Others cover damaged input, where the run stops part way.
 */
#include "store/migration.h"

#include <sys/stat.h>

#include <map>

#include "core/log/audit_log.h"
#include "platform/fs.h"
#include "store/hosts_file.h"
#include "store/remotes_file.h"
#include "support/fake_credential_store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

using test::FakeCredentialStore;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;

Host host(std::string alias, std::string address, std::string user = "root", std::uint16_t port = 22) {
  Host h;
  h.alias = std::move(alias);
  h.host = std::move(address);
  h.user = std::move(user);
  h.port = port;
  return h;
}

// Provider and endpoint are fixed, so two remotes built here differ in alias and access key unless
// a test changes more. That lets the merge test below create a clash through the key alone.
Remote remote(std::string alias, std::string access_key) {
  Remote r;
  r.alias = std::move(alias);
  r.provider = "s3";
  r.endpoint = "https://s3.example";
  r.access_key_id = std::move(access_key);
  return r;
}

// Works for hosts and remotes alike, since it needs nothing but an alias. The order is kept, so
// tests can also check how records are sorted.
template <class R>
std::vector<std::string> aliases(const std::vector<R>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.alias);
  return out;
}

// Every file below `dir` by relative path, with its bytes: what "unchanged" means for a folder.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(dir);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    auto rel = std::filesystem::relative(it->path(), dir).string();
    // Folders get an entry of their own, so that a newly made empty folder counts as a change too.
    out[rel] = it->is_directory() ? "<folder>" : read_file(it->path());
  }
  return out;
}

// Each member is built from the ones above it, so the order of tmp, old and home matters. The file
// backend makes secrets land in files inside each folder, where tests can compare or damage them.
class MigrationTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::filesystem::path old = tmp / "old";
  DataDir home = *prepare_data_dir((tmp / "home").string());
  FakeCredentialStore keyring;
  ScopedEnv backend{"PELK_SECRET_BACKEND", "file"};
  ScopedEnv no_pass{"PELK_MASTER_KEY", nullptr};

  // The source is a bare folder and not a prepared home. It gets an instance.id once put opens a
  // secret store in it, so a test that saves no secrets there migrates a source without an
  // identity.
  void SetUp() override { std::filesystem::create_directories(old); }

  // ASSERT_TRUE needs a function that returns void, and its failure ends this helper but not the
  // test that called it. An empty list still writes hosts.toml, which is enough to make a home
  // count as in use.
  static void save_hosts(const std::filesystem::path& dir, const std::vector<Host>& hosts) {
    ASSERT_TRUE(write_file_atomically(DataDir{dir}.hosts_file_path(), *write_hosts_toml(hosts)));
  }
  static void save_remotes(const std::filesystem::path& dir, const std::vector<Remote>& remotes) {
    ASSERT_TRUE(write_file_atomically(DataDir{dir}.remotes_file_path(), *write_remotes_toml(remotes)));
  }
  // The store is opened anew on each call, so a value is read with the identity and key files the
  // folder holds at that moment, including those a migration has just brought in.
  SecretStore store_of(const std::filesystem::path& dir) {
    auto store = open_secret_store(DataDir{dir}, keyring);
    EXPECT_TRUE(store) << store.error().message;
    return *store;
  }
  void put(const std::filesystem::path& dir, std::string_view name, std::string_view value) {
    ASSERT_TRUE(put_secret(store_of(dir), name, value));
  }
  // nullopt means that the store works and has no such secret; a store that fails to read it fails
  // the test instead.
  std::optional<std::string> get(const std::filesystem::path& dir, std::string_view name) {
    auto value = get_secret(store_of(dir), name);
    EXPECT_TRUE(value) << value.error().message;
    return *value;
  }
  Result<MigrateReport> migrate(bool dry_run = false) {
    return migrate_data_dir(old, home, {.dry_run = dry_run, .credentials = &keyring});
  }
  // A dry run first: it must promise exactly what the real run then does, and change nothing.
  MigrateReport migrate_checking_dry_run() {
    // Opening the home's secret store gives it an identity when it has none, dry run or not.
    auto without_identity = [&] {
      auto files = snapshot(home.root);
      files.erase("instance.id");
      return files;
    };
    const auto before = without_identity();
    auto dry = migrate(true);
    EXPECT_TRUE(dry) << dry.error().message;
    EXPECT_EQ(without_identity(), before);
    auto real = migrate();
    EXPECT_TRUE(real) << real.error().message;
    if (!dry || !real) return {};
    EXPECT_TRUE(dry->dry_run);
    // The flag is the one field in which the two reports may differ. With it levelled, a single
    // comparison covers the counts, the record lists and the notes, order included.
    dry->dry_run = false;
    EXPECT_EQ(*dry, *real);
    return *real;
  }
};

TEST_F(MigrationTest, RefusesWhatIsNotAnotherFolder) {
  auto file = tmp.write("file", "x");
  std::filesystem::create_directory_symlink(home.root, tmp / "link");
  struct Case {
    std::filesystem::path source;
    ErrorCode code;
    std::string message;
  };
  // The last four rows reach the home by its plain path, with a trailing separator, through a ".."
  // step and through a link. All must be recognised as one folder, which comparing the path text
  // would not do.
  const Case cases[] = {
      {old / "missing", ErrorCode::NotFound, (old / "missing").string() + " is not a folder"},
      {file, ErrorCode::NotFound, file.string() + " is not a folder"},
      {home.root, ErrorCode::Usage, "the folder to import is this home itself"},
      {home.root / "", ErrorCode::Usage, "the folder to import is this home itself"},
      {home.root / "run" / "..", ErrorCode::Usage, "the folder to import is this home itself"},
      {tmp / "link", ErrorCode::Usage, "the folder to import is this home itself"},
  };
  for (const auto& c : cases) {
    auto r = import_data_dir(c.source, home, false);
    ASSERT_FALSE(r) << c.source;
    EXPECT_EQ(r.error().code, c.code) << c.source;
    EXPECT_EQ(r.error().message, c.message);
    // Ties each error code to the exit status that callers of the program see: 66 for a source
    // that is not a folder, 64 for the home named as its own source.
    EXPECT_EQ(error_exit_code(r.error().code), c.code == ErrorCode::NotFound ? 66 : 64);
  }
}

TEST_F(MigrationTest, FreshHomeAdoptsTheSourceWholeButNeverItsRunTimeFiles) {
  put(old, "host/web/password", "pw-web");
  put(old, "user/db", "db-secret");
  save_hosts(old, {host("web", "10.0.0.5"), host("db", "10.0.0.6")});
  save_remotes(old, {remote("bucket", "AK1")});
  // audit.jsonl has three records, as its blank line does not count and its last line needs no
  // line feed; audit.1.jsonl has two. That makes the 5 expected below, with equal lines counted
  // one by one.
  const std::map<std::string, std::string> files = {
      {"config.toml", "theirs = 1\n"},
      {"known_hosts", "h ssh-ed25519 AAAA\n"},
      {"audit.jsonl", "{}\n\n{}\r\n{}"},
      {"audit.1.jsonl", "{}\n{}\n"},
      {"run/daemon.pid", "42"},
      {"hosts.lock", ""},
      {"hosts.tmp123", "half"},
      {"MIGRATED.txt", "marker"},
      {"jobs/j1.json", "{}"},
      {"logs/events.jsonl", "{}\n"},
      {"keys/id_ed25519", "key"},
      {"operations/op.json", "{}"},
  };
  for (const auto& [name, text] : files) tmp.write("old/" + name, text);
  // A config.toml alone does not make the home count as in use: it is still adopted into. The
  // home's own settings survive, and on this path without a note in the report.
  tmp.write("home/config.toml", "mine = 1\n");

  auto report = migrate_checking_dry_run();
  EXPECT_TRUE(report.adopted);
  EXPECT_EQ(report.hosts, (std::vector<std::string>{"web", "db"}));  // source order
  EXPECT_EQ(report.remotes, (std::vector<std::string>{"bucket"}));
  EXPECT_EQ(report.secrets, 2u);
  EXPECT_EQ(report.audit_records, 5u);
  EXPECT_EQ(report.files, 4u);  // jobs, logs, keys and operations: files inside folders only
  EXPECT_TRUE(report.skipped.empty());
  EXPECT_EQ(report.from, old.string());
  EXPECT_EQ(report.into, home.root.string());

  // These must match byte for byte, blank lines and CRLF in the audit trail included, since this
  // home had no trail to merge with. The sealed secrets need master.key and instance.id to come
  // along, or they would not open here.
  for (const char* name :
       {"instance.id", "master.key", "secrets.enc", "secrets.index.json", "hosts.toml", "remotes.toml", "known_hosts",
        "audit.jsonl", "audit.1.jsonl", "jobs/j1.json", "keys/id_ed25519"}) {
    EXPECT_EQ(read_file(home.root / name), read_file(old / name)) << name;
  }
  EXPECT_EQ(read_file(home.config_file_path()), "mine = 1\n");
  for (const char* name : {"run/daemon.pid", "hosts.lock", "hosts.tmp123", "MIGRATED.txt"}) {
    EXPECT_FALSE(std::filesystem::exists(home.root / name)) << name;
  }
  // The installation goes on with the source's identity, so its secrets open as they were.
  EXPECT_EQ(get(home.root, "host/web/password"), "pw-web");
  EXPECT_EQ(aliases(*load_hosts_file(home.hosts_file_path())), (std::vector<std::string>{"web", "db"}));
}

// A fresh home that already has an audit trail and known hosts of its own (the commands run in
// it so far) takes the source's lines beside its own: the count is what arrived, and no line of
// either folder is lost.
TEST_F(MigrationTest, FreshHomeMergesTheAuditTrailAndKnownHostsItAlreadyHas) {
  save_hosts(old, {host("web", "10.0.0.5")});
  const std::string t1 = R"({"ts":"2026-03-01T10:00:00.000+00:00","action":"old-1"})";
  const std::string t2 = R"({"ts":"2026-03-02T10:00:00.000+00:00","action":"old-2"})";
  const std::string t3 = R"({"ts":"2026-03-03T10:00:00.000+00:00","action":"old-3"})";
  const std::string t4 = R"({"ts":"2026-03-04T10:00:00.000+00:00","action":"old-4"})";
  const std::string mine = R"({"ts":"2026-03-02T12:00:00.000+00:00","action":"mine"})";
  tmp.write("old/audit.1.jsonl", t1 + "\n");
  tmp.write("old/audit.jsonl", t2 + "\n" + t3 + "\n" + t4 + "\n");
  tmp.write("old/known_hosts", "shared ssh-ed25519 AAAA\nold ssh-ed25519 BBBB\n");
  tmp.write("old/jobs/j1.json", "{}");
  // This home has an audit trail but no hosts.toml, so it is still adopted into. Its own record
  // falls between t2 and t3, which shows that the lines are ordered by time and not appended.
  tmp.write("home/audit.jsonl", mine + "\n" + t4 + "\n");
  // The missing final line feed is deliberate: the line appended for "old" must start on a line of
  // its own. The shared line is there already and is not added again.
  tmp.write("home/known_hosts", "mine ssh-ed25519 CCCC\nshared ssh-ed25519 AAAA");

  auto report = migrate_checking_dry_run();
  EXPECT_TRUE(report.adopted);
  EXPECT_EQ(report.hosts, (std::vector<std::string>{"web"}));
  EXPECT_EQ(report.audit_records, 3u);  // t4 was here already
  EXPECT_EQ(report.files, 1u);
  EXPECT_TRUE(report.skipped.empty());
  EXPECT_EQ(read_file(home.audit_log_path()), t1 + "\n" + t2 + "\n" + mine + "\n" + t3 + "\n" + t4 + "\n");
  // The source's older generation went into the single merged trail, so no second file is made for
  // it.
  EXPECT_FALSE(std::filesystem::exists(home.root / "audit.1.jsonl"));
  EXPECT_EQ(read_file(home.own_known_hosts_path()),
            "mine ssh-ed25519 CCCC\nshared ssh-ed25519 AAAA\nold ssh-ed25519 BBBB\n");
  EXPECT_EQ(read_file(home.hosts_file_path()), read_file(old / "hosts.toml"));

  // Taken once: a second run adds no line again.
  auto again = migrate();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->audit_records, 0u);
  EXPECT_EQ(read_file(home.own_known_hosts_path()),
            "mine ssh-ed25519 CCCC\nshared ssh-ed25519 AAAA\nold ssh-ed25519 BBBB\n");
}

TEST_F(MigrationTest, HomeInUseGetsNewHostsAndTheSecretsOfTheSameConnections) {
  Host jumped = host("jump", "10.0.0.8");
  jumped.jump = "bastion";
  // Each alias stands for one way to compare with the source: equal, equal but for letter case,
  // another port, another user, a jump on one side only, and equal with a secret saved already.
  save_hosts(home.root, {host("web", "10.0.0.5"), host("caps", "server.example"), host("port", "10.0.0.6"),
                         host("user", "10.0.0.7"), jumped, host("listed", "10.0.0.9")});
  put(home.root, "host/listed/password", "target-pw");

  Host web = host("web", "10.0.0.5");
  web.group = "prod";
  web.note = "another note";
  Host fresh = host("new", "10.0.0.10");
  save_hosts(old, {web, host("caps", "SERVER.Example"), host("port", "10.0.0.6", "root", 2222),
                   host("user", "10.0.0.7", "admin"), host("jump", "10.0.0.8"), host("listed", "10.0.0.9"), fresh});
  // Five of these ten arrive: web's password, the password and sudo entry of the new host, user/u1
  // and key/k1/passphrase. Three belong to clashing hosts, listed has its own password here, and
  // misc/x belongs to no kind that is merged.
  for (const char* name :
       {"host/web/password", "host/port/password", "host/user/password", "host/jump/password", "host/listed/password",
        "host/new/password", "host/new/sudo", "user/u1", "key/k1/passphrase", "misc/x"}) {
    put(old, name, std::string("source ") + name);
  }

  auto report = migrate_checking_dry_run();
  EXPECT_FALSE(report.adopted);
  EXPECT_EQ(report.hosts, (std::vector<std::string>{"new"}));
  EXPECT_EQ(report.secrets, 5u);
  // Clashes come in the order of the source file. caps is not among them: a host name in other
  // letter case is the same server.
  EXPECT_EQ(report.skipped, (std::vector<std::string>{"host port: already saved here for another server",
                                                      "host user: already saved here for another server",
                                                      "host jump: already saved here for another server"}));
  auto saved = *load_hosts_file(home.hosts_file_path());
  // Unlike an adopted list, which keeps the source's order, a merged one is saved sorted by alias.
  // That is what puts web at index 6.
  EXPECT_EQ(aliases(saved), (std::vector<std::string>{"caps", "jump", "listed", "new", "port", "user", "web"}));
  EXPECT_EQ(saved[6].group, std::nullopt);  // the target's record stays as it was
  EXPECT_EQ(get(home.root, "host/web/password"), "source host/web/password");
  EXPECT_EQ(get(home.root, "host/new/sudo"), "source host/new/sudo");
  EXPECT_EQ(get(home.root, "key/k1/passphrase"), "source key/k1/passphrase");
  EXPECT_EQ(get(home.root, "host/listed/password"), "target-pw");
  // A password must not end up with another server that happens to share the alias, so the secrets
  // of clashing hosts stay behind. nullopt also shows that nothing was stored under these names.
  for (const char* name : {"host/port/password", "host/user/password", "host/jump/password", "misc/x"}) {
    EXPECT_EQ(get(home.root, name), std::nullopt) << name;
  }

  // Again: nothing is added twice; what clashes is reported again.
  auto again = migrate();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->hosts.empty());
  EXPECT_EQ(again->secrets, 0u);
  EXPECT_EQ(again->skipped, report.skipped);
  EXPECT_EQ(migration_report_line(*again),
            "merged 0 host(s), 0 remote(s), 0 secret(s), 0 audit record(s), 0 file(s)\n"
            "  skipped: host port: already saved here for another server\n"
            "  skipped: host user: already saved here for another server\n"
            "  skipped: host jump: already saved here for another server");
}

TEST_F(MigrationTest, RemotesAreAddedByAliasWithTheirSecrets) {
  save_remotes(home.root, {remote("same", "AK1"), remote("other", "AK2")});
  Remote same = remote("same", "AK1");
  // Another bucket does not make it another remote: with the same access key the alias still
  // matches, so its secret is taken over while the saved record stays. The remote named other has
  // another key, AK9 against AK2, so neither its record nor its secret is taken.
  same.bucket = "another-bucket";
  save_remotes(old, {same, remote("other", "AK9"), remote("fresh", "AK3")});
  put(old, "remote/same/secret_key", "s1");
  put(old, "remote/other/secret_key", "s2");
  put(old, "remote/fresh/session_token", "s3");

  auto report = migrate_checking_dry_run();
  EXPECT_EQ(report.remotes, (std::vector<std::string>{"fresh"}));
  // s1 goes to the remote that was here already and s3 comes with the fresh one; s2 stays behind
  // with the clash.
  EXPECT_EQ(report.secrets, 2u);
  EXPECT_EQ(report.skipped, (std::vector<std::string>{"remote other: already saved here for another service or key"}));
  auto saved = *load_remotes_file(home.remotes_file_path());
  EXPECT_EQ(aliases(saved), (std::vector<std::string>{"fresh", "other", "same"}));
  EXPECT_EQ(saved[1].access_key_id, "AK2");
  EXPECT_EQ(get(home.root, "remote/same/secret_key"), "s1");
  EXPECT_EQ(get(home.root, "remote/other/secret_key"), std::nullopt);
}

TEST_F(MigrationTest, SecretsNeedTheSourcesIdentityAndUnreadableOnesAreNoted) {
  // The empty host list makes this home count as in use, so secrets are copied one by one by name.
  // Adoption would take the source's secret files as they are.
  save_hosts(home.root, {});
  save_hosts(old, {host("web", "10.0.0.5")});
  put(old, "host/web/password", "pw");
  put(old, "user/kept", "v");
  // The index names a secret the sealed file does not hold.
  ASSERT_TRUE(write_file_atomically(DataDir{old}.secret_index_path(),
                                    *format_secret_index({"host/web/password", "user/gone", "user/kept"})));

  auto report = migrate_checking_dry_run();
  // The unreadable name costs a note and not the run: host/web/password and user/kept still
  // arrive, the first because its host is new here.
  EXPECT_EQ(report.secrets, 2u);
  EXPECT_EQ(report.skipped, (std::vector<std::string>{"secret user/gone: listed but not readable in the old store"}));

  // Without its instance.id the source's secrets are not looked at at all.
  TempDir other;
  DataDir other_home = *prepare_data_dir((other / "home").string());
  save_hosts(other_home.root, {});
  // The first migration is over, so removing the source's identity affects the second home alone.
  // Hosts need no identity and still come across; the secrets are left out without a note.
  std::filesystem::remove(DataDir{old}.instance_id_path());
  auto bare = migrate_data_dir(old, other_home, {.credentials = &keyring});
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_EQ(bare->hosts, (std::vector<std::string>{"web"}));
  EXPECT_EQ(bare->secrets, 0u);
  EXPECT_TRUE(bare->skipped.empty());
}

TEST_F(MigrationTest, FilesAreMergedAndWhatStaysBehindIsNamed) {
  save_hosts(home.root, {});
  tmp.write("old/jobs/j.json", "job");
  tmp.write("old/outputs/o.out", "out");
  tmp.write("old/sessions/s.log", "session");
  tmp.write("old/transfers/t.part", "part");
  tmp.write("old/keys/k", "key");
  tmp.write("old/keys/k.lock", "");
  tmp.write("old/operations/op.json", "{}");
  tmp.write("old/logs/events.jsonl", "{}\n");
  tmp.write("old/known_hosts", "a key\n");
  tmp.write("old/audit.jsonl", R"({"ts":"2026-03-01T10:00:00.000+00:00","action":"x","ok":true})"
                               "\n");
  tmp.write("home/jobs/j.json", "our job");
  tmp.write("home/known_hosts", "b key\n");

  struct Case {
    const char* name;
    std::optional<std::string> ours;  // the home's config.toml; none: no file
    std::optional<std::string> theirs;
    std::string expected;
    bool noted;
  };
  // The home's own config.toml wins. A note is due only when both files exist and differ, since
  // equal bytes leave nothing for the user to compare.
  const Case cases[] = {
      {"same bytes", "x = 1\n", "x = 1\n", "x = 1\n", false},
      {"different", "x = 1\n", "x = 2\n", "x = 1\n", true},
      {"only theirs", std::nullopt, "x = 2\n", "x = 2\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home.config_file_path());
    std::filesystem::remove(old / "config.toml");
    if (c.ours) tmp.write("home/config.toml", *c.ours);
    if (c.theirs) tmp.write("old/config.toml", *c.theirs);
    // A dry run leaves the home as it was, so each row starts from the same state and the count of
    // files stays 4 throughout.
    auto report = migrate(true);
    ASSERT_TRUE(report) << report.error().message;
    std::vector<std::string> notes;
    if (c.noted) notes.emplace_back("config.toml: this home has its own; kept it");
    notes.emplace_back("logs: diagnostics stay in the old folder");
    EXPECT_EQ(report->skipped, notes);
    // The four are o.out, s.log, t.part and the key k. j.json exists here already, k.lock is a
    // lock file, operations is not merged, logs gets a note instead, and a config.toml that is
    // taken over is not counted.
    EXPECT_EQ(report->files, 4u);
    EXPECT_EQ(report->audit_records, 1u);
    if (c.ours) {
      EXPECT_EQ(read_file(home.config_file_path()), *c.ours);
    }
  }
  // The last row left a config.toml in the source and none in the home, so this real run is the
  // one that brings it in.
  auto report = migrate();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->files, 4u);
  EXPECT_EQ(read_file(home.config_file_path()), "x = 2\n");
  EXPECT_EQ(read_file(home.jobs_dir() / "j.json"), "our job");
  EXPECT_EQ(read_file(home.root / "transfers" / "t.part"), "part");
  EXPECT_EQ(read_file(home.own_known_hosts_path()), "b key\na key\n");
  // Reads the record back through the audit log's own reader, which shows that the merged file is
  // usable as a log and not just present.
  EXPECT_EQ(read_audit_log(home.root, 10, std::nullopt).size(), 1u);
  // operations and logs do come along when a fresh home adopts a source. A merge leaves them out.
  for (const char* name : {"keys/k.lock", "operations", "logs"}) {
    EXPECT_FALSE(std::filesystem::exists(home.root / name)) << name;
  }
}

// The steps are no transaction: a damaged source stops the run at the step that reads it, and what
// earlier steps added stays; a dry run writes nothing either way.
TEST_F(MigrationTest, DamagedSourceStopsTheRunAtItsStep) {
  save_hosts(home.root, {host("web", "10.0.0.5")});
  put(home.root, "user/ours", "v");
  tmp.write("home/audit.jsonl", "{}\n");
  // Taken after put, so the home has its instance.id by now. That is why the snapshots below can
  // be compared whole, without leaving that file out.
  const auto before = snapshot(home.root);

  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string message_start;
    std::vector<std::string> hosts_after;  // what the target holds after the real run
  };
  // The hosts left behind show the order of the steps. Damaged remotes are met after the hosts
  // were added, so new stays; damaged secrets or a damaged index stop the run before any host is
  // written.
  const Case cases[] = {
      {"bad hosts.toml", [&] { tmp.write("old/hosts.toml", "hosts = ["); }, (old / "hosts.toml").string() + ": ",
       {"web"}},
      {"bad remotes.toml",
       [&] {
         save_hosts(old, {host("new", "10.0.0.6")});
         tmp.write("old/remotes.toml", "[[remotes]]\nalias = 1\n");
       },
       (old / "remotes.toml").string() + ": ", {"new", "web"}},
      {"bad secrets.enc",
       [&] {
         save_hosts(old, {host("new", "10.0.0.6")});
         put(old, "host/new/password", "pw");
         tmp.write("old/secrets.enc", "garbage");
       },
       "", {"web"}},
      // Read as no names, it would have the run copy no secret and say all went well.
      {"secrets.index.json cut short",
       [&] {
         save_hosts(old, {host("new", "10.0.0.6")});
         put(old, "user/u1", "v");
         tmp.write("old/secrets.index.json", "[\n  \"us");
       },
       (old / "secrets.index.json").string() + " is not a list of secret names", {"web"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(old);
    std::filesystem::create_directories(old);
    // One audit record waits in the source in each case. It would change the home's trail if a
    // failed run got as far as the audit step, and the last snapshot comparison would show it.
    tmp.write("old/audit.jsonl", "{\"ts\":\"2026-01-01T00:00:00Z\"}\n");
    c.damage();
    auto r = migrate(true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(c.message_start)) << r.error().message;
    EXPECT_EQ(snapshot(home.root), before);
    r = migrate(false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(c.message_start)) << r.error().message;
    EXPECT_EQ(aliases(*list_saved_hosts(open_host_store(home))), c.hosts_after);
    // Puts the host list back as it was, the one file a stopped run may have changed. The
    // comparison after it then proves that nothing else did, such as secrets, the audit trail or a
    // lock left behind, and readies the home for the next case.
    save_hosts(home.root, {host("web", "10.0.0.5")});
    EXPECT_EQ(snapshot(home.root), before);
  }
}

// The target's index is what keeps a merge from replacing the target's own secrets: one that does not
// read lists nothing, so the merge stops there rather than copy the source's secrets over them.
TEST_F(MigrationTest, ADamagedTargetIndexStopsTheSecretsAndReplacesNone) {
  save_hosts(home.root, {host("web", "10.0.0.5")});
  put(home.root, "user/u1", "ours");
  put(old, "user/u1", "theirs");
  put(old, "key/k1/passphrase", "theirs too");
  const std::string cut = "[\n  \"us";
  // Comes after the put, which needs a readable index. The cut removes only the list of names; the
  // sealed value is intact, as the reads of user/u1 below show.
  tmp.write("home/secrets.index.json", cut);
  for (bool dry_run : {true, false}) {
    auto r = migrate(dry_run);
    ASSERT_FALSE(r) << dry_run;
    EXPECT_EQ(r.error().message, home.secret_index_path().string() + " is not a list of secret names");
    EXPECT_EQ(get(home.root, "user/u1"), "ours");
    // This name is not in the home at all, so copying it would have replaced nothing. It is still
    // held back: without a readable index the merge cannot tell new names from existing ones.
    EXPECT_EQ(get(home.root, "key/k1/passphrase"), std::nullopt);
    EXPECT_EQ(read_file(home.secret_index_path()), cut);
  }
}

TEST_F(MigrationTest, AppendKeepsRecordsSavedMeanwhileAndNeverDuplicatesAnAlias) {
  auto store = open_host_store(home);
  save_hosts(home.root, {host("zeta", "10.0.0.1"), host("web", "10.0.0.5")});
  // Plays the case where web was saved here after the import had worked out its list. The aliases
  // are checked again when the records are added, so the saved web wins and the incoming one is
  // handed back to the caller.
  auto late = append_hosts_locked(store, {host("web", "10.0.0.99"), host("alpha", "10.0.0.2"), host("db", "10.0.0.3")});
  ASSERT_TRUE(late) << late.error().message;
  ASSERT_EQ(late->size(), 1u);
  EXPECT_EQ((*late)[0].alias, "web");
  EXPECT_FALSE((*late)[0].same_target);
  auto saved = *list_saved_hosts(store);
  EXPECT_EQ(aliases(saved), (std::vector<std::string>{"alpha", "db", "web", "zeta"}));
  EXPECT_EQ(saved[2].host, "10.0.0.5");
  EXPECT_FALSE(std::filesystem::exists(store.lock_path));
}

TEST(MigrationRules, SameConnectionTarget) {
  Host base = host("a", "Web.Example", "root", 22);
  struct Case {
    const char* name;
    std::function<void(Host&)> change;
    bool same;
  };
  // Two records are the same target when they lead to the same login on the same server: host,
  // port, user, jump and proxy command. Host names ignore ASCII case, but the user does not, so
  // Root and root are two accounts.
  const Case cases[] = {
      {"other alias, group, tags, note, key",
       [](Host& h) {
         h.alias = "b";
         h.group = "g";
         h.tags = {"t"};
         h.note = "n";
         h.key = "k";
       },
       true},
      {"host name in other ASCII case", [](Host& h) { h.host = "WEB.example"; }, true},
      {"non-ASCII letters compare exactly", [](Host& h) { h.host = "Wéb.Example"; }, false},
      {"port", [](Host& h) { h.port = 2222; }, false},
      {"user", [](Host& h) { h.user = "Root"; }, false},
      {"jump present on one side", [](Host& h) { h.jump = "bastion"; }, false},
      {"proxy command present on one side", [](Host& h) { h.proxy_command = "nc %h %p"; }, false},
  };
  for (const auto& c : cases) {
    Host other = base;
    c.change(other);
    EXPECT_EQ(same_connection_target(base, other), c.same) << c.name;
  }
  // The rows above set a jump on one side only. Here both sides have one: equal values match,
  // different ones do not.
  Host a = base, b = base;
  a.jump = b.jump = "bastion";
  EXPECT_TRUE(same_connection_target(a, b));
  b.jump = "other";
  EXPECT_FALSE(same_connection_target(a, b));
}

TEST(MigrationRules, ReportLineAndSecretNames) {
  MigrateReport report;
  report.hosts = {"a", "b"};
  report.secrets = 1;
  report.audit_records = 10;
  report.files = 3;
  EXPECT_EQ(migration_report_line(report), "merged 2 host(s), 0 remote(s), 1 secret(s), 10 audit record(s), 3 file(s)");
  // adopted changes the verb from merged to moved, and dry_run puts "would" with the plain verb in
  // front of the same counts.
  report.adopted = true;
  report.skipped = {"logs: diagnostics stay in the old folder"};
  EXPECT_EQ(migration_report_line(report),
            "moved 2 host(s), 0 remote(s), 1 secret(s), 10 audit record(s), 3 file(s)\n"
            "  skipped: logs: diagnostics stay in the old folder");
  // A dry run did nothing yet: its counts read as what it would do.
  report.dry_run = true;
  EXPECT_TRUE(migration_report_line(report).starts_with("would move 2 host(s), ")) << migration_report_line(report);
  report.adopted = false;
  EXPECT_TRUE(migration_report_line(report).starts_with("would merge 2 host(s), ")) << migration_report_line(report);
  // The slash is part of the prefix, so users/y does not pass for user/, while a bare key/ does
  // match. Host and remote secrets are left out, since whether they may be copied depends on their
  // record. The order of the input is kept.
  EXPECT_EQ(user_and_key_secret_names(
                {"host/a/password", "user/x", "key/k/passphrase", "users/y", "remote/r/secret_key", "key/"}),
            (std::vector<std::string>{"user/x", "key/k/passphrase", "key/"}));
}

}  // namespace
}  // namespace pelk
