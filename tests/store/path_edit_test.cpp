/*
 * Checks adding and removing folders in a marked block of a shell profile, and finding which copy
 * of the program a new terminal would run. The fixture gives each test its own temporary home,
 * with the profile inside it and a fixed system path. Edits go through add_to_user_path and
 * remove_from_user_path; results are then read back as raw bytes, as the parsed block value, or by
 * letting a real /bin/sh source the profile. The last way proves that the written line means to a
 * shell what the block value says.
 */
#include "store/path_edit.h"

#include <sys/stat.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

using test::TempDir;

class PathEdit : public ::testing::Test {
 protected:
  TempDir home;
  PathPlaces places{home / ".profile", "/usr/bin:/bin"};

  std::string profile() const { return home.read(".profile"); }
  // The read result is dereferenced unchecked, so call this only where the profile is expected to
  // parse. An inner nullopt means there is no block.
  std::optional<std::string> block_value() const { return *read_user_path_value(places.profile); }
  ino_t inode() const {
    struct stat st{};
    stat(places.profile.c_str(), &st);
    return st.st_ino;
  }
  // What a login shell's PATH becomes after reading the profile.
  std::string shell_path(const std::string& start) const {
    // The profile path travels as $1, with "sh" filling $0, so it needs no quoting inside the
    // script. printf %s adds no newline, which lets callers compare the output exactly.
    auto r = test::run_process({"/bin/sh", "-c", ". \"$1\"; printf %s \"$PATH\"", "sh", places.profile.string()},
                               {.env = {{"PATH", start}}, .cwd = home.path().string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
};

TEST_F(PathEdit, AddWritesOneBlockThatTheShellPutsFirstAndRemoveTakesItAway) {
  ASSERT_TRUE(add_to_user_path("/opt/pelk", places));
  EXPECT_EQ(block_value(), "/opt/pelk");
  EXPECT_EQ(shell_path("/usr/bin:/bin"), "/opt/pelk:/usr/bin:/bin");
  EXPECT_EQ(shell_path(""), "/opt/pelk");  // no empty entry, which would mean the current folder

  ASSERT_TRUE(remove_from_user_path("/opt/pelk", places));
  EXPECT_EQ(block_value(), std::nullopt);
  // The profile did not exist before `path add`, and nothing else was written into it.
  EXPECT_FALSE(std::filesystem::exists(places.profile));

  // A profile with anything else in it stays, even when that is only a blank line.
  home.write(".profile", "\n");
  ASSERT_TRUE(add_to_user_path("/opt/pelk", places));
  ASSERT_TRUE(remove_from_user_path("/opt/pelk", places));
  // Only a profile left completely empty is deleted; the single newline here is enough to keep the
  // file, and it must come back unchanged.
  EXPECT_EQ(profile(), "\n");
}

TEST_F(PathEdit, RemoveWithoutAProfileWritesNothing) {
  ASSERT_TRUE(remove_from_user_path("/opt/pelk", places));
  EXPECT_FALSE(std::filesystem::exists(places.profile));
  ASSERT_TRUE(add_to_user_path("/opt/pelk", places));
  auto before = inode();
  ASSERT_TRUE(add_to_user_path("/opt/pelk", places));  // already first: nothing written
  // The same inode number shows that the second add did not replace the file with a new one.
  EXPECT_EQ(inode(), before);
}

TEST_F(PathEdit, EverythingOutsideTheBlockIsKeptByteForByte) {
  const std::string head = "# my profile\r\nexport EDITOR=vi\r\n";
  const std::string tail = "umask 022";
  home.write(".profile", head + tail);
  ASSERT_TRUE(add_to_user_path("/opt/a", places));
  // The tail has no final newline, so one is added before the marker to start it on its own line.
  // The carriage returns in the head must survive.
  EXPECT_TRUE(profile().starts_with(head + tail + "\n# >>> pelk path >>>\n")) << profile();

  // A block in the middle is edited where it stands.
  home.write(".profile", head + profile().substr(head.size() + tail.size() + 1) + tail);
  // The file is now head, block, tail: the substr above skipped the head, the tail and the one
  // newline added between tail and block.
  ASSERT_TRUE(add_to_user_path("/opt/b", places));
  // A newly added folder goes ahead of those already in the block.
  EXPECT_EQ(block_value(), "/opt/b:/opt/a");
  EXPECT_TRUE(profile().starts_with(head + "# >>> pelk path >>>\n"));
  EXPECT_TRUE(profile().ends_with("# <<< pelk path <<<\n" + tail));
  EXPECT_EQ(shell_path("/bin"), "/opt/b:/opt/a:/bin");

  ASSERT_TRUE(remove_from_user_path("/opt/b", places));
  // Removal ignores case and a trailing slash, so /OPT/A/ takes away /opt/a. That was the last
  // entry, so the whole block goes and only the surrounding text is left.
  ASSERT_TRUE(remove_from_user_path("/OPT/A/", places));
  EXPECT_EQ(profile(), head + tail);
}

TEST_F(PathEdit, AFolderWithQuotesOrDollarsStaysLiteral) {
  // The single quote could end a single-quoted shell string early, and the $(...) would then run
  // as a command.
  const std::string odd = "/opt/it's $(touch pwned) \"pelk\"";
  ASSERT_TRUE(add_to_user_path(odd, places));
  EXPECT_EQ(block_value(), odd);
  EXPECT_EQ(shell_path("/bin"), odd + ":/bin");
  // The shell runs with home as its working directory, so an executed touch would leave its file
  // exactly here.
  EXPECT_FALSE(std::filesystem::exists(home / "pwned"));
}

TEST_F(PathEdit, AFolderThatWouldSplitIntoSeveralIsRefused) {
  // A colon separates PATH entries and a newline separates lines, so neither can be part of one
  // folder in the block.
  for (std::string bad : {"/opt/a:/tmp", "/opt/a\n/tmp"}) {
    auto r = add_to_user_path(bad, places);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::Io);
    EXPECT_TRUE(r.error().message.starts_with("cannot put ")) << r.error().message;
  }
  EXPECT_FALSE(std::filesystem::exists(places.profile));
}

TEST_F(PathEdit, ADamagedBlockIsReportedAndLeftAlone) {
  // In order: a start marker without an end, the markers reversed, an export line of another form,
  // a single quote that never closes, and two blocks in one file.
  const std::string damaged[] = {
      "# >>> pelk path >>>\nexport PATH=\"${PATH:+$PATH:}\"'/a'\n",
      "# <<< pelk path <<<\n# >>> pelk path >>>\n",
      "# >>> pelk path >>>\nexport PATH=/evil\n# <<< pelk path <<<\n",
      "# >>> pelk path >>>\nexport PATH=\"${PATH:+$PATH:}\"'/a\n# <<< pelk path <<<\n",
      "# >>> pelk path >>>\n# <<< pelk path <<<\n# >>> pelk path >>>\n# <<< pelk path <<<\n",
  };
  for (const auto& text : damaged) {
    home.write(".profile", text);
    auto r = add_to_user_path("/opt/pelk", places);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().code, ErrorCode::Io);
    // Adding has to read the current block first, so the failure is reported as a read error that
    // names the profile.
    EXPECT_TRUE(r.error().message.starts_with("read PATH from " + places.profile.string() + ": ")) << r.error().message;
    EXPECT_EQ(profile(), text);
  }
}

TEST_F(PathEdit, ALinkedProfileIsEditedWhereItLives) {
  auto real = home.write("dotfiles/profile", "# shared\n");
  std::filesystem::create_symlink(real, places.profile);
  ASSERT_TRUE(add_to_user_path("/opt/pelk", places));
  // Replacing the file at the link's own path would turn the link into a regular file and leave
  // the shared one unedited.
  EXPECT_TRUE(std::filesystem::is_symlink(places.profile));
  EXPECT_TRUE(test::read_file(real).starts_with("# shared\n# >>> pelk path >>>\n"));
}

TEST_F(PathEdit, LocateWalksTheBlockBeforeTheSystemPathAndTellsWhereTheFolderIs) {
  for (const char* d : {"sys1", "sys2", "user", "folder_named_pelk/pelk"}) std::filesystem::create_directories(home / d);
  home.write("sys2/pelk", "");
  home.write("user/pelk", "");
  const std::string sys1 = (home / "sys1").string(), sys2 = (home / "sys2").string(), user = (home / "user").string();
  // Four entries, of which only the last can match: a relative one, a folder whose "pelk" is
  // itself a directory, a folder without the program, and sys2 in quotes, which must be stripped.
  places.system_path = "bin:" + (home / "folder_named_pelk").string() + ":" + sys1 + ":\"" + sys2 + "\"";
  auto status = locate_program_on_new_terminal_path(user, places);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->on_user_path);
  EXPECT_EQ(status->new_terminals_run, std::filesystem::path(sys2 + "/pelk"));

  ASSERT_TRUE(add_to_user_path(user, places));
  status = locate_program_on_new_terminal_path(user, places);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->on_user_path);
  EXPECT_FALSE(status->on_system_path);
  // The block's folder comes first in a new terminal, ahead of the other copy.
  EXPECT_EQ(status->new_terminals_run, std::filesystem::path(user + "/pelk"));
  // The real shell must agree with the computed answer: its PATH has to start with the user folder
  // and a separator.
  EXPECT_EQ(shell_path(places.system_path).substr(0, user.size() + 1), user + ":");
  EXPECT_EQ(status->unclosed_quote, std::nullopt);

  ASSERT_TRUE(remove_from_user_path(user, places));
  ASSERT_TRUE(add_to_user_path("\"" + sys1, places));
  status = locate_program_on_new_terminal_path(sys2, places);
  ASSERT_TRUE(status);
  // Being listed and being found are separate answers: sys2 still stands in the system path,
  // although the search no longer reaches it.
  EXPECT_TRUE(status->on_system_path);
  EXPECT_EQ(status->new_terminals_run, std::nullopt);  // the open quote swallows the system's entries
  // The quoted sys2 piece holds two quotes and so is balanced, which leaves the block's entry as
  // the one to report.
  EXPECT_EQ(status->unclosed_quote, "\"" + sys1);
}

TEST_F(PathEdit, TheProfileKeepsItsModeAndANewOneIsReadable) {
  auto mode = [&] {
    struct stat st{};
    stat(places.profile.c_str(), &st);
    return st.st_mode & 0777;
  };
  ASSERT_TRUE(add_to_user_path("/opt/a", places));
  EXPECT_EQ(mode(), 0644u);
  // /opt/a stays in the block throughout, so no removal empties the block and deletes the profile.
  // In the 0640 round /opt/b is added and there is no /opt/c to remove, so that removal must leave
  // the mode alone too.
  for (mode_t kept : {0600, 0640, 0755}) {
    ::chmod(places.profile.c_str(), kept);
    ASSERT_TRUE(add_to_user_path(kept == 0640 ? "/opt/b" : "/opt/c", places));
    EXPECT_EQ(mode(), kept);
    ASSERT_TRUE(remove_from_user_path("/opt/c", places));
    EXPECT_EQ(mode(), kept);
  }
}

TEST_F(PathEdit, AnOlderAppendingBlockIsReadAndRewrittenToComeFirst) {
  const std::string head = "umask 022\n";
  const std::string older =
      "# >>> pelk path >>>\n# Written by `pelk path add` and `pelk path rm`; edits inside this block are replaced.\n"
      "export PATH=\"${PATH:+$PATH:}\"'/opt/pelk'\n# <<< pelk path <<<\n";
  home.write(".profile", head + older);
  EXPECT_EQ(block_value(), "/opt/pelk");
  ASSERT_TRUE(remove_from_user_path("/opt/other", places));  // nothing to take away: left as it was
  EXPECT_EQ(profile(), head + older);
  // The folder is already the first entry, but this block puts its folders after $PATH. Adding
  // must still rewrite it, so that /usr/bin:/opt/pelk becomes /opt/pelk:/usr/bin in the shell.
  ASSERT_TRUE(add_to_user_path("/opt/pelk", places));
  EXPECT_EQ(block_value(), "/opt/pelk");
  EXPECT_EQ(shell_path("/usr/bin"), "/opt/pelk:/usr/bin");
  EXPECT_TRUE(profile().starts_with(head));
}

}  // namespace
}  // namespace pelk
