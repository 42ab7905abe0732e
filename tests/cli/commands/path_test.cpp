// `pelk path` through the real binary, with a home folder and a PATH of the test's own, so the
// login script it edits is a throwaway one.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/pelk_home.h"

namespace pelk::test {
namespace {

// Runs the real binary through pelk(), which points HOME at a temporary folder and PATH at a list
// the test picks. What `path add` writes lands in that folder's .profile, so later runs within one
// test see it, while the next test starts with a new fixture. Expected texts are put together from
// dir, the folder of the binary under test, and from pelk_binary().
class PathCommand : public ::testing::Test {
 protected:
  PelkHome home;
  TempDir user{"pelk-user"};
  std::string dir = std::filesystem::path(pelk_binary()).parent_path().string();

  ProcessResult pelk(std::vector<std::string> args, const std::string& path = "/usr/bin:/bin") {
    return home.run(std::move(args), "", {{"HOME", user.path().string()}, {"PATH", path}});
  }
};

TEST_F(PathCommand, StatusOffThePathHintsAtAdd) {
  auto r = pelk({"path"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, dir + ": not on PATH\nnew terminals run: no pelk\nhint: `pelk path add` makes new terminals run this one\n");
  auto json = nlohmann::ordered_json::parse(pelk({"--json", "path", "status"}).out);
  std::vector<std::string> keys;
  // ordered_json keeps the keys as they were printed, so the comparison pins their order as well
  // as their names.
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"dir", "on_user_path", "on_system_path", "new_terminals_run", "effective",
                                            "unclosed_quote"}));
  EXPECT_EQ(json["dir"], dir);
  EXPECT_TRUE(json["new_terminals_run"].is_null());
  EXPECT_EQ(json["effective"], false);
  EXPECT_TRUE(json["unclosed_quote"].is_null());
}

TEST_F(PathCommand, AddThenRemoveWhileAnotherCopyStaysOnThePath) {
  auto added = pelk({"path", "add"});
  EXPECT_EQ(added.exit_code, 0) << added.err;
  EXPECT_EQ(added.out, dir + ": on PATH\nnew terminals run: " + pelk_binary() +
                           "\nalready running terminals/agents keep their old PATH; restart them\n");
  // The login script itself must name the folder; the printed answer alone would not prove that
  // anything was written.
  EXPECT_NE(read_file(user.path() / ".profile").find(dir), std::string::npos);
  auto json = nlohmann::ordered_json::parse(pelk({"--json", "path"}).out);
  EXPECT_EQ(json["on_user_path"], true);
  EXPECT_EQ(json["effective"], true);

  // The stub stands for a second copy and gets its execute bit so that a PATH search can pick it.
  auto other = user.write("other/pelk", "#!/bin/sh\n");
  ::chmod(other.c_str(), 0755);
  const std::string path = "/usr/bin:" + other.parent_path().string();
  auto removed = pelk({"path", "rm"}, path);
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.out, dir + ": not on PATH\nnew terminals run: " + other.string() +
                             "\nalready running terminals/agents keep their old PATH; restart them\n");
  // The other copy comes first now: this build is not what new terminals run.
  EXPECT_NE(pelk({"path"}, path).out.find("hint: `pelk path add`"), std::string::npos);
}

TEST_F(PathCommand, AddMakesNewTerminalsRunThisOneOverAnotherCopyAndKeepsTheProfilesMode) {
  auto other = user.write("other/pelk", "#!/bin/sh\n");
  ::chmod(other.c_str(), 0755);
  const auto profile = user.write(".profile", "umask 022\n");
  ::chmod(profile.c_str(), 0644);
  const std::string path = "/usr/bin:" + other.parent_path().string();
  // The starting point: before the add, the other copy is the one that wins.
  EXPECT_NE(pelk({"path"}, path).out.find("new terminals run: " + other.string() + "\n"), std::string::npos);
  auto added = pelk({"path", "add"}, path);
  EXPECT_EQ(added.exit_code, 0) << added.err;
  EXPECT_EQ(added.out, dir + ": on PATH\nnew terminals run: " + pelk_binary() +
                           "\nalready running terminals/agents keep their old PATH; restart them\n");
  struct stat st{};
  ASSERT_EQ(::stat(profile.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions, which must still be
  // the 0644 set before the add.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(PathCommand, AnUnclosedQuoteIsNoted) {
  const std::string path = "/usr/bin:\"/opt/x:/bin";
  auto r = pelk({"path"}, path);
  // The quote opens in the second entry and is not closed, yet the note ends at the next colon:
  // `"/opt/x` is reported and `/bin` is not part of it.
  EXPECT_NE(r.out.find("\nnote: PATH entry with an unclosed quote breaks later entries in cmd.exe: \"/opt/x\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(nlohmann::ordered_json::parse(pelk({"--json", "path"}, path).out)["unclosed_quote"], "\"/opt/x");
}

}  // namespace
}  // namespace pelk::test
