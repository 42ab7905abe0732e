// Every script that takes content on standard input and then puts it under a name, run by real
// dash and bash with that input cut short or changed on the way, as a channel cut partway leaves
// it: the file write (new and existing file), the root install of a sudo copy and a job's
// environment file. None may keep what arrived: the target stays as it was, nothing is left
// under a staging name, and the script says how much came.
#include "engine/files/stdin_guard.h"

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "engine/files/file_helpers.h"
#include "engine/jobs/job_launch.h"
#include "engine/jobs/job_status.h"
#include "engine/transfer/copy_sudo.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace pelk {
namespace {

namespace fs = std::filesystem;

void write_all(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// What reaches the script of the content it was told to expect.
struct Cut {
  std::string name;
  std::function<std::string(const std::string&)> arrived;
  std::string marker;  // on standard error
};

const std::vector<Cut>& cuts() {
  static const std::vector<Cut> table = {
      {"nothing", [](const std::string&) { return std::string(); }, "PELK_SHORT 0 "},
      {"half", [](const std::string& s) { return s.substr(0, s.size() / 2); }, "PELK_SHORT "},
      {"one byte short", [](const std::string& s) { return s.substr(0, s.size() - 1); }, "PELK_SHORT "},
      {"one byte changed",
       [](const std::string& s) {
         std::string changed = s;
         changed[changed.size() / 2] ^= 0x20;
         return changed;
       },
       "PELK_DAMAGED "},
  };
  return table;
}

// One script under test: it is built for `content` in `dir`, run with what arrived, then checked.
struct Target {
  std::string name;
  std::function<std::string(const fs::path& dir, const std::string& content)> script;
  std::function<void(const fs::path& dir)> prepare;
  std::function<void(const fs::path& dir)> unchanged;
  std::function<void(const fs::path& dir, const std::string& content)> whole;  // after the whole content
};

std::string big_content() {
  std::string s;
  for (int i = 0; s.size() < 200000; ++i) s += fmt::format("line {} of the new content\n", i);
  return s;
}

// Nothing in `dir` (recursively) whose name holds one of the staging marks.
void no_staging_left(const fs::path& dir) {
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(".pelk-tmp-"), std::string::npos) << entry.path();
    EXPECT_EQ(name.find(".part"), std::string::npos) << entry.path();
    EXPECT_EQ(name.find("pelk-install."), std::string::npos) << entry.path();
  }
}

JobRecord job_in(const fs::path& dir) {
  return JobRecord{.id = "jcut001", .host = "web", .command = "true", .started_at = "2026-01-01T00:00:00Z",
                   .remote_dir = (dir / "jobs").string(), .last_state = std::string("running")};
}

std::vector<Target> targets() {
  std::vector<Target> out;
  out.push_back({"file write, new file",
                 [](const fs::path& dir, const std::string& content) {
                   return write_script((dir / "f.txt").string(), {}, "cut001", stdin_expect_of(content));
                 },
                 [](const fs::path&) {},
                 [](const fs::path& dir) { EXPECT_FALSE(fs::exists(dir / "f.txt")); },
                 [](const fs::path& dir, const std::string& content) {
                   EXPECT_EQ(test::read_file(dir / "f.txt"), content);
                 }});
  out.push_back({"file write, existing file, with a backup",
                 [](const fs::path& dir, const std::string& content) {
                   return write_script((dir / "f.txt").string(), {.backup = true}, "cut002",
                                       stdin_expect_of(content));
                 },
                 [](const fs::path& dir) { write_all(dir / "f.txt", "old\n"); },
                 [](const fs::path& dir) { EXPECT_EQ(test::read_file(dir / "f.txt"), "old\n"); },
                 [](const fs::path& dir, const std::string& content) {
                   EXPECT_EQ(test::read_file(dir / "f.txt"), content);
                 }});
  out.push_back({"file write under a digest guard",
                 [](const fs::path& dir, const std::string& content) {
                   return write_script((dir / "f.txt").string(), {.expect_sha256 = sha256_hex("old\n")}, "cut003",
                                       stdin_expect_of(content));
                 },
                 [](const fs::path& dir) { write_all(dir / "f.txt", "old\n"); },
                 [](const fs::path& dir) { EXPECT_EQ(test::read_file(dir / "f.txt"), "old\n"); },
                 [](const fs::path& dir, const std::string& content) {
                   EXPECT_EQ(test::read_file(dir / "f.txt"), content);
                 }});
  // The sudo install's input is its list of staged files: one cut short installs none of them.
  out.push_back({"sudo install list",
                 [](const fs::path&, const std::string& content) {
                   return transfer::sudo_install_script(std::nullopt, stdin_expect_of(content), "cut-run");
                 },
                 [](const fs::path& dir) {
                   fs::create_directories(dir / "stage");
                   fs::create_directories(dir / "dest");
                   write_all(dir / "stage" / "a", "new a\n");
                   write_all(dir / "stage" / "b", "new b\n");
                   write_all(dir / "dest" / "a", "old a\n");
                 },
                 [](const fs::path& dir) {
                   EXPECT_EQ(test::read_file(dir / "dest" / "a"), "old a\n");
                   EXPECT_FALSE(fs::exists(dir / "dest" / "b"));
                 },
                 [](const fs::path& dir, const std::string&) {
                   EXPECT_EQ(test::read_file(dir / "dest" / "a"), "new a\n");
                   EXPECT_EQ(test::read_file(dir / "dest" / "b"), "new b\n");
                 }});
  out.push_back({"job environment file",
                 [](const fs::path& dir, const std::string& content) {
                   const JobRecord r = job_in(dir);
                   return build_job_launcher(r, "true", std::nullopt, job_file_path(r, "env"),
                                             stdin_expect_of(content));
                 },
                 [](const fs::path& dir) { fs::create_directories(dir / "jobs"); },
                 [](const fs::path& dir) {
                   // Nothing started: no environment file, no pid, no log.
                   EXPECT_TRUE(fs::is_empty(dir / "jobs"));
                 },
                 [](const fs::path& dir, const std::string&) {
                   // The job ran with its variables and removed their file: it wrote its exit code.
                   const JobRecord r = job_in(dir);
                   EXPECT_TRUE(test::wait_until([&] { return fs::exists(job_file_path(r, "exit")); }));
                   EXPECT_TRUE(test::wait_until([&] { return !fs::exists(job_file_path(r, "env")); }));
                 }});
  return out;
}

// The content each script is sent: its own kind of input, large enough that a cut can fall inside.
std::string content_for(const std::string& target, const fs::path& dir) {
  if (target == "sudo install list") {
    std::string list;
    for (const char* name : {"a", "b"}) {
      list += fmt::format("F\n{}\n{}\n", (dir / "stage" / name).string(), (dir / "dest" / name).string());
    }
    return list;
  }
  if (target == "job environment file") return build_env_file({{"TOKEN", std::string(5000, 's')}, {"B", "two"}});
  return big_content();
}

TEST(StdinGuard, ContentCutShortOrChangedIsNeverKept) {
  for (const char* shell : {"dash", "bash"}) {
    for (const Target& target : targets()) {
      for (const Cut& cut : cuts()) {
        SCOPED_TRACE(fmt::format("{}: {}: {}", shell, target.name, cut.name));
        test::TempDir dir("pelk-cut");
        const fs::path work = fs::canonical(dir.path());
        target.prepare(work);
        const std::string content = content_for(target.name, work);
        test::ProcessOptions options;
        options.stdin_text = cut.arrived(content);
        options.env["HOME"] = work.string();
        options.env["TMPDIR"] = work.string();
        options.cwd = work.string();
        auto run = test::run_process({shell, "-c", target.script(work, content)}, options);
        EXPECT_NE(run.exit_code, 0) << run.out;
        EXPECT_NE(run.err.find(cut.marker), std::string::npos) << run.err;
        target.unchanged(work);
        no_staging_left(work);
      }
    }
  }
}

// The same scripts with the whole content do their work: the guard refuses only what did not come.
TEST(StdinGuard, WholeContentIsKept) {
  for (const Target& target : targets()) {
    SCOPED_TRACE(target.name);
    test::TempDir dir("pelk-cut");
    const fs::path work = fs::canonical(dir.path());
    target.prepare(work);
    const std::string content = content_for(target.name, work);
    test::ProcessOptions options;
    options.stdin_text = content;
    options.env["HOME"] = work.string();
    options.env["TMPDIR"] = work.string();
    options.cwd = work.string();
    auto run = test::run_process({"sh", "-c", target.script(work, content)}, options);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    target.whole(work, content);
    no_staging_left(work);
  }
}

TEST(StdinGuard, DetailNamesWhatArrived) {
  EXPECT_EQ(stdin_guard_detail("PELK_SHORT 5 10\n"), "content arrived incomplete (got 5 of 10 bytes)");
  EXPECT_EQ(stdin_guard_detail("sudo: noise\nPELK_DAMAGED abc\n"), "content arrived damaged (sha256 abc)");
  EXPECT_EQ(stdin_guard_detail("cat: write error: No space left on device\n"), "");
}

}  // namespace
}  // namespace pelk
