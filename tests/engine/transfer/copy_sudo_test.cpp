// The root install script, run here by the local shell on a staged tree, through perl and through
// the shell alone: complete files move into place (never a partial one), an identical file is only
// re-moded, a replaced file keeps its owner and mode, a record that fails does not stop the others,
// and both ways leave the same tree behind on every shape.
#include "engine/transfer/sudo_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/transfer/copy_scripts.h"
#include "support/process.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "support/tree_state.h"

namespace pelk::transfer {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the text is flushed and the file closed by the end of the
// statement. An existing file is truncated in place and keeps its mode; a missing parent folder
// goes unreported here and shows up only in a later check.
void write_all(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Follows links. The struct starts zeroed, so a path that cannot be read gives mode 0 instead of
// leftover memory.
std::uint32_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Each test walks this list, so that both ways of installing meet the same expectations.
const InstallRoad kRoads[] = {InstallRoad::Bulk, InstallRoad::Shell};

// The kind line of a record that sets a folder's time: T or U, the seconds, the same in UTC.
std::string time_record(char kind, std::uint32_t secs) { return fmt::format("{} {} {}", kind, secs, touch_stamp(secs)); }

const char* road_name(InstallRoad road) { return road == InstallRoad::Bulk ? "through perl" : "through the shell"; }

// Each road gets its own folder, but the three runs within a road share one destination. What a
// run leaves there, modes included, is where the next one starts.
TEST(SudoInstallScript, InstallsCompleteFilesAndReportsEachRecord) {
  for (const InstallRoad road : kRoads) {
  SCOPED_TRACE(road_name(road));
  test::TempDir dir("pelk-install");
  const fs::path stage = dir.path() / "stage";
  const fs::path dest = dir.path() / "dest";
  fs::create_directories(stage / "sub");
  fs::create_directories(dest);
  // Equal content with a tight mode on the destination: the install has no bytes to bring, so a
  // change of mode is all that can show.
  write_all(stage / "same", "same\n");
  write_all(dest / "same", "same\n");
  ::chmod((dest / "same").c_str(), 0600);
  write_all(stage / "changed", "new\n");
  write_all(dest / "changed", "old\n");
  ::chmod((dest / "changed").c_str(), 0600);
  write_all(stage / "sub" / "fresh", "fresh\n");
  // 255 bytes is the usual limit for one name, so a partial name made by adding anything to it
  // would be refused by the file system.
  const std::string longest(255, 'n');  // its partial file cannot be named after it
  write_all(stage / longest, "long\n");
  // The target is the bare text `fresh`, relative to the link's own folder. The check further down
  // reads the link's text, so a link copied as a file would fail it.
  fs::create_symlink("fresh", stage / "sub" / "link");

  // The expected modes build on each other. `same` starts at 0600, the second run's 0640 goes onto
  // it, and the third run, which has no mode of its own, must leave that 0640 and not apply the
  // 0604 in its record. The value 0604 appears nowhere else, so applying it by mistake would be
  // visible.
  struct Case {
    std::optional<std::uint32_t> mode;
    std::optional<std::uint32_t> source_bits;  // carried by the file records
    std::uint32_t same_mode;
    std::uint32_t changed_mode;
    const char* fresh;  // later runs find it installed by the first
  };
  // The copy's mode goes on a file left alone and on one replaced; the source's bits the records
  // carry go on a new file only: a file left alone and one replaced keep their own.
  for (const Case& c : {Case{std::nullopt, std::nullopt, 0600, 0600, "NEW"}, Case{0640, std::nullopt, 0640, 0640, "SAME"},
                        Case{std::nullopt, 0604, 0640, 0640, "SAME"}}) {
    // Puts the old content back so that every run has something to replace. Rewriting in place
    // keeps the mode the run before left, which is why the third case expects 0640 here and not
    // 0600.
    write_all(dest / "changed", "old\n");
    std::string manifest;
    // A record is three lines: the kind, the staged path and the destination path. Nothing is
    // escaped, so a path with a line break could not be written this way.
    const auto add = [&](char kind, const std::string& from, const std::string& to) {
      manifest += fmt::format("{}\n{}\n{}\n", kind, (stage / from).string(), (dest / to).string());
    };
    // With source bits the kind line grows an octal field, so 0604 is written as `F 604`; without
    // them the record is the plain `F` that the other files use.
    const auto add_file = [&](const std::string& from, const std::string& to) {
      if (!c.source_bits) return add('F', from, to);
      manifest += fmt::format("F {:o}\n{}\n{}\n", *c.source_bits, (stage / from).string(), (dest / to).string());
    };
    // The folder's record goes before those of the entries inside it, which need it to exist.
    add('D', "sub", "sub");
    add_file("same", "same");
    add_file("changed", "changed");
    add('F', "sub/fresh", "sub/fresh");
    add('L', "sub/link", "sub/link");
    // Nothing is staged under `missing`, so this record has to fail. It is placed before the long
    // name to show that the records after a failure are still carried out.
    add('F', "missing", "gone");
    add('F', longest, longest);
    // The script is told what to expect on its input, worked out from the very manifest that is
    // then piped in, so both must come from the same finished string.
    auto run = test::run_process({"sh", "-c", sudo_install_script(c.mode, stdin_expect_of(manifest), "r1", road)},
                                 {.stdin_text = manifest});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The expected output has one line per record, in manifest order, except that a folder already
    // standing gives none. So MADE leads the first run only, and the exit code stays 0 although
    // one record reports ERR.
    const std::string d = dest.string();
    // The first run makes the folder, the later ones find it.
    EXPECT_EQ(run.out, fmt::format("{3}SAME {0}/same\nNEW {0}/changed\n{1} {0}/sub/fresh\nNEW {0}/sub/link\nERR {0}/gone\n"
                                   "{1} {0}/{2}\n",
                                   d, c.fresh, longest,
                                   c.fresh == std::string_view("NEW") ? fmt::format("MADE {}/sub\n", d) : ""));
    EXPECT_EQ(test::read_file(dest / longest), "long\n");
    EXPECT_EQ(test::read_file(dest / "changed"), "new\n");
    EXPECT_EQ(mode_of(dest / "same"), c.same_mode);
    EXPECT_EQ(mode_of(dest / "changed"), c.changed_mode);
    EXPECT_EQ(test::read_file(dest / "sub" / "fresh"), "fresh\n");
    EXPECT_EQ(fs::read_symlink(dest / "sub" / "link"), "fresh");
    EXPECT_FALSE(fs::exists(dest / "gone"));
    // Searches the whole destination, subfolders included, because a partial file may be left
    // beside any of the files, the failed one too.
    for (const auto& entry : fs::recursive_directory_iterator(dest)) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(".pelk-part")) << entry.path();
    }
  }
  }
}

// Describes the link itself and not what it points at, which is how the checks tell a real folder
// or file from a link to one. A missing path gives all zeros, which is neither kind.
struct stat lstat_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

// Sets access and modification time to a whole second, on a link itself where the path is one.
// Call it after the last write to a file or the last entry made in a folder, since either would
// move the time again.
void set_own_time(const fs::path& p, time_t t) {
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Root never writes through a link it did not make: links where the tree has a folder, a file or a
// link are replaced, the folder the user named is followed, new files keep setuid and setgid, and
// links and folders keep their own times.
TEST(SudoInstallScript, ReplacesLinksInTheWayAndKeepsBitsAndTimes) {
  for (const InstallRoad road : kRoads) {
  SCOPED_TRACE(road_name(road));
  test::TempDir dir("pelk-install-links");
  const fs::path victim = dir.path() / "victim";
  const fs::path stage = dir.path() / "stage";
  const fs::path real = dir.path() / "real";
  const fs::path named = dir.path() / "named";  // the destination the user gave: a link to `real`
  fs::create_directories(victim);
  write_all(victim / "f.txt", "victim");
  // Set once `f.txt` is in place, because making an entry moves a folder's time. Any entry later
  // added or removed through a link would show as a time other than 1400000000.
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
  // The file's place is taken by a folder of the same name, so this one record must fail while the
  // rest go through.
  fs::create_directories(real / "blocked" / "f");  // a folder where a file goes
  fs::create_directory_symlink(real, named);
  // This link and the next two lead out to the victim from where the tree has a folder, a file and
  // a link. Following any of them would write outside the destination.
  fs::create_directory_symlink(victim, real / "x");
  fs::create_symlink(victim / "f.txt", real / "y");
  fs::create_directory_symlink(victim, real / "l");

  std::string manifest;
  // Destinations are spelled through `named`, the link the user gave, so every path crosses a link
  // that has to be followed before reaching those that must be replaced.
  const auto add = [&](const std::string& kind, const std::string& from, const std::string& to) {
    manifest += fmt::format("{}\n{}\n{}\n", kind, (stage / from).string(), (named / to).string());
  };
  // The R record pairs the two roots and prints no line of its own. It goes first, ahead of the
  // records for what lies below them.
  manifest += fmt::format("R\n{}\n{}\n", stage.string(), named.string());
  add("D 755", "x", "x");
  add("D 750", "sub", "sub");
  add("D 755", "blocked", "blocked");
  add("F 644", "x/pwned", "x/pwned");
  add("F 644", "y", "y");
  add("F 4755", "s", "s");
  add("F 644", "blocked/f", "blocked/f");
  add("L", "l", "l");
  // The time goes on after the entries, since anything made in the folder later would move it. A
  // time record prints nothing on success.
  add(time_record('T', 1500000000), "sub", "sub");
  auto run = test::run_process({"sh", "-c", sudo_install_script(std::nullopt, stdin_expect_of(manifest), "r1", road)},
                               {.stdin_text = manifest});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string d = named.string();
  EXPECT_EQ(run.out,
            fmt::format("MADE {0}/x\nMADE {0}/sub\nNEW {0}/x/pwned\nNEW {0}/y\nNEW {0}/s\nERR {0}/blocked/f\nNEW {0}/l\n", d));
  // The output line says only that the record failed; the reason is on the error stream.
  EXPECT_NE(run.err.find("blocked/f: is a directory"), std::string::npos) << run.err;

  // The victim must be exactly as it was: same content, same folder time, and no entry beyond its
  // one file.
  EXPECT_EQ(test::read_file(victim / "f.txt"), "victim");
  EXPECT_EQ(lstat_of(victim).st_mtime, 1400000000);
  std::vector<std::string> in_victim;
  for (const auto& entry : fs::directory_iterator(victim)) in_victim.push_back(entry.path().filename().string());
  EXPECT_EQ(in_victim, std::vector<std::string>{"f.txt"});
  EXPECT_TRUE(fs::is_symlink(named));
  // Checked without following links, since the old link to the victim would also have passed as a
  // folder.
  EXPECT_TRUE(S_ISDIR(lstat_of(real / "x").st_mode));
  EXPECT_EQ(test::read_file(real / "x" / "pwned"), "pwned");
  EXPECT_TRUE(S_ISREG(lstat_of(real / "y").st_mode));
  EXPECT_EQ(test::read_file(real / "y"), "new y");
  EXPECT_EQ(lstat_of(real / "s").st_mode & 07777, 04755u);
  // `mv` onto a link that leads to a folder normally moves into that folder, so a careless
  // replacement would have put the new link inside the victim and left this one pointing there.
  EXPECT_EQ(fs::read_symlink(real / "l"), "y");
  EXPECT_EQ(lstat_of(real / "l").st_mtime, 1300000000);
  EXPECT_EQ(lstat_of(real / "sub").st_mode & 07777, 0750u);
  EXPECT_EQ(lstat_of(real / "sub").st_mtime, 1500000000);
  EXPECT_TRUE(fs::is_directory(real / "blocked" / "f"));
  for (const auto& entry : fs::recursive_directory_iterator(real)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".pelk-part")) << entry.path();
  }
  }
}

// What the bulk install does on each shape is what the shell's loop does: the same tree (kind, bits,
// owner, times, content), the same line per record, the same exit. Runs as root, as the install does.
TEST(SudoInstallScript, PerlAndTheShellLeaveTheSameTreeOnEveryShape) {
  // Giving files to another account needs root, and without it the owners could not be compared.
  if (::geteuid() != 0) GTEST_SKIP() << "the install runs as root (owners)";
  test::SmallDisk small_disk(1u << 20);
  // One starting situation, built anew for each road. The rows hold no expected result: the two
  // roads are compared with each other, so a row may include records that fail.
  struct Shape {
    const char* name;
    // Makes the staged entries below `stage` and what stands below `dest` before the install, and
    // returns the records (with STAGE and DEST for the two folders).
    std::function<std::string(const fs::path& stage, const fs::path& dest)> make;
    std::optional<std::uint32_t> mode;
    bool small_disk = false;  // the destination has no room for what the records write
  };
  // The time is set last because writing the content would move it. `uid` serves as the group too,
  // and missing parent folders are made along the way without a time of their own.
  const auto file = [](const fs::path& p, const std::string& text, mode_t mode, time_t t, uid_t uid = 0) {
    fs::create_directories(p.parent_path());
    write_all(p, text);
    ::chmod(p.c_str(), mode);
    ::chown(p.c_str(), uid, uid);
    set_own_time(p, t);
  };
  // The kind may carry further fields on its line, such as octal bits or the output of
  // `time_record`.
  const auto rec = [](const std::string& kind, const fs::path& from, const fs::path& to) {
    return fmt::format("{}\n{}\n{}\n", kind, from.string(), to.string());
  };
  const Shape shapes[] = {
      {"new files, folders and a link in a new tree",
       [&](const fs::path& stage, const fs::path& dest) {
         fs::create_directories(stage / "t" / "sub");
         file(stage / "t" / "a", "a\n", 0640, 1400000000);
         file(stage / "t" / "sub" / "s", "s\n", 04755, 1400000100);
         file(stage / "t" / "sub" / "in" / "i", "i\n", 0644, 1400000150);  // a folder made in a setgid one
         set_own_time(stage / "t" / "sub" / "in", 1400000160);
         fs::create_symlink("../a", stage / "t" / "sub" / "l");
         set_own_time(stage / "t" / "sub" / "l", 1400000200);
         // Set after the last entry in `sub` was made; the chmod that follows does not touch the
         // modification time.
         set_own_time(stage / "t" / "sub", 1400000300);
         ::chmod((stage / "t" / "sub").c_str(), 02750);
         // Order matters here: a folder comes before what goes into it, and its T record after the
         // last entry made in it. `in` is closed off before `sub`, and the root's U record ends
         // the list.
         return rec("R", stage / "t", dest / "t") + rec("D 02750", stage / "t" / "sub", dest / "t" / "sub") +
                rec("D 00755", stage / "t" / "sub" / "in", dest / "t" / "sub" / "in") +
                rec("F 644", stage / "t" / "sub" / "in" / "i", dest / "t" / "sub" / "in" / "i") +
                rec(time_record('T', 1400000160), stage / "t" / "sub" / "in", dest / "t" / "sub" / "in") +
                rec("F 640", stage / "t" / "a", dest / "t" / "a") + rec("F 4755", stage / "t" / "sub" / "s", dest / "t" / "sub" / "s") +
                rec("L", stage / "t" / "sub" / "l", dest / "t" / "sub" / "l") + rec(time_record('T', 1400000300), stage / "t" / "sub", dest / "t" / "sub") +
                rec(time_record('U', 1400000400), stage / "t", dest / "t");
       }},
      {"identical, changed and replaced files over what stands there, owned by another account",
       [&](const fs::path& stage, const fs::path& dest) {
         file(stage / "same", "same\n", 0644, 1400000000);
         file(dest / "same", "same\n", 0600, 1300000000, 4321);
         file(stage / "changed", "new\n", 0644, 1400000000);
         file(dest / "changed", "old content\n", 04710, 1300000000, 4321);
         // Both files are 5 bytes long and carry the same time, so only reading the bytes tells
         // `abcd` from `wxyz`. A comparison by size and time would wrongly take them for
         // identical.
         file(stage / "same-size", "abcd\n", 0644, 1400000000);
         file(dest / "same-size", "wxyz\n", 0640, 1400000000, 4321);
         file(stage / "fresh", "fresh\n", 0600, 1400000000);
         return rec("F 644", stage / "same", dest / "same") + rec("F 644", stage / "changed", dest / "changed") +
                rec("F 644", stage / "same-size", dest / "same-size") + rec("F 600", stage / "fresh", dest / "fresh");
       }},
      {"with --mode",
       [&](const fs::path& stage, const fs::path& dest) {
         file(stage / "same", "same\n", 0644, 1400000000);
         file(dest / "same", "same\n", 0600, 1300000000, 4321);
         file(stage / "new", "new\n", 0644, 1400000000);
         file(stage / "changed", "changed\n", 0644, 1400000000);
         file(dest / "changed", "old\n", 0600, 1300000000, 4321);
         fs::create_directories(stage / "d");
         set_own_time(stage / "d", 1400000000);
         // These D and F records carry no bits, so the mode comes from the script's own argument,
         // the 0750 at the end of this row.
         return rec("D", stage / "d", dest / "d") + rec("F", stage / "same", dest / "same") +
                rec("F", stage / "new", dest / "d" / "new") + rec("F", stage / "changed", dest / "changed") +
                rec(time_record('T', 1400000000), stage / "d", dest / "d");
       },
       0750},
      {"links, folders, special files and folders in the way",
       [&](const fs::path& stage, const fs::path& dest) {
         // Stands beside the destination, so the links below lead out of the tree being installed.
         const fs::path victim = dest.parent_path() / "victim";
         file(victim / "v", "victim\n", 0644, 1300000000);
         file(stage / "f-over-link", "f\n", 0644, 1400000000);
         fs::create_symlink(victim / "v", dest / "f-over-link");
         fs::create_directories(stage / "d-over-link");
         fs::create_directory_symlink(victim, dest / "d-over-link");
         // Nothing named `target` exists, so the staged link dangles and can only be carried over
         // as text.
         fs::create_symlink("target", stage / "l-over-link");
         fs::create_symlink(victim, dest / "l-over-link");
         file(stage / "f-over-folder", "f\n", 0644, 1400000000);
         // This folder has something in it and the one under `l-over-folder` is empty, as an empty
         // folder could be removed or replaced where a full one cannot.
         file(dest / "f-over-folder" / "inside", "kept\n", 0644, 1300000000);
         fs::create_symlink("target", stage / "l-over-folder");
         fs::create_directories(dest / "l-over-folder");
         // A fifo stands where this file goes. Opening one to read blocks until a writer comes, so
         // a road that compared contents without looking at the kind first would hang.
         file(stage / "f-over-fifo", "f\n", 0644, 1400000000);
         ::mkfifo((dest / "f-over-fifo").c_str(), 0644);
         file(stage / "d-over-file" / "x", "x\n", 0644, 1400000000);
         file(dest / "d-over-file", "a file\n", 0644, 1300000000);
         set_own_time(stage / "d-over-link", 1400000000);
         set_own_time(stage / "d-over-file", 1400000000);
         return rec("F 644", stage / "f-over-link", dest / "f-over-link") + rec("D 755", stage / "d-over-link", dest / "d-over-link") +
                rec("L", stage / "l-over-link", dest / "l-over-link") + rec("F 644", stage / "f-over-folder", dest / "f-over-folder") +
                rec("L", stage / "l-over-folder", dest / "l-over-folder") + rec("F 644", stage / "f-over-fifo", dest / "f-over-fifo") +
                rec("D 755", stage / "d-over-file", dest / "d-over-file") +
                rec("F 644", stage / "d-over-file" / "x", dest / "d-over-file" / "x") +
                rec(time_record('T', 1400000000), stage / "d-over-link", dest / "d-over-link") +
                rec(time_record('T', 1400000000), stage / "d-over-file", dest / "d-over-file");
       }},
      {"odd names: blanks, quotes, a dash first, a long name, a staged file gone",
       [&](const fs::path& stage, const fs::path& dest) {
         // Each name trips a different shell habit: `read` trims outer blanks and eats backslashes
         // unless told not to, an unquoted or re-evaluated `$HOME` or backquote expands, and 255
         // bytes leave no room for a longer partial name. Each file holds its own name, so
         // mixed-up contents would show.
         const std::string names[] = {" lead and trail ", "it's \"quoted\" $HOME `x`", "-dash", std::string(255, 'n'), "\\back"};
         std::string records;
         for (const auto& name : names) {
           file(stage / name, name + "\n", 0644, 1400000000);
           records += rec("F 644", stage / name, dest / name);
         }
         return records + rec("F 644", stage / "missing", dest / "gone") + rec("L", stage / "missing", dest / "gone-link");
       }},
      {"leftovers of a run that is over",
       [&](const fs::path& stage, const fs::path& dest) {
         // One leftover is a plain file and the other a folder with something in it, so the X
         // records meet both kinds.
         file(dest / ".~old-run.pelk-part", "partial\n", 0600, 1300000000);
         file(dest / ".t~old-run.pelk-part" / "inside", "staged\n", 0600, 1300000000);
         file(stage / "a", "a\n", 0644, 1400000000);
         return rec("X", stage, dest / ".~old-run.pelk-part") + rec("X", stage, dest / ".t~old-run.pelk-part") +
                rec("F 644", stage / "a", dest / "a");
       }},
      {"a full disk",
       [&](const fs::path& stage, const fs::path& dest) {
         // 2 MiB is twice the size asked for the small disk, so this file cannot fit even on an
         // empty one. `kept` tests a replacement without room, and `small` a new file of a few
         // bytes.
         file(stage / "big", std::string(2u << 20, 'b'), 0644, 1400000000);
         file(stage / "small", "small\n", 0644, 1400000000);
         file(dest / "kept", "kept\n", 0644, 1300000000);
         file(stage / "kept", "new kept\n", 0644, 1400000000);
         return rec("F 644", stage / "big", dest / "big") + rec("F 644", stage / "kept", dest / "kept") +
                rec("F 644", stage / "small", dest / "small");
       },
       std::nullopt, true},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    if (shape.small_disk && !small_disk.mounted()) {
      fmt::print(stderr, "row skipped: a small tmpfs cannot be mounted here\n");
      continue;
    }
    // Index 0 holds the run through perl and index 1 the one through the shell.
    std::map<std::string, std::string> states[2];
    std::string outputs[2];
    int exits[2] = {0, 0};
    for (const InstallRoad road : kRoads) {
      const int i = road == InstallRoad::Bulk ? 0 : 1;
      test::TempDir dir("pelk-install-same");
      const fs::path stage = dir.path() / "stage";
      const fs::path dest = (shape.small_disk ? small_disk.path() : dir.path()) / "dest";
      // The small disk's path is the same for both roads and shapes, so whatever stood there must
      // go first; in a fresh temporary folder this finds nothing.
      fs::remove_all(dest);
      fs::create_directories(stage);
      fs::create_directories(dest);
      // Built again for each road, because the first install has already changed its destination.
      const std::string manifest = shape.make(stage, dest);
      // What the shape made without a time of its own gets one, so that the two runs compare.
      for (const fs::path& root : {stage, dest}) {
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
          // The latest time a shape sets is 1400000400, so anything above 1500000000 came from the
          // clock and would differ between the two runs.
          if (lstat_of(entry.path()).st_mtime > 1500000000) set_own_time(entry.path(), 1350000000);
        }
      }
      // Filled only now, after the shape has put its own files there; earlier, they would have
      // found no room themselves.
      if (shape.small_disk) small_disk.fill();
      auto run = test::run_process({"sh", "-c", sudo_install_script(shape.mode, stdin_expect_of(manifest), "r1", road)},
                                   {.stdin_text = manifest});
      // Recorded and not required to be 0, since some shapes have records that fail; only a
      // difference between the roads counts.
      exits[i] = run.exit_code;
      outputs[i] = run.out;
      // The paths of this run's folders stand as one name in either run.
      for (std::size_t at = outputs[i].find(dest.string()); at != std::string::npos; at = outputs[i].find(dest.string(), at)) {
        // `MADE <folder>/sub` becomes `MADE DEST/sub`. Without this the outputs would differ by
        // the temporary folder's name alone.
        outputs[i].replace(at, dest.string().size(), "DEST");
      }
      states[i] = test::tree_state(dest);
      // Must follow the reading of the tree's state; it frees the disk for the next run.
      if (shape.small_disk) fs::remove_all(dest);
    }
    EXPECT_EQ(exits[0], exits[1]);
    EXPECT_EQ(outputs[0], outputs[1]);
    EXPECT_EQ(states[0], states[1]) << "through perl:" << test::tree_state_lines(states[0])
                                   << "\nthrough the shell:" << test::tree_state_lines(states[1]);
    // Two empty states would be equal, so this keeps a run that installed nothing on either road
    // from passing.
    EXPECT_FALSE(states[0].empty());
  }
}

}  // namespace
}  // namespace pelk::transfer
