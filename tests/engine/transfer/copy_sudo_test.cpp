// The root install script, run here by the local shell on a staged tree: complete files move into
// place (never a partial one), an identical file is only re-moded, a replaced file keeps its mode,
// and a record that fails does not stop the others.
#include "engine/transfer/copy_sudo.h"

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
    std::uint32_t same_mode;
    std::uint32_t changed_mode;
    const char* fresh;  // the second run finds it installed by the first
  };
  for (const Case& c : {Case{std::nullopt, 0600, 0600, "NEW"}, Case{0640, 0640, 0640, "SAME"}}) {
    write_all(dest / "changed", "old\n");
    std::string manifest;
    const auto add = [&](char kind, const std::string& from, const std::string& to) {
      manifest += fmt::format("{}\n{}\n{}\n", kind, (stage / from).string(), (dest / to).string());
    };
    add('D', "sub", "sub");
    add('F', "same", "same");
    add('F', "changed", "changed");
    add('F', "sub/fresh", "sub/fresh");
    add('L', "sub/link", "sub/link");
    add('F', "missing", "gone");
    add('F', longest, longest);
    auto run = test::run_process({"sh", "-c", sudo_install_script(c.mode)}, {.stdin_text = manifest});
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

}  // namespace
}  // namespace pelk::transfer
