// After an install, the agents' `pelk` skill files are brought in line with the new release, but
// only those written for this copy of the program.
#include <gtest/gtest.h>

#include "cli/commands/update.h"
#include "cli/guide/skills.h"
#include "support/temp_dir.h"

namespace pelk::cli {
namespace {

using pelk::test::TempDir;

// Three agents start with one file each: claude-code has an old one naming this program, codex an
// old one naming `/other/pelk`, cursor one that already matches. Only the first may be rewritten
// and reported.
TEST(UpdatePostInstall, RewritesOnlyThisProgramsOutdatedSkills) {
  TempDir program{"pelk-program"}, home{"pelk-home"};
  const std::string fresh = guide::render_main_skill_file(program / "pelk");
  // The search for the line break starts at the `Executable:` line, so the cut keeps the text
  // through this program's path. The old file is thus still recognisable as ours while the manual
  // below it differs from the fresh one.
  const auto line_end = fresh.find('\n', fresh.find("Executable: `"));
  const std::string ours_outdated = fresh.substr(0, line_end) + "\nan older manual\n";
  const std::string elsewhere = "---\nname: pelk\n---\n\nExecutable: `/other/pelk`\nan older manual\n";
  const auto* claude = guide::find_skill_agent("claude-code");
  const auto* codex = guide::find_skill_agent("codex");
  const auto* cursor = guide::find_skill_agent("cursor");
  ASSERT_TRUE(claude && codex && cursor);
  ASSERT_TRUE(guide::write_skill_file(*claude, home.path(), "pelk", ours_outdated));
  ASSERT_TRUE(guide::write_skill_file(*codex, home.path(), "pelk", elsewhere));
  ASSERT_TRUE(guide::write_skill_file(*cursor, home.path(), "pelk", fresh));
  EXPECT_EQ(refresh_agent_skills_after_update(program.path(), home.path()), std::vector<std::string>{"claude-code:pelk"});
  EXPECT_EQ(guide::compare_installed_skill(*claude, home.path(), "pelk", fresh), guide::SkillComparison::Same);
  EXPECT_EQ(guide::compare_installed_skill(*codex, home.path(), "pelk", elsewhere), guide::SkillComparison::Same);
  // The first run left claude-code's file equal to the fresh text, so a second run finds nothing
  // to rewrite.
  EXPECT_TRUE(refresh_agent_skills_after_update(program.path(), home.path()).empty());
}

}  // namespace
}  // namespace pelk::cli
