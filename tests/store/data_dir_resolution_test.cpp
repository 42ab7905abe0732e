/*
 * Exercises the choice of the data folder at start-up and the one-time takeover of an older folder
 * beside the program. An explicit folder is used as it is; the default one first takes over the
 * old folder's records, under migrate.lock in the new folder. After a success the old folder
 * carries MIGRATED.txt and is renamed to data.migrated, and either of these keeps later starts
 * from repeating the work. A refused or failed takeover becomes a notice and the start goes on,
 * whereas a busy lock fails the start. The fixture supplies the old folder, the credential store
 * and the receiver of notices.
 */
#include "store/data_dir_resolution.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "platform/executable_path.h"
#include "platform/fs.h"
#include "store/hosts_file.h"
#include "support/fake_credential_store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

using namespace std::chrono_literals;
using test::FakeCredentialStore;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;

const std::string kOneHost = "[[hosts]]\nalias = \"web\"\nhost = \"10.0.0.5\"\nport = 22\nuser = \"root\"\n";

// The order of the members matters: the paths and the environment values are built from tmp, so it
// has to be declared first. Being destroyed last, it also outlives the variables that point into
// it.
class TakeoverTest : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv xdg{"XDG_DATA_HOME", (tmp / "xdg").string()};
  ScopedEnv backend{"PELK_SECRET_BACKEND", "file"};
  ScopedEnv no_pass{"PELK_MASTER_KEY", nullptr};
  FakeCredentialStore keyring;
  std::filesystem::path app = tmp / "app";
  std::filesystem::path old = app / "data";
  std::filesystem::path moved = app / "data.migrated";
  std::filesystem::path home = tmp / "xdg" / "pelk";
  // Guards notices, because the concurrent test has several threads reporting through the same
  // fixture.
  std::mutex mutex;
  std::vector<std::string> notices;

  // Lays out an old folder that qualifies for a takeover. The explicit 0700 makes the result
  // independent of the umask, since a folder that others can write to is refused. One test calls
  // this again by hand to rebuild the folder between its cases.
  void SetUp() override {
    tmp.write("app/data/hosts.toml", kOneHost);
    tmp.write("app/data/instance.id", "0123456789ab");
    chmod(old.c_str(), 0700);
  }

  TakeoverOptions options() {
    TakeoverOptions o;
    // Points the search at the fixture's folder; otherwise it would concern the folder beside the
    // test program.
    o.locate_old_dir = [this] { return std::optional(old); };
    o.notice = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      notices.emplace_back(line);
    };
    o.credentials = &keyring;
    return o;
  }
  // Without an argument this is a start with the default folder, which XDG_DATA_HOME places at
  // home.
  Result<DataDir> start(const std::optional<std::string>& explicit_home = std::nullopt) {
    return run_migration(explicit_home, options());
  }
  std::vector<std::string> saved_aliases() {
    std::vector<std::string> out;
    auto hosts = load_hosts_file(home / "hosts.toml");
    // A failed expectation does not leave the function, so value_or below supplies an empty list
    // when the file cannot be read.
    EXPECT_TRUE(hosts) << hosts.error().message;
    for (const auto& h : hosts.value_or(std::vector<Host>{})) out.push_back(h.alias);
    return out;
  }
};

// The files are written empty, so their names alone decide. An instance.id, hosts.toml or
// remotes.toml counts as a record; a configuration or an audit log does not. In the last case the
// old folder does not exist at all.
TEST(DataDirResolution, ShouldMigrateOnlyAnotherUnmarkedFolderWithRecords) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // in the old folder
    bool same_path;
    bool expected;
  };
  const Case cases[] = {
      {"instance.id", {"instance.id"}, false, true},
      {"hosts.toml", {"hosts.toml"}, false, true},
      {"remotes.toml", {"remotes.toml"}, false, true},
      {"only config.toml", {"config.toml", "audit.jsonl"}, false, false},
      {"marked", {"hosts.toml", "MIGRATED.txt"}, false, false},
      {"the data folder itself", {"hosts.toml"}, true, false},
      {"nothing there", {}, false, false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    for (const auto& f : c.files) tmp.write("data/" + f, "");
    DataDir current{c.same_path ? tmp / "data" : tmp / "home"};
    EXPECT_EQ(should_migrate(tmp / "data", current), c.expected) << c.name;
  }
}

TEST(DataDirResolution, PortableFolderSitsBesideTheProgram) {
  EXPECT_EQ(portable_data_dir(), locate_executable()->parent_path() / "data");
}

TEST(DataDirResolution, HomeDirectoryComesFromHomeElseTheUserDatabase) {
  {
    ScopedEnv home("HOME", "/home/ana");
    EXPECT_EQ(*home_dir_or_error(), std::filesystem::path("/home/ana"));
  }
  // An empty HOME counts as unset, and the path then has to come from the user database. Its value
  // depends on the machine, so it is only checked for not being empty.
  ScopedEnv empty("HOME", "");
  auto home = home_dir_or_error();
  ASSERT_TRUE(home) << home.error().message;
  EXPECT_FALSE(home->empty());
}

TEST(DataDirResolution, MarkerTextNamesTheFolderTheMinuteAndTheReport) {
  // The marker shows local time, so the zone has to be fixed, and tzset makes the C library read
  // the new value.
  ScopedEnv tz("TZ", "UTC");
  tzset();
  MigrateReport report;
  // This flag selects the word "moved" in the summary; a merge into existing data says "merged".
  report.adopted = true;
  report.hosts = {"web"};
  report.skipped = {"logs: diagnostics stay in the old folder"};
  // The 42 seconds must be cut off, not rounded: the expected text says 14:07.
  auto when = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 14h + 7min + 42s;
  EXPECT_EQ(migrated_marker_text(DataDir{"/home/ana/.local/share/pelk"}, report, when),
            "This folder was merged into /home/ana/.local/share/pelk on 2026-03-01 14:07; pelk no longer reads it.\n"
            "moved 1 host(s), 0 remote(s), 0 secret(s), 0 audit record(s), 0 file(s)\n"
            "  skipped: logs: diagnostics stay in the old folder\n"
            "Delete it after checking the new location.\n");
}

TEST_F(TakeoverTest, ExplicitFolderNeverLooksAtTheOldOne) {
  // The old folder set up by the fixture would qualify, so its being left alone is due to the
  // explicit folder.
  auto dir = start((tmp / "explicit").string());
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(dir->root, tmp / "explicit");
  EXPECT_TRUE(std::filesystem::is_directory(dir->root / "run"));
  EXPECT_FALSE(std::filesystem::exists(dir->root / "hosts.toml"));
  EXPECT_FALSE(std::filesystem::exists(old / "MIGRATED.txt"));
  EXPECT_FALSE(std::filesystem::exists(moved));
  EXPECT_TRUE(notices.empty());
}

TEST_F(TakeoverTest, DefaultFolderTakesTheOldOneOverOnceAndMovesItAside) {
  tmp.write("app/data/logs/events.jsonl", "{}\n");
  // The takeover may cross a minute boundary, so the time is taken on both sides of it. A start at
  // 14:07:59 that ends at 14:08:00 may carry either minute, and the loop below accepts both.
  const auto minute_before = std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now());
  auto dir = start();
  const auto minute_after = std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now());
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(dir->root, home);
  EXPECT_EQ(saved_aliases(), std::vector<std::string>{"web"});
  EXPECT_EQ(read_file(home / "instance.id"), "0123456789ab");
  EXPECT_FALSE(std::filesystem::exists(home / "migrate.lock"));

  EXPECT_FALSE(std::filesystem::exists(old));
  // The marker was written into the old folder and travelled with it in the rename, so it is read
  // under the new name.
  auto marker = read_file(moved / "MIGRATED.txt");
  auto first_line = marker.substr(0, marker.find('\n'));
  bool named = false;
  for (auto minute : {minute_before, minute_after}) {
    std::time_t t = std::chrono::system_clock::to_time_t(minute);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M", &tm);
    named = named || first_line == fmt::format("This folder was merged into {} on {}; pelk no longer reads it.",
                                               home.string(), stamp);
  }
  EXPECT_TRUE(named) << first_line;
  EXPECT_TRUE(marker.ends_with("\nDelete it after checking the new location.\n"));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], fmt::format("[pelk] data moved to {} (moved 1 host(s), 0 remote(s), 0 secret(s), 0 audit "
                                    "record(s), 1 file(s)); the old folder is kept as {}\n",
                                    home.string(), moved.string()));

  // Later starts find nothing to do, even with a new, empty `data` folder beside the program.
  std::filesystem::create_directory(old);
  // A configuration alone is not a record, so the new folder does not qualify and stays unmarked.
  tmp.write("app/data/config.toml", "x = 1\n");
  ASSERT_TRUE(start());
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(old / "MIGRATED.txt"));
}

TEST_F(TakeoverTest, MergeNoticeShowsSkippedItemsOnOneLine) {
  // The same alias with another address already exists in the new folder. That turns the move into
  // a merge, and the saved entry wins: the old one is listed as skipped.
  tmp.write("xdg/pelk/hosts.toml", "[[hosts]]\nalias = \"web\"\nhost = \"10.9.9.9\"\nport = 22\nuser = \"root\"\n");
  tmp.write("app/data/logs/events.jsonl", "{}\n");
  ASSERT_TRUE(start());
  ASSERT_EQ(notices.size(), 1u);
  // The report is the marker's text with its line breaks turned into semicolons. The two-space
  // indent of each skipped line stays, hence the double space after a semicolon.
  EXPECT_EQ(notices[0], fmt::format("[pelk] data moved to {} (merged 0 host(s), 0 remote(s), 0 secret(s), 0 audit "
                                    "record(s), 0 file(s);  skipped: host web: already saved here for another "
                                    "server;  skipped: logs: diagnostics stay in the old folder); the old folder "
                                    "is kept as {}\n",
                                    home.string(), moved.string()));
}

TEST_F(TakeoverTest, OldFolderThatCannotBeMovedKeepsItsMarkerAndIsNotTakenAgain) {
  // A plain file under the target name makes the rename of the old folder fail, which leaves the
  // marker as the sole guard against a second takeover.
  tmp.write("app/data.migrated", "something else already has the name");
  ASSERT_TRUE(start());
  EXPECT_TRUE(std::filesystem::exists(old / "MIGRATED.txt"));
  EXPECT_EQ(read_file(moved), "something else already has the name");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].ends_with("; the old folder is kept as " + moved.string() + "\n")) << notices[0];

  // Removing the saved hosts makes a second takeover visible: it would bring the file back.
  std::filesystem::remove(home / "hosts.toml");
  ASSERT_TRUE(start());
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(home / "hosts.toml"));
}

TEST_F(TakeoverTest, FailedTakeoverIsReportedAtEveryStartAndNeverFailsTheCommand) {
  // The unfinished array cannot be parsed, so the takeover fails while reading. The old folder
  // then gets no marker, which is why the second start tries again and reports again.
  tmp.write("app/data/hosts.toml", "hosts = [");
  for (int run = 0; run < 2; ++run) {
    auto dir = start();
    ASSERT_TRUE(dir) << dir.error().message;
    EXPECT_EQ(dir->root, home);
  }
  ASSERT_EQ(notices.size(), 2u);
  // The rest of the message is the parser's own text, so the comparison stops after the name of
  // the file at fault.
  const auto prefix = fmt::format("[pelk] could not merge {} into {}: {}: ", old.string(), home.string(),
                                  (old / "hosts.toml").string());
  EXPECT_TRUE(notices[1].starts_with(prefix)) << notices[1];
  EXPECT_FALSE(std::filesystem::exists(old / "MIGRATED.txt"));
  EXPECT_TRUE(std::filesystem::exists(old / "hosts.toml"));

  tmp.write("app/data/hosts.toml", kOneHost);  // the cause removed: the next start succeeds
  ASSERT_TRUE(start());
  EXPECT_EQ(saved_aliases(), std::vector<std::string>{"web"});
  EXPECT_TRUE(std::filesystem::exists(moved / "MIGRATED.txt"));
}

TEST_F(TakeoverTest, OnlyAFolderOfOurOwnThatNoOneElseCanWriteIsTakenOver) {
  struct Case {
    const char* name;
    // The cases change the folder that the fixture has just built. Giving a folder to another user
    // needs root, so that case reports false elsewhere and is passed over.
    std::function<bool()> arrange;  // false: cannot be arranged here
    std::string reason;
  };
  const Case cases[] = {
      {"writable by others", [&] { return chmod(old.c_str(), 0777) == 0; }, "other users can write to it"},
      {"writable by the group", [&] { return chmod(old.c_str(), 0770) == 0; }, "other users can write to it"},
      {"owned by another user", [&] { return geteuid() == 0 && chown(old.c_str(), 65534, 65534) == 0; },
       "it belongs to another user"},
      {"a link to a folder",
       [&] {
         std::filesystem::rename(old, app / "real");
         std::filesystem::create_directory_symlink(app / "real", old);
         return true;
       },
       "it is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case spoils the old folder in its own way, by mode, owner or link, so everything is
    // removed and built anew. The framework runs SetUp once per test, not once per case.
    std::filesystem::remove_all(tmp / "xdg");
    std::filesystem::remove_all(app);
    SetUp();
    notices.clear();
    if (!c.arrange()) continue;
    auto dir = start();
    ASSERT_TRUE(dir) << dir.error().message;
    EXPECT_FALSE(std::filesystem::exists(home / "hosts.toml"));
    EXPECT_FALSE(std::filesystem::exists(old / "MIGRATED.txt"));
    EXPECT_FALSE(std::filesystem::exists(moved));
    // Comparing the complete list also shows that a refusal gives exactly one notice.
    EXPECT_EQ(notices,
              std::vector<std::string>{fmt::format("[pelk] not taking over {}: {}\n", old.string(), c.reason)});
  }
}

TEST_F(TakeoverTest, BusyLockEndsTheCommandAndLeavesTheOldFolderAlone) {
  // The new folder has to exist before another starter's lock can be placed in it.
  ASSERT_TRUE(prepare_data_dir(home.string()));
  tmp.write("xdg/pelk/migrate.lock", "");  // another starter's, fresh
  auto o = options();
  // The lock is fresh, so it is not taken for an abandoned one and the start waits for it. The
  // short limit keeps that wait from slowing the test.
  o.lock_timing.wait_limit = 50ms;
  auto dir = run_migration(std::nullopt, o);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().code, ErrorCode::Busy);
  EXPECT_EQ(dir.error().message, "lock busy: " + (home / "migrate.lock").string());
  EXPECT_TRUE(std::filesystem::exists(old / "hosts.toml"));
  EXPECT_FALSE(std::filesystem::exists(old / "MIGRATED.txt"));
}

TEST_F(TakeoverTest, TakeoverKeepsItsLockFreshWhileItWorks) {
  // Several files give the takeover several steps, and so several progress calls to observe.
  for (int i = 0; i < 3; ++i) tmp.write(fmt::format("app/data/jobs/j{}.json", i), "{}");
  const auto lock = home / "migrate.lock";
  int calls = 0;
  bool always_fresh = true;
  auto o = options();
  o.progress = [&] {
    // Each call comes right after a refresh: a lock made to look abandoned is fresh again.
    struct stat st {};
    // A fatal assertion inside a lambda leaves just the lambda, so calls would not be counted and
    // the check after the run would fail too.
    ASSERT_EQ(stat(lock.c_str(), &st), 0);
    always_fresh = always_fresh &&
                   std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) < 1h;
    // Sets both times to 1000 seconds after the epoch, far older than an hour. Unless the lock is
    // refreshed before the next call, that call finds the old time and clears always_fresh.
    const timespec long_ago[2] = {{1000, 0}, {1000, 0}};
    utimensat(AT_FDCWD, lock.c_str(), long_ago, 0);
    ++calls;
  };
  ASSERT_TRUE(run_migration(std::nullopt, o));
  EXPECT_GE(calls, 4);
  EXPECT_TRUE(always_fresh);
  EXPECT_FALSE(std::filesystem::exists(lock));
}

TEST_F(TakeoverTest, ConcurrentStartsTakeOverOnce) {
  // The vector has its full size before the threads start, so each one writes its own element and
  // nothing is reallocated. The initial error makes a start that never stored a result show up as
  // a failure.
  std::vector<Result<DataDir>> results(4, fail(ErrorCode::Internal, "not run"));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = start(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().message;
  // Four successful starts with a single notice mean that the other three neither repeated the
  // takeover nor complained about it.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].starts_with("[pelk] data moved to ")) << notices[0];
  EXPECT_EQ(saved_aliases(), std::vector<std::string>{"web"});
  EXPECT_TRUE(std::filesystem::exists(moved / "MIGRATED.txt"));
}

}  // namespace
}  // namespace pelk
