// The root install script, run here by the local shell on a staged tree: complete files move into
// place (never a partial one), an identical file is only re-moded, a replaced file keeps its mode,
// and a record that fails does not stop the others.
#include "engine/transfer/copy_sudo.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace pelk::transfer {
namespace {

namespace fs = std::filesystem;

void write_all(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::uint32_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(SudoInstallScript, InstallsCompleteFilesAndReportsEachRecord) {
  test::TempDir dir("pelk-install");
  const fs::path stage = dir.path() / "stage";
  const fs::path dest = dir.path() / "dest";
  fs::create_directories(stage / "sub");
  fs::create_directories(dest);
  write_all(stage / "same", "same\n");
  write_all(dest / "same", "same\n");
  ::chmod((dest / "same").c_str(), 0600);
  write_all(stage / "changed", "new\n");
  write_all(dest / "changed", "old\n");
  ::chmod((dest / "changed").c_str(), 0600);
  write_all(stage / "sub" / "fresh", "fresh\n");
  const std::string longest(255, 'n');  // its partial file cannot be named after it
  write_all(stage / longest, "long\n");
  fs::create_symlink("fresh", stage / "sub" / "link");

  struct Case {
    std::optional<std::uint32_t> mode;
    std::optional<std::uint32_t> source_bits;  // carried by the file records
    std::uint32_t same_mode;
    std::uint32_t changed_mode;
    const char* fresh;  // later runs find it installed by the first
  };
  // The source's bits go on a file left alone and on one replaced, as on a new one.
  for (const Case& c : {Case{std::nullopt, std::nullopt, 0600, 0600, "NEW"}, Case{0640, std::nullopt, 0640, 0640, "SAME"},
                        Case{std::nullopt, 0604, 0604, 0604, "SAME"}}) {
    write_all(dest / "changed", "old\n");
    std::string manifest;
    const auto add = [&](char kind, const std::string& from, const std::string& to) {
      manifest += fmt::format("{}\n{}\n{}\n", kind, (stage / from).string(), (dest / to).string());
    };
    const auto add_file = [&](const std::string& from, const std::string& to) {
      if (!c.source_bits) return add('F', from, to);
      manifest += fmt::format("F {:o}\n{}\n{}\n", *c.source_bits, (stage / from).string(), (dest / to).string());
    };
    add('D', "sub", "sub");
    add_file("same", "same");
    add_file("changed", "changed");
    add('F', "sub/fresh", "sub/fresh");
    add('L', "sub/link", "sub/link");
    add('F', "missing", "gone");
    add('F', longest, longest);
    auto run =
        test::run_process({"sh", "-c", sudo_install_script(c.mode, stdin_expect_of(manifest))}, {.stdin_text = manifest});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::string d = dest.string();
    EXPECT_EQ(run.out, fmt::format("SAME {0}/same\nNEW {0}/changed\n{1} {0}/sub/fresh\nNEW {0}/sub/link\nERR {0}/gone\n"
                                   "{1} {0}/{2}\n",
                                   d, c.fresh, longest));
    EXPECT_EQ(test::read_file(dest / longest), "long\n");
    EXPECT_EQ(test::read_file(dest / "changed"), "new\n");
    EXPECT_EQ(mode_of(dest / "same"), c.same_mode);
    EXPECT_EQ(mode_of(dest / "changed"), c.changed_mode);
    EXPECT_EQ(test::read_file(dest / "sub" / "fresh"), "fresh\n");
    EXPECT_EQ(fs::read_symlink(dest / "sub" / "link"), "fresh");
    EXPECT_FALSE(fs::exists(dest / "gone"));
    for (const auto& entry : fs::recursive_directory_iterator(dest)) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(".pelk-part")) << entry.path();
    }
  }
}

struct stat lstat_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

void set_own_time(const fs::path& p, time_t t) {
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Root never writes through a link it did not make: links where the tree has a folder, a file or a
// link are replaced, the folder the user named is followed, new files keep setuid and setgid, and
// links and folders keep their own times.
TEST(SudoInstallScript, ReplacesLinksInTheWayAndKeepsBitsAndTimes) {
  test::TempDir dir("pelk-install-links");
  const fs::path victim = dir.path() / "victim";
  const fs::path stage = dir.path() / "stage";
  const fs::path real = dir.path() / "real";
  const fs::path named = dir.path() / "named";  // the destination the user gave: a link to `real`
  fs::create_directories(victim);
  write_all(victim / "f.txt", "victim");
  set_own_time(victim, 1400000000);
  fs::create_directories(stage / "x");
  fs::create_directories(stage / "sub");
  fs::create_directories(stage / "blocked");
  write_all(stage / "x" / "pwned", "pwned");
  write_all(stage / "y", "new y");
  write_all(stage / "s", "setuid");
  ::chmod((stage / "s").c_str(), 04755);
  fs::create_symlink("y", stage / "l");
  set_own_time(stage / "l", 1300000000);
  set_own_time(stage / "sub", 1500000000);
  write_all(stage / "blocked" / "f", "f");
  fs::create_directories(real / "blocked" / "f");  // a folder where a file goes
  fs::create_directory_symlink(real, named);
  fs::create_directory_symlink(victim, real / "x");
  fs::create_symlink(victim / "f.txt", real / "y");
  fs::create_directory_symlink(victim, real / "l");

  std::string manifest;
  const auto add = [&](const std::string& kind, const std::string& from, const std::string& to) {
    manifest += fmt::format("{}\n{}\n{}\n", kind, (stage / from).string(), (named / to).string());
  };
  manifest += fmt::format("R\n{}\n{}\n", stage.string(), named.string());
  add("D 755", "x", "x");
  add("D 750", "sub", "sub");
  add("D 755", "blocked", "blocked");
  add("F 644", "x/pwned", "x/pwned");
  add("F 644", "y", "y");
  add("F 4755", "s", "s");
  add("F 644", "blocked/f", "blocked/f");
  add("L", "l", "l");
  add("T", "sub", "sub");
  auto run = test::run_process({"sh", "-c", sudo_install_script(std::nullopt, stdin_expect_of(manifest))},
                               {.stdin_text = manifest});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string d = named.string();
  EXPECT_EQ(run.out, fmt::format("NEW {0}/x/pwned\nNEW {0}/y\nNEW {0}/s\nERR {0}/blocked/f\nNEW {0}/l\n", d));
  EXPECT_NE(run.err.find("blocked/f: is a directory"), std::string::npos) << run.err;

  EXPECT_EQ(test::read_file(victim / "f.txt"), "victim");
  EXPECT_EQ(lstat_of(victim).st_mtime, 1400000000);
  std::vector<std::string> in_victim;
  for (const auto& entry : fs::directory_iterator(victim)) in_victim.push_back(entry.path().filename().string());
  EXPECT_EQ(in_victim, std::vector<std::string>{"f.txt"});
  EXPECT_TRUE(fs::is_symlink(named));
  EXPECT_TRUE(S_ISDIR(lstat_of(real / "x").st_mode));
  EXPECT_EQ(test::read_file(real / "x" / "pwned"), "pwned");
  EXPECT_TRUE(S_ISREG(lstat_of(real / "y").st_mode));
  EXPECT_EQ(test::read_file(real / "y"), "new y");
  EXPECT_EQ(lstat_of(real / "s").st_mode & 07777, 04755u);
  EXPECT_EQ(fs::read_symlink(real / "l"), "y");
  EXPECT_EQ(lstat_of(real / "l").st_mtime, 1300000000);
  EXPECT_EQ(lstat_of(real / "sub").st_mode & 07777, 0750u);
  EXPECT_EQ(lstat_of(real / "sub").st_mtime, 1500000000);
  EXPECT_TRUE(fs::is_directory(real / "blocked" / "f"));
  for (const auto& entry : fs::recursive_directory_iterator(real)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".pelk-part")) << entry.path();
  }
}

}  // namespace
}  // namespace pelk::transfer
