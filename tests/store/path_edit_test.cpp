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
  std::optional<std::string> block_value() const { return *read_user_path_value(places.profile); }
  ino_t inode() const {
    struct stat st{};
    stat(places.profile.c_str(), &st);
    return st.st_ino;
  }
  // What a login shell's PATH becomes after reading the profile.
  std::string shell_path(const std::string& start) const {
    auto r = test::run_process({"/bin/sh", "-c", ". \"$1\"; printf %s \"$PATH\"", "sh", places.profile.string()},
                               {.env = {{"PATH", start}}, .cwd = home.path().string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
};

TEST_F(PathEdit, AddWritesOneBlockThatTheShellAppendsAndRemoveTakesItAway) {
  ASSERT_TRUE(add_to_user_path("/opt/pelk", places));
  EXPECT_EQ(block_value(), "/opt/pelk");
  EXPECT_EQ(shell_path("/usr/bin:/bin"), "/usr/bin:/bin:/opt/pelk");
  EXPECT_EQ(shell_path(""), "/opt/pelk");  // no empty entry, which would mean the current folder

  ASSERT_TRUE(remove_from_user_path("/opt/pelk", places));
  EXPECT_EQ(block_value(), std::nullopt);
  // The profile did not exist before `path add`, and nothing else was written into it.
  EXPECT_FALSE(std::filesystem::exists(places.profile));

  // A profile with anything else in it stays, even when that is only a blank line.
  home.write(".profile", "\n");
  ASSERT_TRUE(add_to_user_path("/opt/pelk", places));
  ASSERT_TRUE(remove_from_user_path("/opt/pelk", places));
  EXPECT_EQ(profile(), "\n");
}

TEST_F(PathEdit, RemoveWithoutAProfileWritesNothing) {
  ASSERT_TRUE(remove_from_user_path("/opt/pelk", places));
  EXPECT_FALSE(std::filesystem::exists(places.profile));
  ASSERT_TRUE(add_to_user_path("/opt/pelk", places));
  auto before = inode();
  ASSERT_TRUE(add_to_user_path("/opt/pelk", places));  // already first: nothing written
  EXPECT_EQ(inode(), before);
}

TEST_F(PathEdit, EverythingOutsideTheBlockIsKeptByteForByte) {
  const std::string head = "# my profile\r\nexport EDITOR=vi\r\n";
  const std::string tail = "umask 022";
  home.write(".profile", head + tail);
  ASSERT_TRUE(add_to_user_path("/opt/a", places));
  EXPECT_TRUE(profile().starts_with(head + tail + "\n# >>> pelk path >>>\n")) << profile();

  // A block in the middle is edited where it stands.
  home.write(".profile", head + profile().substr(head.size() + tail.size() + 1) + tail);
  ASSERT_TRUE(add_to_user_path("/opt/b", places));
  EXPECT_EQ(block_value(), "/opt/b:/opt/a");
  EXPECT_TRUE(profile().starts_with(head + "# >>> pelk path >>>\n"));
  EXPECT_TRUE(profile().ends_with("# <<< pelk path <<<\n" + tail));
  EXPECT_EQ(shell_path("/bin"), "/bin:/opt/b:/opt/a");

  ASSERT_TRUE(remove_from_user_path("/opt/b", places));
  ASSERT_TRUE(remove_from_user_path("/OPT/A/", places));
  EXPECT_EQ(profile(), head + tail);
}

TEST_F(PathEdit, AFolderWithQuotesOrDollarsStaysLiteral) {
  const std::string odd = "/opt/it's $(touch pwned) \"pelk\"";
  ASSERT_TRUE(add_to_user_path(odd, places));
  EXPECT_EQ(block_value(), odd);
  EXPECT_EQ(shell_path("/bin"), "/bin:" + odd);
  EXPECT_FALSE(std::filesystem::exists(home / "pwned"));
}

TEST_F(PathEdit, AFolderThatWouldSplitIntoSeveralIsRefused) {
  for (std::string bad : {"/opt/a:/tmp", "/opt/a\n/tmp"}) {
    auto r = add_to_user_path(bad, places);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::Io);
    EXPECT_TRUE(r.error().message.starts_with("cannot put ")) << r.error().message;
  }
  EXPECT_FALSE(std::filesystem::exists(places.profile));
}

TEST_F(PathEdit, ADamagedBlockIsReportedAndLeftAlone) {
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
    EXPECT_TRUE(r.error().message.starts_with("read PATH from " + places.profile.string() + ": ")) << r.error().message;
    EXPECT_EQ(profile(), text);
  }
}

TEST_F(PathEdit, ALinkedProfileIsEditedWhereItLives) {
  auto real = home.write("dotfiles/profile", "# shared\n");
  std::filesystem::create_symlink(real, places.profile);
  ASSERT_TRUE(add_to_user_path("/opt/pelk", places));
  EXPECT_TRUE(std::filesystem::is_symlink(places.profile));
  EXPECT_TRUE(test::read_file(real).starts_with("# shared\n# >>> pelk path >>>\n"));
}

TEST_F(PathEdit, LocateWalksTheSystemPathBeforeTheUsersAndTellsWhereTheFolderIs) {
  for (const char* d : {"sys1", "sys2", "user", "folder_named_pelk/pelk"}) std::filesystem::create_directories(home / d);
  home.write("sys2/pelk", "");
  home.write("user/pelk", "");
  const std::string sys1 = (home / "sys1").string(), sys2 = (home / "sys2").string(), user = (home / "user").string();
  places.system_path = "bin:" + (home / "folder_named_pelk").string() + ":" + sys1 + ":\"" + sys2 + "\"";
  ASSERT_TRUE(add_to_user_path(user, places));

  auto status = locate_program_on_new_terminal_path(user, places);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->on_user_path);
  EXPECT_FALSE(status->on_system_path);
  EXPECT_EQ(status->new_terminals_run, std::filesystem::path(sys2 + "/pelk"));
  EXPECT_EQ(status->unclosed_quote, std::nullopt);

  places.system_path = "\"" + sys1;
  status = locate_program_on_new_terminal_path(sys1, places);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->on_system_path);
  EXPECT_EQ(status->new_terminals_run, std::nullopt);  // the open quote swallows the user's entry
  EXPECT_EQ(status->unclosed_quote, "\"" + sys1);

  places.system_path = "";
  status = locate_program_on_new_terminal_path(user, places);
  EXPECT_EQ(status->new_terminals_run, std::filesystem::path(user + "/pelk"));
}

}  // namespace
}  // namespace pelk
