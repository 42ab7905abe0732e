// The update folder's files: durable replacement, state.json, status.json, the resume record, the
// update lock and the background-run claim.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/process_liveness.h"
#include "support/temp_dir.h"
#include "update/download.h"
#include "update/durable_file.h"
#include "update/install.h"
#include "update/state.h"
#include "update/status_file.h"
#include "update/update_folder.h"

namespace pelk::update {
namespace {

using pelk::test::TempDir;
namespace fs = std::filesystem;

TEST(UpdateDurableFile, ReplacesWholeThroughAPidTemporary) {
  TempDir dir;
  // The process id takes the place of the last extension, so two processes replacing the same file
  // do not write into one temporary. For pelk.package.meta only ".meta" goes.
  EXPECT_EQ(durable_temp_path(dir / "state.json"), dir / fmt::format("state.{}.tmp", ::getpid()));
  EXPECT_EQ(durable_temp_path(dir / "pelk.package.meta").filename(), fmt::format("pelk.package.{}.tmp", ::getpid()));
  ASSERT_TRUE(durable_replace_file(dir / "state.json", "one"));
  ASSERT_TRUE(durable_replace_file(dir / "state.json", "two"));
  EXPECT_EQ(dir.read("state.json"), "two");
  // The temporary is gone after a successful replacement; nothing is left for a later cleanup.
  EXPECT_FALSE(fs::exists(durable_temp_path(dir / "state.json")));
  // A missing parent folder is reported as a failure and is not created on the way.
  auto missing = durable_replace_file(dir / "nowhere" / "state.json", "x");
  EXPECT_FALSE(missing);
  // A file that is already absent counts as removed, so callers need not look first.
  EXPECT_TRUE(remove_file_retrying(dir / "absent", 3));
  EXPECT_TRUE(remove_file_retrying(dir / "state.json", 3));
  EXPECT_FALSE(fs::exists(dir / "state.json"));
}

TEST(UpdateStateFile, UnreadableFilesGiveAFreshIdentity) {
  TempDir dir;
  const auto path = dir / "state.json";
  auto fresh = load_update_state(path);
  EXPECT_EQ(fresh.machine_id.size(), 32u);
  // Loading a missing file makes up a new identity each time and does not write it down. A caller
  // that wants to keep the id has to save the state.
  EXPECT_NE(fresh.machine_id, load_update_state(path).machine_id);
  EXPECT_FALSE(fs::exists(path));
  // One bad member discards the whole record, machine id included, rather than keeping the
  // readable part. Among the cases are a byte order mark, null for the blocked list, a member
  // given twice even with equal values, text after the object, an epoch of two to the power 32,
  // and a pending install without its time.
  for (const char* text : {"", "  \n", "\xEF\xBB\xBF{\"machine_id\":\"m\"}", "null", "{}", "{\"machine_id\":\"m\",\"blocked\":null}",
                           "{\"machine_id\":\"m\",\"seen\":null,\"seen\":null}", "{\"machine_id\":\"m\"} x",
                           "{\"machine_id\":\"m\",\"seen\":{\"epoch\":4294967296,\"issued\":\"2026-01-01T00:00:00Z\"}}",
                           "{\"machine_id\":\"m\",\"pending\":{\"bundle\":\"b\",\"epoch\":1,\"version\":\"v\",\"files\":[]}}"}) {
    dir.write("state.json", text);
    EXPECT_NE(load_update_state(path).machine_id, "m") << text;
  }
  // What is tolerated: null for an optional record, a member the reader does not know, and blank
  // lines at the end.
  dir.write("state.json", "{\"machine_id\":\"m\",\"failures\":null,\"extra\":[1,{\"a\":2}]}\n\n");
  auto kept = load_update_state(path);
  EXPECT_EQ(kept.machine_id, "m");
  EXPECT_FALSE(kept.failures);
}

TEST(UpdateStateFile, SavesInDeclaredOrderAndReadsBack) {
  TempDir dir;
  State s;
  s.machine_id = "m";
  // Pins the exact text, since other readers may depend on it: declared order, two blanks of
  // indentation, no line feed at the end, and null for an absent record instead of leaving the
  // member out.
  EXPECT_EQ(update_state_text(s),
            "{\n  \"machine_id\": \"m\",\n  \"failures\": null,\n  \"blocked\": [],\n  \"pending\": null,\n"
            "  \"seen\": null,\n  \"installed\": null\n}");
  s.blocked = {"b1"};
  // 03:04:05.120 at +08:00 is 19:04:05.120 UTC on the day before; the file holds the UTC form with
  // its three digits of fraction.
  s.seen = Seen{3, *parse_rfc3339("2026-01-02T03:04:05.120+08:00")};
  s.pending = Pending{.bundle = "b", .epoch = 1, .version = "20260101.000000",
                      .files = {PendingFile{"pelk", "n", "o", "pelk.backup"}}, .at = *parse_rfc3339("2026-01-01T00:00:00Z")};
  // One microsecond in the time and an empty second list of notes: both must survive the round
  // trip, and the empty list is written out as [] rather than dropped.
  s.installed = Installed{"b", 1, "20260101.000000", "1.0", *parse_rfc3339("2026-01-01T00:00:00.000001Z"), Notes{{"x"}, {}}};
  ASSERT_TRUE(save_update_state(s, dir / "state.json"));
  auto text = dir.read("state.json");
  EXPECT_NE(text.find("\"issued\": \"2026-01-01T19:04:05.120Z\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"blocked\": [\n    \"b1\"\n  ]"), std::string::npos) << text;
  EXPECT_NE(text.find("\"zh\": []"), std::string::npos) << text;
  // Compares the whole state, so a member that is saved but not read back, or the reverse, shows
  // up here.
  EXPECT_EQ(load_update_state(dir / "state.json"), s);
}

TEST(UpdateStatusFile, WritesPresentMembersAndReadsOnlyWholeRecords) {
  TempDir dir;
  UpdateStatus st;
  st.phase = UpdatePhase::Error;
  st.message = "m";
  st.by = "cli";
  st.pid = 7;
  st.updated_at = *parse_rfc3339("2026-01-01T00:00:00Z");
  // Unlike state.json, absent members are left out here and not written as null. The counters are
  // written even when they are zero.
  EXPECT_EQ(update_status_json(st),
            "{\n  \"phase\": \"error\",\n  \"bytes_done\": 0,\n  \"bytes_total\": 0,\n  \"message\": \"m\",\n"
            "  \"by\": \"cli\",\n  \"pid\": 7,\n  \"updated_at\": \"2026-01-01T00:00:00Z\"\n}");
  dir.write("status.json", update_status_json(st) + "\n");
  EXPECT_EQ(read_update_status(dir / "status.json"), st);
  const std::string stamp = ",\"updated_at\":\"2026-01-01T00:00:00Z\"}";
  // The phase and the time are enough for a record; the writer's name and process id then read as
  // empty and zero.
  dir.write("status.json", "{\"phase\":\"idle\"" + stamp);
  auto minimal = read_update_status(dir / "status.json");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->by, "");
  EXPECT_EQ(minimal->pid, 0u);
  // Refused as a whole: a phase in other letter case, no time, a negative count, null for a text,
  // a process id beyond 32 bits, a second value after the record, and an empty file.
  for (const std::string& bad : std::vector<std::string>{"{\"phase\":\"Idle\"" + stamp, "{\"phase\":\"idle\"}", "{\"phase\":\"idle\",\"bytes_done\":-1" + stamp,
                          "{\"phase\":\"idle\",\"by\":null" + stamp, "{\"phase\":\"idle\",\"pid\":4294967296" + stamp,
                          "{\"phase\":\"idle\"" + stamp + "{}", std::string("")}) {
    dir.write("status.json", bad);
    EXPECT_FALSE(read_update_status(dir / "status.json")) << bad;
  }
  // A folder in place of the file reads as no status.
  EXPECT_FALSE(read_update_status(dir.path()));

  // The array form: the eleven members in their order, or with the writer's start before the last.
  UpdateStatus checking;
  checking.phase = UpdatePhase::Checking;
  checking.bytes_done = 5;
  checking.bytes_total = 6;
  checking.by = "cli";
  checking.pid = 7;
  checking.updated_at = *parse_rfc3339("2026-12-19T10:00:00Z");
  UpdateStatus started = checking;
  started.pid_started = 99;
  // The number of members decides how the array is read: eleven has no start mark, twelve has it
  // in the eleventh place, and ten or thirteen is no record.
  const struct {
    std::string text;
    std::optional<UpdateStatus> status;
  } arrays[] = {
      {R"(["checking",null,null,5,6,null,null,null,"cli",7,"2026-12-19T10:00:00Z"])", checking},
      {R"( ["checking",null,null,5,6,null,null,null,"cli",7,99,"2026-12-19T10:00:00Z"])" "\n", started},
      {R"(["checking",null,null,5,6,null,null,null,"cli",7])", std::nullopt},
      {R"(["checking",null,null,5,6,null,null,null,"cli",7,99,"2026-12-19T10:00:00Z",1])", std::nullopt},
      {R"(["checking",null,null,5,6,null,null,null,"cli",7,"2026-12-19T10:00:00Z"] [])", std::nullopt},
  };
  for (const auto& c : arrays) {
    dir.write("status.json", c.text);
    EXPECT_EQ(read_update_status(dir / "status.json"), c.status) << c.text;
  }
}

TEST(UpdateResumeRecord, ResumesOnlyAMatchingPlainStagedFile) {
  TempDir dir;
  ASSERT_FALSE(ensure_update_folder(dir.path()));
  // Twice 2097152 plus one, so the file has three blocks and the last of them is a single byte.
  const std::uint64_t block = 2097152, size = 4194305;
  ManifestFile file{"pelk", std::string(64, 'a'), std::string(32, 'b'), "https://x/y", size};
  const auto staged = staged_package_path(dir.path(), "pelk");
  // Growing an empty file gives the staged package its exact size without writing four megabytes;
  // the size on disk is part of what is checked, the content is not.
  fs::resize_file(dir.write("pelk.update/pelk.package", ""), size);
  // One count of finished bytes for each block: the first is complete, the second untouched, and
  // the third has its one byte.
  Meta good{file.sha256, size, {block, 0, 1}};
  ASSERT_TRUE(write_package_meta(good, package_meta_path(dir.path(), "pelk")));
  // The record is one compact line, in contrast to the indented state and status files.
  EXPECT_EQ(dir.read("pelk.update/pelk.package.meta"),
            fmt::format("{{\"sha256\":\"{}\",\"size\":4194305,\"done\":[2097152,0,1]}}", file.sha256));
  EXPECT_EQ(read_package_meta(package_meta_path(dir.path(), "pelk")), good);
  EXPECT_TRUE(can_resume_package(dir.path(), block, good, file));
  // Each record differs from the good one in a single point. A count of 2 is fine for a full block
  // but exceeds the last one, which has one byte. The digest is compared as written, so even the
  // same digest in capitals does not match.
  struct Case {
    Meta meta;
    const char* why;
  } refused[] = {
      {Meta{file.sha256, size, {block, 0}}, "two counts for three blocks"},
      {Meta{file.sha256, size, {block, 0, 2}}, "a count beyond its block"},
      {Meta{std::string(64, 'A'), size, {block, 0, 1}}, "digest in other case"},
      {Meta{file.sha256, size - 1, {block, 0, 1}}, "other size"},
  };
  for (const auto& c : refused) EXPECT_FALSE(can_resume_package(dir.path(), block, c.meta, file)) << c.why;
  // With a second hard link, writing into the staged file would also change the file under the
  // other name. This step comes after the loop above, because from here on every record would be
  // refused for the link alone.
  ASSERT_EQ(::link(staged.c_str(), (dir / "second").c_str()), 0);
  EXPECT_FALSE(can_resume_package(dir.path(), block, good, file)) << "a second link";
  // Members in any order, unknown ones passed over; a record with a fault reads as none.
  struct Text {
    std::string text;
    std::optional<Meta> read;
  } texts[] = {
      {R"({"done":[1,0],"x":{"y":[1]},"size":5,"sha256":"a"} )", Meta{"a", 5, {1, 0}}},
      {R"({"sha256":"a","size":1,"done":[-1]})", std::nullopt},
      {R"({"sha256":"a","size":1,"done":[1]} x)", std::nullopt},
      {R"({"sha256":"a","size":1})", std::nullopt},
      {R"({"sha256":"a","size":1,"done":[1],"sha256":"b"})", std::nullopt},
      {R"({"sha256":"a","size":1,"size":2,"done":[1]})", std::nullopt},
      {R"({"sha256":"a","done":[0],"size":1,"done":[1]})", std::nullopt},
  };
  for (const auto& t : texts) {
    dir.write("pelk.update/pelk.package.meta", t.text);
    EXPECT_EQ(read_package_meta(package_meta_path(dir.path(), "pelk")), t.read) << t.text;
  }
}

TEST(UpdateFolder, LockIsExclusiveAndFilesInItsPlaceAreRefused) {
  TempDir dir;
  {
    auto first = acquire_update_lock(dir.path(), std::chrono::milliseconds(0));
    ASSERT_TRUE(std::holds_alternative<UpdateLock>(first));
    // flock locks belong to the open file, so a second open in this process contends like another process.
    auto second = acquire_update_lock(dir.path(), std::chrono::milliseconds(150));
    // The second attempt gives up after its 150 milliseconds and reports the lock as busy, which
    // is a different alternative from the text given for a real obstacle further down.
    EXPECT_TRUE(std::holds_alternative<LockBusy>(second));
  }
  // Leaving the block destroyed the first lock object, and that alone released the lock; the file
  // it used need not be removed.
  EXPECT_TRUE(std::holds_alternative<UpdateLock>(acquire_update_lock(dir.path(), std::chrono::milliseconds(0))));
  TempDir other;
  other.write("pelk.update", "");
  auto refused = acquire_update_lock(other.path(), std::chrono::milliseconds(0));
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_EQ(std::get<std::string>(refused), "pelk.update is a file");
  // The claim meets the same obstacle but has no text to give; it just answers false.
  EXPECT_FALSE(claim_background_update_slot(other.path()));
}

// The id of a process that has ended (and was reaped).
std::uint32_t ended_process_id() {
  pid_t child = ::fork();
  // _exit skips the exit handlers and the buffered output the child inherited, which would
  // otherwise run or be printed a second time.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  // The wait matters: until a child is reaped its id still belongs to an entry in the process
  // table and could pass for a living process.
  return static_cast<std::uint32_t>(child);
}

// A status as a run would have left it. 28 of 100 bytes is the source of the "(28%)" in the
// expected messages, and the current time makes the record fresh, which the claim tests below rely
// on.
UpdateStatus written_by(UpdatePhase phase, std::uint32_t pid, std::optional<std::uint64_t> started = std::nullopt) {
  UpdateStatus s;
  s.phase = phase;
  s.target = "9.9.9";
  s.bytes_done = 28;
  s.bytes_total = 100;
  s.by = "cli";
  s.pid = pid;
  s.pid_started = started;
  s.updated_at = std::chrono::system_clock::now();
  return s;
}

// A run killed in the middle leaves its last phase in status.json; a reader that finds its process
// gone sees an interrupted run, not one still downloading.
TEST(UpdateStatusFile, ARunWhoseProcessEndedReadsAsInterrupted) {
  const std::uint32_t gone = ended_process_id();
  const auto self = static_cast<std::uint32_t>(::getpid());
  // The start mark tells two processes with the same id apart. The cases need a real one for this
  // process, so the test stops here if there is none.
  const std::uint64_t mark = current_process_start_mark();
  ASSERT_NE(mark, 0u);
  // A writer counts as gone if its id has no process, or if the process there has another start
  // mark; mark + 1 under our own id plays a reused id. Without a start on record a living id is
  // taken for the writer. A finished phase or process id 0 is left alone.
  struct Case {
    const char* what;
    UpdateStatus status;
    std::optional<std::string> message;  // none: not interrupted, the record stays as it is
    std::string hint;
  } cases[] = {
      {"downloading", written_by(UpdatePhase::Downloading, gone),
       fmt::format("the update run was interrupted while downloading 9.9.9 (28%) (its process {} has ended)", gone),
       "`pelk update now` starts it again; the download resumes where it stopped"},
      {"checking", written_by(UpdatePhase::Checking, gone),
       fmt::format("the update run was interrupted while checking the channel (its process {} has ended)", gone),
       "`pelk update now` starts it again"},
      {"installing", written_by(UpdatePhase::Installing, gone, 12345),
       fmt::format("the update run was interrupted while installing 9.9.9 (its process {} has ended)", gone),
       "`pelk update now` starts it again"},
      {"another process under the writer's id", written_by(UpdatePhase::Downloading, self, mark + 1),
       fmt::format("the update run was interrupted while downloading 9.9.9 (28%) (its process {} has ended)", self),
       "`pelk update now` starts it again; the download resumes where it stopped"},
      {"the writer still runs", written_by(UpdatePhase::Downloading, self, mark), std::nullopt, ""},
      {"the writer still runs, no start on record", written_by(UpdatePhase::Downloading, self), std::nullopt, ""},
      {"a finished run", written_by(UpdatePhase::Error, gone), std::nullopt, ""},
      {"no writer on record", written_by(UpdatePhase::Downloading, 0), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run_was_interrupted(c.status), c.message.has_value());
    // The short question and the settled record must agree, so both are asked about the same
    // status.
    UpdateStatus settled = settle_interrupted_run(c.status);
    if (!c.message) {
      // A status that was not interrupted comes back unchanged, member for member.
      EXPECT_EQ(settled, c.status);
      continue;
    }
    // An interrupted run is turned into an error with a message and a hint, and the target stays
    // so that a reader still learns which release it was. The hint speaks of resuming for the
    // downloading phase alone.
    EXPECT_EQ(settled.phase, UpdatePhase::Error);
    EXPECT_EQ(settled.message, c.message);
    EXPECT_EQ(settled.hint, c.hint);
    EXPECT_EQ(settled.target, c.status.target);
  }
}

// The writer's start is kept in the file, so a reader can tell it from a later process.
TEST(UpdateStatusFile, KeepsTheWritersStart) {
  TempDir dir;
  auto status = written_by(UpdatePhase::Downloading, 42, 987654321);
  // A fixed time in whole seconds, so that the comparison after the trip through text does not
  // hang on how many digits of the clock's fraction are written.
  status.updated_at = SystemTime{};
  ASSERT_TRUE(durable_replace_file(dir / "status.json", update_status_json(status)));
  EXPECT_NE(dir.read("status.json").find("\"pid_started\": 987654321"), std::string::npos) << dir.read("status.json");
  EXPECT_EQ(read_update_status(dir / "status.json"), status);
}

TEST(UpdateFolder, AnInterruptedRunHoldsNoClaim) {
  TempDir dir;
  ASSERT_FALSE(ensure_update_folder(dir.path()));
  // No claim has been made in this folder yet, so there is no marker, and the refusal below can
  // come from the status record alone. Our own id and start mark make it a run that is still
  // alive.
  ASSERT_TRUE(durable_replace_file(status_file_path(dir.path()),
                                   update_status_json(written_by(UpdatePhase::Downloading, ::getpid(),
                                                                 current_process_start_mark()))));
  EXPECT_FALSE(claim_background_update_slot(dir.path())) << "a run that still downloads";
  ASSERT_TRUE(durable_replace_file(status_file_path(dir.path()),
                                   update_status_json(written_by(UpdatePhase::Downloading, ended_process_id()))));
  // The same fresh record no longer blocks once its process is gone. This successful claim also
  // leaves a marker behind.
  EXPECT_TRUE(claim_background_update_slot(dir.path())) << "a fresh record of a run whose process died";
  // A fresh record of a run that ended normally still holds it.
  fs::last_write_time(spawned_marker_path(dir.path()), fs::file_time_type::clock::now() - std::chrono::hours(2));
  ASSERT_TRUE(durable_replace_file(status_file_path(dir.path()),
                                   update_status_json(written_by(UpdatePhase::Error, ended_process_id()))));
  // This process is gone too, but the phase is final: the run came to its end, and its record
  // keeps further background runs away while it is fresh.
  EXPECT_FALSE(claim_background_update_slot(dir.path()));
}

TEST(UpdateFolder, BackgroundClaimsAreRareAndHonourTheOptOut) {
  TempDir dir;
  // The temporary folder starts empty, so the claim creates the update folder and the marker by
  // itself.
  EXPECT_TRUE(claim_background_update_slot(dir.path()));
  EXPECT_TRUE(fs::exists(spawned_marker_path(dir.path())));
  EXPECT_FALSE(claim_background_update_slot(dir.path())) << "a claim within the hour";
  // An old claim allows a new one, unless status.json is less than a day old.
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(spawned_marker_path(dir.path()), old);
  // An empty object is no valid status, yet it blocks the claim: here the age of the file counts,
  // not what it says.
  dir.write("pelk.update/status.json", "{}");
  EXPECT_FALSE(claim_background_update_slot(dir.path()));
  // 25 hours is just past the day, and the marker is still two hours old from above, so both
  // conditions allow the claim.
  fs::last_write_time(status_file_path(dir.path()), fs::file_time_type::clock::now() - std::chrono::hours(25));
  EXPECT_TRUE(claim_background_update_slot(dir.path()));
  // The claim above renewed the marker. It is set back again so that the opt-out file is the one
  // reason left for a refusal.
  fs::last_write_time(spawned_marker_path(dir.path()), old);
  dir.write("pelk.noupgrade", "");
  EXPECT_FALSE(claim_background_update_slot(dir.path()));
  EXPECT_TRUE(is_update_folder_opted_out(dir.path()));
}

// What says a folder is opted out names the markers it holds: deleting one that is not there
// turns nothing on.
TEST(UpdateFolder, TheOptOutTextNamesTheMarkersThatAreThere) {
  const std::string folder_marker(kOptOutMarkerText);
  // Each row creates one marker or both and gives the names expected in the text. Two names are
  // joined by "and", with the one in the update folder first.
  struct Case {
    std::vector<std::string> markers;
    std::string named;
  } cases[] = {
      {{"pelk.update/noupgrade"}, folder_marker},
      {{"pelk.noupgrade"}, "pelk.noupgrade"},
      {{"pelk.update/noupgrade", "pelk.noupgrade"}, folder_marker + " and pelk.noupgrade"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    TempDir dir;
    for (const auto& m : c.markers) dir.write(m, "");
    ASSERT_TRUE(is_update_folder_opted_out(dir.path()));
    auto text = opted_out_text(dir.path());
    EXPECT_EQ(text.message, "updates are switched off for this folder (" + c.named + ")");
    // The hint must list the same names as the message: with both markers present, deleting just
    // one would leave the folder opted out.
    EXPECT_EQ(text.hint, "delete " + c.named + " in the program folder to turn them on");
  }
}

}  // namespace
}  // namespace pelk::update

namespace pelk::update {
namespace {

TEST(UpdateHousekeeping, KeepsResumableDownloadsAndPendingBackupsOnly) {
  pelk::test::TempDir dir;
  // A mix of leftovers: a temporary, set-aside files, a backup no install is waiting for, a
  // package without its record and a record without its package. The one complete pair,
  // pelk.package with its meta file, can be resumed and is what must remain.
  for (auto name : {"state.4242.tmp", "pelk.bad", "kob.failed", "pelk.backup", "kob.package", "pelk.package",
                    "pelk.package.meta", "pelk-desktop.package.meta"}) {
    dir.write(std::string("pelk.update/") + name, "x");
  }
  housekeep_update_folder(dir.path());
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(update_folder(dir.path()))) left.push_back(e.path().filename());
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"pelk.package", "pelk.package.meta"}));
  // A pending install keeps its backup until it is settled.
  State s = default_update_state();
  // The self test has not passed yet, so this install is unsettled and its backup may still be
  // needed to go back.
  s.pending = Pending{.bundle = "b", .files = {PendingFile{"pelk", "n", std::nullopt, "pelk.backup"}},
                      .at = std::chrono::system_clock::now()};
  ASSERT_TRUE(save_update_state(s, state_file_path(dir.path())));
  // Written anew because the first pass, with nothing pending, removed the earlier backup.
  dir.write("pelk.update/pelk.backup", "old");
  housekeep_update_folder(dir.path());
  EXPECT_TRUE(std::filesystem::exists(update_folder(dir.path()) / "pelk.backup"));
  s.pending->self_test_passed = true;
  // 604801 seconds is seven days and one second. With the self test passed and the week over, the
  // install counts as settled.
  s.pending->at -= std::chrono::seconds(604801);
  // Housekeeping works from the file and not from this object, so the change has to be saved
  // first.
  ASSERT_TRUE(save_update_state(s, state_file_path(dir.path())));
  housekeep_update_folder(dir.path());
  EXPECT_FALSE(std::filesystem::exists(update_folder(dir.path()) / "pelk.backup"));
  // Read from disk again: the pass deletes the backup and also clears the pending record in
  // state.json, so the record does not go on naming a file that no longer exists.
  EXPECT_FALSE(load_update_state(state_file_path(dir.path())).pending);
}

}  // namespace
}  // namespace pelk::update
