/*
 * Exercises adding, removing and updating records in the host and remote stores on real files,
 * plus the notes and checks worked out from a loaded host. Each store test gets its own temporary
 * directory, and a store handle is little more than the paths of the data file and its lock file.
 * Tests read the raw file before and after a call to tell a refused or skipped change from a
 * rewrite. They also check that the lock file is gone afterwards, on success and on failure alike.
 */
#include "store/host_store.h"

#include "store/host_operations.h"
#include "store/hosts_file.h"
#include "core/time.h"
#include "store/expiry_calendar.h"
#include "store/host_test_support.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

using test::aliases;
using test::make_host;
using test::TempDir;
using Names = std::vector<std::string>;

// For well-formed literals only: the parse result is used without a check. The fraction is kept,
// as the last-ok test needs its milliseconds.
WallClock::time_point at(std::string_view rfc3339) {
  auto i = parse_rfc3339_parts(rfc3339);
  return WallClock::time_point(std::chrono::seconds(i->secs) + std::chrono::nanoseconds(i->nanos));
}

// The order of the members matters: store is built from the path of tmp, so tmp must be declared
// first.
class HostStoreTest : public ::testing::Test {
 protected:
  TempDir tmp;
  HostStore store = open_host_store(DataDir{tmp.path()});

  std::string file() const { return test::read_file(store.hosts_path); }
  // A failed ASSERT_TRUE here returns from seed only, and the calling test runs on with fewer
  // hosts.
  void seed(const Names& names) {
    for (const auto& n : names) ASSERT_TRUE(add_host_record(store, make_host(n)));
  }
};

TEST_F(HostStoreTest, HandlesNameTheFilesAndTouchNothing) {
  // The directory does not exist. Opening and listing must treat it as an empty store and must not
  // create it, as the last check confirms.
  HostStore missing = open_host_store(DataDir{tmp / "nope"});
  EXPECT_EQ(missing.hosts_path, tmp / "nope" / "hosts.toml");
  EXPECT_EQ(missing.lock_path, tmp / "nope" / "hosts.lock");
  RemoteStore remotes = open_remote_store(DataDir{tmp / "nope"});
  EXPECT_EQ(remotes.lock_path, tmp / "nope" / "remotes.lock");
  EXPECT_TRUE(list_saved_hosts(missing)->empty());
  EXPECT_TRUE(list_saved_remotes(remotes)->empty());
  EXPECT_FALSE(std::filesystem::exists(tmp / "nope"));
}

TEST_F(HostStoreTest, AddKeepsAliasOrderAndRefusesDuplicates) {
  seed({"zed", "db", "web", "Web", "B", "a"});
  // Order is by byte, so capitals come before lowercase: B, Web, a.
  EXPECT_EQ(aliases(*list_saved_hosts(store)), (Names{"B", "Web", "a", "db", "web", "zed"}));
  const std::string before = file();
  auto dup = add_host_record(store, make_host("web"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code, ErrorCode::AlreadyExists);
  EXPECT_EQ(dup.error().message, "host 'web' already exists");
  EXPECT_EQ(dup.error().hint, "use `pelk host edit` to modify it or `pelk host rm` first");
  EXPECT_EQ(file(), before);
  // Checked after five good adds... and one refused add, so an early return must release the lock
  // as well.
  EXPECT_FALSE(std::filesystem::exists(store.lock_path));
}

TEST_F(HostStoreTest, BadInputChangesNothingOnDisk) {
  seed({"web"});
  const std::string before = file();
  // The line break sits inside a value that would otherwise be accepted. The error shows it as
  // \x0a, which keeps the message on one line.
  Host hostile = make_host("evil");
  hostile.host = "x\n  ProxyCommand touch /tmp/pwned";
  const std::vector<std::pair<Host, std::string>> cases = {
      {make_host("-bad"), "invalid alias '-bad': use letters, digits, '-', '_', '.' (max 64 chars)"},
      {make_host(".."), "invalid alias '..': use letters, digits, '-', '_', '.' (max 64 chars)"},
      {hostile, "invalid host 'x\\x0a  ProxyCommand touch /tmp/pwned': control characters are not allowed"},
  };
  for (const auto& [host, message] : cases) {
    auto r = add_host_record(store, host);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().code, ErrorCode::Usage);
    EXPECT_EQ(r.error().message, message);
  }
  EXPECT_EQ(file(), before);

  // A hand-edited file where b jumps through a host that is not saved yet: saving that host with
  // a jump back to b would close a loop.
  ASSERT_TRUE(add_host_record(store, make_host("b", {}, {}, "a")));
  const std::string with_b = file();
  // The jump list is split at commas and each item is trimmed. web has no jump of its own, so the
  // path that closes is a to b and back to a. Nothing is written, although the add of b, whose
  // jump host was unknown, went through.
  auto cyclic = add_host_record(store, make_host("a", {}, {}, "web, b"));
  ASSERT_FALSE(cyclic);
  EXPECT_EQ(cyclic.error().code, ErrorCode::Usage);
  EXPECT_EQ(cyclic.error().message, "jump host cycle: a -> b -> a");
  EXPECT_EQ(file(), with_b);

  // A file that does not read stops every change before anything is written.
  tmp.write("hosts.toml", "[[hosts]]\nalias = 1\n");
  // The text is valid TOML, but an alias must be a string, so loading fails before the new host is
  // looked at.
  auto broken = add_host_record(store, make_host("new"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, ErrorCode::Io);
  EXPECT_EQ(file(), "[[hosts]]\nalias = 1\n");
  EXPECT_FALSE(std::filesystem::exists(store.lock_path));
}

TEST_F(HostStoreTest, StaleLockIsTakenOver) {
  seed({"web"});
  // A stale lock (older than the abandon limit) is taken over at once.
  tmp.write("hosts.lock", "");
  // The lock file is empty, so its age can be told only from its modification time, which is set
  // back 11 seconds here.
  auto old = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(11);
  std::filesystem::last_write_time(store.lock_path, old);
  ASSERT_TRUE(add_host_record(store, make_host("db")));
  EXPECT_FALSE(std::filesystem::exists(store.lock_path));
}

TEST_F(HostStoreTest, RemoveChecksJumpUsers) {
  ASSERT_TRUE(add_host_record(store, make_host("bastion")));
  ASSERT_TRUE(add_host_record(store, make_host("web", {}, {}, "bastion, other")));
  ASSERT_TRUE(add_host_record(store, make_host("api", {}, {}, "x,bastion")));
  // This jump names bastion with a user and a port. It is not counted as a use of the saved alias,
  // so ops is missing from the message below and does not stop the later removal.
  ASSERT_TRUE(add_host_record(store, make_host("ops", {}, {}, "admin@bastion:22")));
  const std::string before = file();
  auto r = remove_host_record(store, "bastion");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Usage);
  // The users are listed in alias order, not in the order they were added.
  EXPECT_EQ(r.error().message, "'bastion' is the jump host of: api, web");
  EXPECT_EQ(file(), before);

  auto missing = remove_host_record(store, "opz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
  EXPECT_EQ(missing.error().message, "unknown host alias 'opz' (did you mean ops?)");
  EXPECT_FALSE(missing.error().hint);

  // Once web and api are gone nothing refers to the alias bastion, and the removal that was
  // refused before goes through.
  ASSERT_TRUE(remove_host_record(store, "web"));
  ASSERT_TRUE(remove_host_record(store, "api"));
  ASSERT_TRUE(remove_host_record(store, "bastion"));
  EXPECT_EQ(aliases(*list_saved_hosts(store)), Names{"ops"});
}

TEST_F(HostStoreTest, LastOkIsWrittenAtMostHourlyPerAddress) {
  // POSIX time zones count west as positive, so UTC-8 is eight hours east, and 03:39:08.123Z is
  // stored as 11:39:08.123+08:00.
  test::ScopedTimeZone tz("UTC-8");
  seed({"web"});
  ASSERT_TRUE(record_host_last_ok(store, "web", "10.0.0.1:22", at("2026-10-30T03:39:08.123Z")));
  auto facts = (*list_saved_hosts(store))[0].facts;
  ASSERT_TRUE(facts);
  EXPECT_EQ(*facts, (Facts{.last_ok = "2026-10-30T11:39:08.123+08:00", .last_addr = "10.0.0.1:22"}));

  // A hand edit (the comment) survives only while no rewrite happens.
  tmp.write("hosts.toml", "# hand edit\n" + file());
  // This is 3599.877 seconds after the stored time, just under an hour, at the same address, so
  // the file is left alone.
  ASSERT_TRUE(record_host_last_ok(store, "web", "10.0.0.1:22", at("2026-10-30T04:39:08Z")));
  EXPECT_TRUE(file().starts_with("# hand edit"));
  // The time is the same as in the skipped call, but the address is new, and that alone forces a
  // write.
  ASSERT_TRUE(record_host_last_ok(store, "web", "10.0.0.2:22", at("2026-10-30T04:39:08Z")));
  EXPECT_FALSE(file().starts_with("# hand edit"));
  EXPECT_EQ((*list_saved_hosts(store))[0].facts->last_addr, "10.0.0.2:22");

  tmp.write("hosts.toml", "# hand edit\n" + file());
  // The last write stored 04:39:08Z; this is 3601 seconds later, so the hour has passed and the
  // file is rewritten.
  ASSERT_TRUE(record_host_last_ok(store, "web", "10.0.0.2:22", at("2026-10-30T05:39:09Z")));
  EXPECT_FALSE(file().starts_with("# hand edit"));
  ASSERT_TRUE(record_host_last_ok(store, "gone", "10.0.0.2:22"));  // an unsaved host changes nothing
}

TEST_F(HostStoreTest, FactsReplaceTheWholeTable) {
  Host web = make_host("web");
  web.facts = Facts{.os = "Linux", .last_ok = "x"};
  ASSERT_TRUE(add_host_record(store, web));
  // The new facts are not merged with the old ones: os and last_ok are gone afterwards, so a
  // caller that wants to keep them must pass them in again.
  ASSERT_TRUE(store_host_facts(store, "web", Facts{.kernel = "6.1"}));
  EXPECT_EQ((*list_saved_hosts(store))[0].facts, (Facts{.kernel = "6.1"}));
  // An alias that is not saved counts as success and must not create a host.
  ASSERT_TRUE(store_host_facts(store, "gone", Facts{.kernel = "6.1"}));
  EXPECT_EQ(list_saved_hosts(store)->size(), 1u);
}

TEST(HostOperations, StatusNotes) {
  const auto now = at("2026-10-30T00:00:00Z");
  const auto thirty_days = LongDuration{30 * 86400, 0};
  struct Case {
    std::optional<std::string> expires, last_ok;
    std::optional<LongDuration> age;
    std::optional<std::string> note;
  };
  // A host expires at the exact instant: 08:00+08:00 equals now and is already expired, while one
  // second later is not. The last-ok limit works the other way: exactly 30 days, from 2026-09-30,
  // gives no note, and one second more does. A time that does not parse gives no note, and an age
  // of UINT64_MAX seconds must not wrap round and produce one.
  const Case cases[] = {
      {"2026-10-29T23:59:59Z", {}, {}, "expired 2026-10-29T23:59:59Z"},
      {"2026-10-30T08:00:00+08:00", {}, {}, "expired 2026-10-30T08:00:00+08:00"},
      {"2026-10-30T00:00:01Z", {}, {}, std::nullopt},
      {"not a time", {}, {}, std::nullopt},
      {"3000-01-01T00:00:00Z", "2026-09-29T23:59:59Z", thirty_days, "last ok 2026-09-29T23:59:59Z"},
      {{}, "2026-09-30T00:00:00Z", thirty_days, std::nullopt},
      {{}, {}, thirty_days, std::nullopt},
      {{}, "2026-01-01T00:00:00Z", LongDuration{UINT64_MAX, 0}, std::nullopt},
      {{}, "2026-01-01T00:00:00Z", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Host h = make_host("web");
    h.expires = c.expires;
    if (c.last_ok) h.facts = Facts{.last_ok = c.last_ok};
    EXPECT_EQ(host_status_note(h, c.age, now), c.note) << c.expires.value_or("-") << " " << c.last_ok.value_or("-");
  }
}

TEST(HostOperations, ConfigErrorsAndLocale) {
  Host h = make_host("web");
  EXPECT_TRUE(check_host_config_errors(h));
  // Several errors are joined with "; " into a single message.
  h.config_errors = {"macs: not implemented", "Port: expected 1..65535"};
  auto r = check_host_config_errors(h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "host 'web': unsupported SSH configuration: macs: not implemented; Port: expected 1..65535");
  EXPECT_EQ(r.error().hint,
            "run `pelk host check-config --ssh-config FILE`; correct the configuration or use OpenSSH explicitly for this "
            "host");

  // An override is given only when the charmap is known, is not UTF-8 in any usual spelling, and a
  // UTF-8 locale was found. An empty charmap counts as known, but an unset one does not, so the
  // two give different results below.
  EXPECT_EQ(utf8_locale_override(Facts{.charmap = "ANSI_X3.4-1968", .utf8_locale = "C.UTF-8"}), "C.UTF-8");
  for (const char* utf8 : {"UTF-8", "utf8", "Utf-8"}) {
    EXPECT_FALSE(utf8_locale_override(Facts{.charmap = utf8, .utf8_locale = "C.UTF-8"}));
  }
  EXPECT_EQ(utf8_locale_override(Facts{.charmap = "", .utf8_locale = "en_US.utf8"}), "en_US.utf8");
  EXPECT_FALSE(utf8_locale_override(Facts{.utf8_locale = "C.UTF-8"}));
  EXPECT_FALSE(utf8_locale_override(Facts{.charmap = "GBK"}));
}

TEST(RemoteStore, RewriteSortsByAliasBytes) {
  TempDir tmp;
  RemoteStore store = open_remote_store(DataDir{tmp.path()});
  auto add = [&](std::string alias) {
    // The callback edits the loaded list in place, and its result decides whether the change goes
    // ahead. It can append at the end, because sorting happens afterwards: B is added second but
    // is written first.
    return rewrite_remotes(store, [&](std::vector<Remote>& remotes) -> Result<void> {
      remotes.push_back(Remote{.alias = alias, .provider = "s3", .access_key_id = "k"});
      return {};
    });
  };
  ASSERT_TRUE(add("a"));
  ASSERT_TRUE(add("B"));
  EXPECT_EQ(test::read_file(store.remotes_path),
            "[[remotes]]\nalias = \"B\"\nprovider = \"s3\"\naccess_key_id = \"k\"\n\n"
            "[[remotes]]\nalias = \"a\"\nprovider = \"s3\"\naccess_key_id = \"k\"\n");
  // The error from the callback reaches the caller unchanged, and the lock is released.
  auto refused = rewrite_remotes(store, [](std::vector<Remote>&) -> Result<void> { return fail(ErrorCode::Usage, "no"); });
  EXPECT_EQ(refused.error().message, "no");
  EXPECT_FALSE(std::filesystem::exists(store.lock_path));
}

}  // namespace
}  // namespace pelk
