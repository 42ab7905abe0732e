// Job record files: the exact text written, what reads back, what a listing skips, pruning by
// age and state, and ids that could leave the jobs folder.
#include "engine/jobs/job_record.h"

#include <chrono>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "core/time.h"
#include "platform/path_text.h"
#include "support/fifo.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

using test::TempDir;

// Saves job records into a temporary data folder, compares the files byte for byte and checks what
// comes back for good, damaged and misplaced ones. Each test gets a folder of its own with the
// jobs subfolder made, and either saves through the store or plants raw text there, then looks a
// record up by id or lists the folder. A lookup of a damaged record returns an error that
// describes it, while a listing passes over the file and still succeeds. Pruning and ages are
// measured against the system clock, so those records are stamped relative to now.
class JobStore : public ::testing::Test {
 protected:
  JobStore() { std::filesystem::create_directories(dir.jobs_dir()); }
  // Goes around save_job_record, so a test can plant text the store would not write. The name
  // includes its extension, unlike the id that exists() takes.
  void write(const std::string& name, const std::string& text) { tmp.write("jobs/" + name, text); }
  bool exists(const std::string& id) const { return std::filesystem::exists(dir.jobs_dir() / (id + ".json")); }

  // Must stay declared before dir: members are initialised in declaration order, and dir is built
  // from this path.
  TempDir tmp{"pelk-jobs"};
  DataDir dir{tmp.path()};
};

// Leaves the optional fields unset. The default start time is fixed, so that the saved text can be
// compared whole.
JobRecord minimal(std::string id, std::string started_at = "2026-01-01T00:00:00.000+00:00") {
  return JobRecord{.id = std::move(id), .host = "web", .command = "make", .started_at = std::move(started_at),
                   .remote_dir = "/home/u/.pelk/jobs"};
}

// A negative argument gives a time in the future: ago(-3600 s) is an hour from now.
std::string ago(std::chrono::seconds s) { return rfc3339_utc(std::chrono::system_clock::now() - s); }

TEST_F(JobStore, WritesTheIndentedFormAndReadsItBack) {
  JobRecord r = minimal("jabc234");
  ASSERT_TRUE(save_job_record(dir, r));
  // An unset pid is written as null, while the other unset fields leave no line at all. No newline
  // follows the closing brace.
  EXPECT_EQ(tmp.read("jobs/jabc234.json"),
            "{\n  \"id\": \"jabc234\",\n  \"host\": \"web\",\n  \"command\": \"make\",\n  \"started_at\": "
            "\"2026-01-01T00:00:00.000+00:00\",\n  \"remote_dir\": \"/home/u/.pelk/jobs\",\n  \"pid\": null,\n  "
            "\"sudo\": false\n}");
  EXPECT_EQ(find_job(dir, "jabc234"), r);

  JobRecord full = r;
  full.name = "é build";
  full.cwd = "~/src";
  full.pid = 4242;
  full.pid_start = "Mon Jan  1";
  full.sudo = true;
  full.last_state = "exited";
  full.exit_code = -9;
  ASSERT_TRUE(save_job_record(dir, full));
  const std::string text = tmp.read("jobs/jabc234.json");
  // The name is stored as plain UTF-8, not as an escape sequence.
  EXPECT_NE(text.find("\"name\": \"é build\",\n  \"cwd\": \"~/src\",\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\"pid\": 4242,\n  \"pid_start\": \"Mon Jan  1\",\n  \"sudo\": true,\n  \"last_state\": "
                             "\"exited\",\n  \"exit_code\": -9\n}"))
      << text;
  EXPECT_EQ(find_job(dir, "jabc234"), full);

  // The names of the stored secrets a job was given, never their values, and only when there are any.
  full.secret_names = {"tok", "db-pass"};
  ASSERT_TRUE(save_job_record(dir, full));
  EXPECT_TRUE(tmp.read("jobs/jabc234.json").ends_with("\"exit_code\": -9,\n  \"secret_names\": [\"tok\",\"db-pass\"]\n}"))
      << tmp.read("jobs/jabc234.json");
  EXPECT_EQ(find_job(dir, "jabc234"), full);
}

TEST_F(JobStore, ReadsLooselyAndRefusesBrokenFiles) {
  // The keys come in another order, one is unknown, and sudo and cwd are absent, yet the record
  // loads. A null in an optional field reads as unset. This file stays in the folder, so the
  // listings below find exactly one record.
  write("jloose1.json",
        R"({"extra":[1],"exit_code":null,"remote_dir":"/r","started_at":"s","command":"c","host":"h","id":"jloose1","pid":null,"name":null})");
  auto loose = find_job(dir, "jloose1");
  ASSERT_TRUE(loose) << loose.error().message;
  EXPECT_FALSE(loose->exit_code);
  EXPECT_FALSE(loose->name);

  struct Case {
    std::string text;
    std::string message_part;
  };
  // A negative pid is refused because the field is an unsigned 32-bit number, and the string "3"
  // is not converted to an exit code.
  const Case cases[] = {
      {R"({"id":"jbad","command":"c","started_at":"s","remote_dir":"/r"})", "missing field `host`"},
      {R"({"id":"jbad","host":"h","host":"h","command":"c","started_at":"s","remote_dir":"/r"})", "duplicate field `host`"},
      {R"({"id":"jbad","host":"h","command":"c","started_at":"s","remote_dir":"/r","pid":-1})", "expected u32"},
      {R"({"id":"jbad","host":"h","command":"c","started_at":"s","remote_dir":"/r","exit_code":"3"})", "invalid type"},
      {"{not json", ""},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file, so one broken record at a time lies beside the loose
    // one.
    write("jbad.json", c.text);
    auto r = find_job(dir, "jbad");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().code, ErrorCode::Internal);
    EXPECT_TRUE(r.error().message.starts_with("json: ")) << r.error().message;
    EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << r.error().message;
    auto all = load_job_records(dir);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 1u);  // only the loose one
  }
}

TEST_F(JobStore, DamagedRecordsNameTheirFileAndSayWhatToDo) {
  const auto path = path_utf8(dir.jobs_dir() / "jbad.json");
  const std::string hint = "fix or delete that file; the job itself, on its host, is left as it is";
  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: a sparse file just past the bound
    std::string message_start;
  };
  // The first three are reported as json errors. The oversized file's message starts with its path
  // instead, but it has the same code and hint.
  const Case cases[] = {
      {"not json", "{not json", "json: " + path + ": "},
      {"empty", "", "json: " + path + ": "},
      {"not UTF-8", "{\"id\":\"jbad\",\"host\":\"h\xff\"}", "json: " + path + ": "},
      {"oversized", std::nullopt, path + " is 16777217 bytes, more than the 16 MiB a job record file may have"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.text) {
      write("jbad.json", *c.text);
    } else {
      write("jbad.json", "");
      // Extends the empty file without the test writing 16 MiB itself. 16 * 1024 * 1024 + 1 is
      // 16777217, the number in the expected message.
      std::filesystem::resize_file(dir.jobs_dir() / "jbad.json", 16 * 1024 * 1024 + 1);
    }
    auto r = find_job(dir, "jbad");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::Internal);
    EXPECT_TRUE(r.error().message.starts_with(c.message_start)) << r.error().message;
    EXPECT_EQ(r.error().hint, hint);
    auto all = load_job_records(dir);
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->empty());
  }
}

// A record that is there but cannot be read (a pipe or a folder in its place) is no unknown job: the
// error names the file and says what to do, at once.
TEST_F(JobStore, ARecordThatCannotBeReadNamesItsFile) {
  const auto path = dir.jobs_dir() / "jpipe01.json";
  const std::string hint = "fix or delete that file; the job itself, on its host, is left as it is";
  struct Case {
    const char* name;
    // Puts the obstacle at path and returns false if that failed, which stops the test before the
    // lookup.
    std::function<bool()> put;
    std::string cause;
  };
  const Case cases[] = {
      {"a named pipe", [&] { return test::make_fifo(path); }, "a named pipe, not a regular file"},
      {"a folder", [&] { return std::filesystem::create_directory(path); }, "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the pipe of the first case, since create_directory cannot succeed over it. A path
    // that does not exist yet is no error here.
    std::filesystem::remove_all(path);
    ASSERT_TRUE(c.put());
    // An ordinary open of a pipe for reading blocks until a writer comes, and there is none, so
    // such a lookup would hang here.
    auto r = find_job(dir, "jpipe01");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error_with_hint(error_new(ErrorCode::Io, "read " + path_utf8(path) + ": " + c.cause), hint));
  }
}

TEST_F(JobStore, UnknownAndPathLikeIdsAreNotFound) {
  // A readable record one level above the jobs folder: joined unchecked, the id "../outside" would
  // lead straight to it.
  tmp.write("outside.json", R"({"id":"x","host":"h","command":"c","started_at":"s","remote_dir":"/r"})");
  for (const char* id : {"jnone12", "../outside", "", ".hidden", "a/b"}) {
    auto r = find_job(dir, id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().code, ErrorCode::NotFound);
    EXPECT_EQ(r.error().message, std::string("unknown job '") + id + "'");
    EXPECT_EQ(r.error().hint, "run `pelk job list --all`");
    // Removal gets the same ids, and the check after the loop shows that "../outside" deleted
    // nothing.
    remove_job_record(dir, id);
  }
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "outside.json"));
}

TEST_F(JobStore, LoadsOnlyJsonFilesOldestFirst) {
  // The later start is saved first, so the order expected below is not the order of saving.
  ASSERT_TRUE(save_job_record(dir, minimal("jzz", "2027-01-01T00:00:00Z")));
  ASSERT_TRUE(save_job_record(dir, minimal("jaa", "2026-01-01T00:00:00Z")));
  // The contents are copies of a valid record, so it is the names alone that keep these three out.
  tmp.write("jobs/jup.JSON", tmp.read("jobs/jaa.json"));
  tmp.write("jobs/.json", tmp.read("jobs/jaa.json"));
  tmp.write("jobs/jtxt.txt", tmp.read("jobs/jaa.json"));
  auto all = load_job_records(dir);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, "jaa");
  EXPECT_EQ((*all)[1].id, "jzz");

  // A missing jobs folder is an error, unlike a folder that holds no usable record.
  DataDir missing{tmp.path() / "nowhere"};
  auto none = load_job_records(missing);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, ErrorCode::Io);
}

TEST_F(JobStore, PrunesOnlyOldFinishedRecords) {
  using std::chrono::seconds;
  const auto month = seconds(30 * 86400);
  struct Case {
    const char* id;
    std::optional<std::string> state;
    std::string started_at;
    bool removed;
  };
  // Five seconds past the limit is enough, as ages only grow while the test runs; the young record
  // has 60 seconds to spare for the same reason. At 300 days, jrun and jnone stay because they are
  // not known to have finished. jbadts has finished but has no readable start, so its age is
  // unknown.
  const Case cases[] = {
      {"jold", "exited", ago(month + seconds(5)), true},
      {"jlost", "lost", ago(month + seconds(5)), true},
      {"jyoung", "exited", ago(month - seconds(60)), false},
      {"jrun", "running", ago(month * 10), false},
      {"jnone", std::nullopt, ago(month * 10), false},
      {"jbadts", "killed", "yesterday", false},
  };
  for (const auto& c : cases) {
    JobRecord r = minimal(c.id, c.started_at);
    r.last_state = c.state;
    ASSERT_TRUE(save_job_record(dir, r));
  }
  // Zero days removes nothing. It is tried first, while the old records are still there to be
  // wrongly removed.
  EXPECT_EQ(prune_old_job_records(dir, 0), 0u);
  EXPECT_EQ(prune_old_job_records(dir, 30), 2u);
  for (const auto& c : cases) EXPECT_EQ(exists(c.id), !c.removed) << c.id;
}

TEST(JobAge, CountsWholeSecondsAndNeverGoesNegative) {
  EXPECT_EQ(job_age_secs(minimal("j", "not a time")), 0u);
  EXPECT_EQ(job_age_secs(minimal("j", ago(std::chrono::seconds(-3600)))), 0u);
  const auto age = job_age_secs(minimal("j", ago(std::chrono::seconds(7200))));
  // Time can only pass between the stamp and the measurement, so 7200 is a firm lower bound; the
  // upper one allows 100 seconds for a slow machine.
  EXPECT_GE(age, 7200u);
  EXPECT_LE(age, 7300u);
}

}  // namespace
}  // namespace pelk
