// Operation record files: the id rule, the stored form, the recovery of records a stopped daemon left
// active, damaged files, and a folder that refuses the recovery's save.
#include "engine/operations/operation_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "platform/path_text.h"
#include "support/fifo.h"
#include "support/other_user.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

using test::read_file;
using test::TempDir;

// Member order matters: `dir` is built from the path of `temp`, so `temp` has to be declared
// first.
struct Store {
  TempDir temp{"pelk-ops"};
  DataDir dir{temp.path()};
  std::filesystem::path file(const std::string& id) const { return dir.operations_dir() / (id + ".json"); }
  // Plants raw text as a record file without going through save_operation_record, so a test can
  // hold content the store would not write itself. A second call for the same id replaces the
  // text.
  void put(const std::string& id, const std::string& text) const {
    std::filesystem::create_directories(dir.operations_dir());
    temp.write("operations/" + id + ".json", text);
  }
};

// The two hosts differ on purpose: one sent with both output paths, one not started with none, so
// a load that lost a host or a path fails the comparison. The id is not checked here, which lets
// IdRule hand bad ids to the save.
OperationRecord running(const std::string& id) {
  OperationRecord r{.id = id, .state = "running", .created_at = "2026-01-02T03:04:05.006+01:00",
                    .fingerprint = std::string(64, 'f')};
  r.hosts["web"] = {.state = "sent", .stdout_path = "/o/web-stdout-1.log", .stderr_path = "/o/web-stderr-1.log"};
  r.hosts["db"] = {.state = "not_started"};
  return r;
}

// The inode number stands for the file's identity, so a file swapped for a new one shows even when
// the text is the same. It is 0 when stat fails.
ino_t inode(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(OperationStore, IdRule) {
  Store s;
  const std::string usage = "operation id must be 1..80 letters, digits, '-' or '_'";
  // 80 characters is the longest id accepted; the second id covers both letter cases, a digit and
  // the two marks.
  for (std::string id : {std::string(80, 'a'), std::string("a-B_9")}) {
    auto p = operation_record_path(s.dir, id);
    ASSERT_TRUE(p) << id;
    EXPECT_EQ(*p, s.dir.operations_dir() / (id + ".json"));
  }
  // Each id breaks the rule in its own way: one character too long, empty, a dot, a path leading
  // out of the folder, a space, and é, whose two bytes are not ASCII letters.
  for (std::string id : {std::string(81, 'a'), std::string(), std::string("a.b"), std::string("../x"),
                         std::string("a b"), std::string("\xC3\xA9"), std::string("..")}) {
    EXPECT_EQ(operation_record_path(s.dir, id).error(), error_usage(usage)) << id;
    EXPECT_EQ(load_operation_record(s.dir, id).error(), error_usage(usage)) << id;
    OperationRecord r = running(id);
    EXPECT_EQ(save_operation_record(s.dir, r).error(), error_usage(usage)) << id;
  }
  // Every save above was refused, and the refusal has to come before the folder is created.
  EXPECT_FALSE(std::filesystem::exists(s.dir.operations_dir()));
}

TEST(OperationStore, SavedFileAndRoundTrip) {
  Store s;
  OperationRecord done = running("op1");
  // The state must be a final one: loading turns "running" into "unknown", so an active record
  // would not come back equal.
  done.state = "completed";
  done.hosts["web"].state = "completed";
  ASSERT_TRUE(save_operation_record(s.dir, done));
  // The text is compared byte for byte: "db" comes before "web" although it was added second, and
  // missing paths, result and error are written as null, not left out.
  EXPECT_EQ(read_file(s.file("op1")),
            R"({"id":"op1","state":"completed","created_at":"2026-01-02T03:04:05.006+01:00","hosts":{)"
            R"("db":{"state":"not_started","stdout_path":null,"stderr_path":null},)"
            R"("web":{"state":"completed","stdout_path":"/o/web-stdout-1.log","stderr_path":"/o/web-stderr-1.log"}},)"
            R"("result":null,"error":null,"fingerprint":")" + std::string(64, 'f') + R"("})");
  struct stat st{};
  ASSERT_EQ(::stat(s.file("op1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The folder the first record made is as private as the data folder's others.
  ASSERT_EQ(::stat(s.dir.operations_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(load_operation_record(s.dir, "op1"), done);
  // A progress save must store the same content as the default kind.
  ASSERT_TRUE(save_operation_record(s.dir, done, RecordSave::Progress));
  EXPECT_EQ(load_operation_record(s.dir, "op1"), done);
}

TEST(OperationStore, RecoveryOfActiveRecords) {
  Store s;
  const Error stopped = error_with_hint(
      error_new(ErrorCode::Remote, "daemon stopped before the final result was recorded; command may have run"),
      "inspect its effects; this operation will never be replayed");
  for (std::string state : {"running", "queued"}) {
    SCOPED_TRACE(state);
    OperationRecord r = running("op-" + state);
    r.state = state;
    // An error already in the record is replaced by the recovery's own, not kept beside it.
    r.error = error_new(ErrorCode::Io, "earlier");
    ASSERT_TRUE(save_operation_record(s.dir, r));
    auto loaded = load_operation_record(s.dir, r.id);
    ASSERT_TRUE(loaded);
    OperationRecord expected = r;
    expected.state = "unknown";
    expected.error = stopped;
    EXPECT_EQ(*loaded, expected);  // hosts, paths and fingerprint kept
    // The file is parsed directly, because a second load would do the recovery again and hide a
    // first one that was never saved.
    auto on_disk = operation_record_from_json_text(read_file(s.file(r.id)));
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(*on_disk, expected);
    // Taken after the recovery has written the file, so the next load finds "unknown" and has no
    // reason to save.
    ino_t before = inode(s.file(r.id));
    EXPECT_EQ(load_operation_record(s.dir, r.id), expected);
    EXPECT_EQ(inode(s.file(r.id)), before) << "a final record is not rewritten";
  }
  // States are matched exactly: "Running" with a capital is not an active state, so the record
  // comes back as it was saved.
  OperationRecord odd = running("odd");
  odd.state = "Running";
  ASSERT_TRUE(save_operation_record(s.dir, odd));
  EXPECT_EQ(load_operation_record(s.dir, "odd"), odd);
}

TEST(OperationStore, DamagedAndMissingFiles) {
  Store s;
  // Result and error may be absent; the fingerprint may not, as the first case shows by leaving
  // out just that.
  const std::string minimal = R"({"id":"x","state":"completed","created_at":"t","hosts":{},"fingerprint":"f"})";
  struct Case {
    std::string text;
    std::string message_start;
  };
  // The third record is "running" but carries another id. It has to be refused before recovery
  // could save it, which the unchanged text below confirms.
  const Case cases[] = {
      {R"({"id":"x","state":"completed","created_at":"t","hosts":{}})", "missing field `fingerprint`"},
      {minimal + " {}", "trailing characters"},
      {R"({"id":"y","state":"running","created_at":"t","hosts":{},"fingerprint":"f"})",
       "record id 'y' does not match the file's name"},
      {"", "EOF"},
  };
  for (const auto& c : cases) {
    s.put("x", c.text);
    auto r = load_operation_record(s.dir, "x");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().code, ErrorCode::Internal);
    EXPECT_TRUE(r.error().message.starts_with("json: " + path_utf8(s.file("x")) + ": " + c.message_start))
        << r.error().message;
    EXPECT_EQ(read_file(s.file("x")), c.text) << "a damaged file is left alone";
  }
  // An unknown member does not stop the load, but the record has no place for it, so the next save
  // drops it.
  s.put("x", R"({"extra":[1],"id":"x","state":"completed","created_at":"t","hosts":{},"fingerprint":"f"})");
  auto extra = load_operation_record(s.dir, "x");
  ASSERT_TRUE(extra);
  ASSERT_TRUE(save_operation_record(s.dir, *extra));
  EXPECT_EQ(read_file(s.file("x")).find("extra"), std::string::npos);

  EXPECT_EQ(load_operation_record(s.dir, "nope").error(), error_with_hint(error_new(ErrorCode::NotFound, "operation 'nope' not found"), "run `pelk op list`"));
  // A folder called dir.json exists, so the answer is a read failure and not NotFound.
  std::filesystem::create_directories(s.file("dir"));
  EXPECT_EQ(load_operation_record(s.dir, "dir").error().code, ErrorCode::Io);
}

TEST(OperationStore, DamagedRecordsNameTheirFileAndSayWhatToDo) {
  Store s;
  const auto path = path_utf8(s.file("x"));
  const std::string hint = "fix or delete that file; the operation is never run again either way";
  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: a sparse file just past the bound
    std::string message;              // its start
  };
  // Only the start of each message is compared, which leaves the parser's own wording open. The
  // oversized file's message has no "json: " in front, unlike those about its content.
  const Case cases[] = {
      {"not json", "{not json", "json: " + path + ": "},
      {"empty", "", "json: " + path + ": EOF"},
      {"not UTF-8", "{\"id\":\"x\xff\"}", "json: " + path + ": "},
      {"missing member", R"({"id":"x","state":"completed","created_at":"t","hosts":{}})",
       "json: " + path + ": missing field `fingerprint`"},
      {"another id", R"({"id":"y","state":"running","created_at":"t","hosts":{},"fingerprint":"f"})",
       "json: " + path + ": record id 'y' does not match the file's name"},
      {"oversized", std::nullopt, path + " is 268435457 bytes, more than the 256 MiB an operation record file may have"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.put("x", c.text.value_or(""));
    // put() has just made the file empty, and resizing needs it to exist. The size becomes
    // 268435456 + 1 = 268435457 bytes without that much being written.
    if (!c.text) std::filesystem::resize_file(s.file("x"), 256ull * 1024 * 1024 + 1);
    auto r = load_operation_record(s.dir, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::Internal);
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
    EXPECT_EQ(r.error().hint, hint);
  }
}

// A record that is there but cannot be read (a pipe or a folder in its place) is named, with what to
// do, at once: never waited on, never answered without its path.
TEST(OperationStore, ARecordThatCannotBeReadNamesItsFile) {
  Store s;
  const auto path = s.file("x");
  const std::string hint = "fix or delete that file; the operation is never run again either way";
  struct Case {
    const char* name;
    // Run inside the loop and not while the table is built, since both cases use the same path and
    // the earlier one must be gone first.
    std::function<bool()> put;
    std::string cause;
  };
  const Case cases[] = {
      {"a named pipe", [&] { return test::make_fifo(path); }, "a named pipe, not a regular file"},
      {"a folder", [&] { return std::filesystem::create_directory(path); }, "Is a directory"},
  };
  // Neither a pipe nor create_directory makes missing parent folders.
  std::filesystem::create_directories(s.dir.operations_dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path);
    ASSERT_TRUE(c.put());
    auto r = load_operation_record(s.dir, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error_with_hint(error_new(ErrorCode::Io, "read " + path_utf8(path) + ": " + c.cause), hint));
  }
}

TEST(OperationStore, RecoveryThatCannotSave) {
  Store s;
  ASSERT_TRUE(save_operation_record(s.dir, running("op")));
  // Another user must be able to reach and read the record, so that the load gets as far as the
  // save. Only the operations folder, at 0555, refuses new files.
  std::filesystem::permissions(s.temp.path(), std::filesystem::perms(0755));
  std::filesystem::permissions(s.dir.operations_dir(), std::filesystem::perms(0555));
  std::filesystem::permissions(s.file("op"), std::filesystem::perms(0644));
  // Reports by return value, 0 for passed, because it may run in a forked child whose test
  // expectations would not reach this process.
  auto check = [&] {
    auto r = load_operation_record(s.dir, "op");
    return !r && r.error().code == ErrorCode::Io ? 0 : 1;
  };
  // Root writes anywhere: then the load runs as another user, for whom the folder is read-only.
  int code = geteuid() == 0 ? test::wait_exit_code(test::fork_as_other_user(check)) : check();
  // Write permission is given back before the checks, since files cannot be removed from a
  // read-only folder.
  std::filesystem::permissions(s.dir.operations_dir(), std::filesystem::perms(0700));
  EXPECT_EQ(code, 0);
  // The failed recovery leaves the old record whole, still "running", so a later load can try
  // again.
  EXPECT_NE(read_file(s.file("op")).find(R"("state":"running")"), std::string::npos);
}

}  // namespace
}  // namespace pelk
