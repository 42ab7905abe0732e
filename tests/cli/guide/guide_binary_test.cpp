// `pelk guide` through the real binary: the manual, its topics, and the skill installed into a
// home folder of the test's own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "cli/guide/manual.h"
#include "cli/guide/skills.h"
#include "cli/pelk_home.h"

namespace pelk::test {
namespace {

// The fixture runs the real binary with HOME set to a temporary folder, so installed skills land
// there and can be read back and compared byte for byte. The SkillFiles tests call the guide
// functions directly instead, for rendering, agent lookup, writing and comparing. Steps inside a
// test share one home folder, and what an earlier step wrote or left out decides the later
// results.
std::string slurp(const std::filesystem::path& path) { return read_file(path); }

class GuideCommand : public ::testing::Test {
 protected:
  // The fixed PATH matters as much as HOME: it decides whether a skill file gets its `Executable:`
  // line, so the caller's own PATH must not leak in.
  ProcessResult run(std::vector<std::string> args) {
    return home_.run(std::move(args), "", {{"HOME", user_.path().string()}, {"PATH", "/usr/bin:/bin"}});
  }
  const std::filesystem::path& user() const { return user_.path(); }

  PelkHome home_;
  TempDir user_{"pelk-guide-home"};
};

TEST_F(GuideCommand, PrintsTheManualAndItsTopics) {
  auto manual = run({"guide"});
  EXPECT_EQ(manual.exit_code, 0) << manual.err;
  EXPECT_EQ(manual.out, guide::kGuideText);

  auto limits = run({"guide", "limits"});
  EXPECT_EQ(limits.exit_code, 0) << limits.err;
  EXPECT_EQ(limits.out, *guide::guide_topic_text(guide::kGuideTopicsText, "pelk", "limits"));
  // `--json` changes nothing here; the topic is still printed as plain text.
  EXPECT_EQ(run({"--json", "guide", "limits"}).out, limits.out);

  // Topic names are matched with their letter case, so `Limits` is unknown although `limits`
  // exists.
  auto unknown = run({"guide", "Limits"});
  EXPECT_EQ(unknown.exit_code, 64);
  EXPECT_EQ(unknown.out, "");
  EXPECT_NE(unknown.err.find("unknown guide topic 'Limits'"), std::string::npos) << unknown.err;
  EXPECT_NE(unknown.err.find("topics: ssh-config, limits, mcp, update; `pelk guide` prints the manual"),
            std::string::npos)
      << unknown.err;
}

TEST_F(GuideCommand, InstallsTheSkillForTheNamedAgents) {
  // The default target needs no .claude folder beforehand.
  auto plain = run({"guide", "--install-skill"});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  const auto claude = user() / ".claude/skills/pelk/SKILL.md";
  EXPECT_EQ(plain.out, "skill installed: " + claude.string() + "\n");
  // Kept as the reference for the installs below: the content must be the same whichever agent or
  // folder it goes to.
  const std::string text = slurp(claude);
  const std::string front =
      "---\nname: pelk\ndescription: Use pelk for any work on remote servers over SSH (VPS, cloud or LAN hosts) - run "
      "commands, deploy, read/edit/write files, copy files, tail logs, check health, keep shells and long jobs "
      "running, forward ports. Prefer it over raw ssh/scp. Start with pelk host list (saved hosts; credentials are "
      "stored, never ask for them).\n---\n\n";
  EXPECT_TRUE(text.starts_with(front + "Executable: `" + pelk_binary() + "`; use it where `pelk` is not on PATH.\n\n"))
      << text.substr(0, 600);
  EXPECT_TRUE(text.ends_with(std::string(guide::kGuideText)));

  auto named = run({"--json", "guide", "--install-skill", "--agent", "amp", "--agent", "codex"});
  EXPECT_EQ(named.exit_code, 0) << named.err;
  // The paths come in the order of the `--agent` options. The skill for `amp` goes under
  // `.config/agents`, not under a folder of its own name.
  EXPECT_EQ(named.out, R"({"installed":[")" + (user() / ".config/agents/skills/pelk/SKILL.md").string() + R"(",")" +
                           (user() / ".codex/skills/pelk/SKILL.md").string() + "\"]}\n");
  EXPECT_EQ(slurp(user() / ".config/agents/skills/pelk/SKILL.md"), text);

  TempDir target("pelk-skill-dir");
  // Neither level exists yet, so the install has to create both. With `--path` the file goes
  // directly into the folder, without `skills/pelk` below it.
  const auto folder = target.path() / "new" / "folder";
  auto into = run({"guide", "--install-skill", "--path", folder.string()});
  EXPECT_EQ(into.exit_code, 0) << into.err;
  EXPECT_EQ(slurp(folder / "SKILL.md"), text);
}

TEST_F(GuideCommand, AllMeansTheAgentsFoundAndUnknownNamesWriteNothing) {
  // This has to run while the home folder is still empty; the folders made further down would
  // count as agents.
  auto none = run({"guide", "--install-skill", "--agent", "all"});
  EXPECT_EQ(none.exit_code, 64);
  EXPECT_NE(none.err.find("no supported agent CLI found in the home directory"), std::string::npos) << none.err;
  EXPECT_NE(none.err.find("name one with --agent, or use --path DIR"), std::string::npos) << none.err;

  auto unknown = run({"guide", "--install-skill", "--agent", "codex", "--agent", "Claude-Code"});
  EXPECT_EQ(unknown.exit_code, 64);
  EXPECT_NE(unknown.err.find("unknown agent 'Claude-Code'"), std::string::npos) << unknown.err;
  EXPECT_NE(unknown.err.find("one of: all, claude-code, codex, gemini-cli, github-copilot, cursor, opencode, "
                             "windsurf, amp, qwen-code, kiro, trae, roo, agents"),
            std::string::npos)
      << unknown.err;
  // `codex` is valid and comes first, so its missing folder shows that all names are checked
  // before anything is written.
  EXPECT_FALSE(std::filesystem::exists(user() / ".codex"));

  // Installed agents are found by real folders only; with "all" other names are not looked at.
  std::filesystem::create_directories(user() / ".config/amp");
  std::filesystem::create_directories(user() / ".gemini");
  std::filesystem::create_directories(user() / "elsewhere");
  // The link leads to a real folder and still must not count as an installed agent. It can only be
  // made after the check above that `.codex` does not exist.
  std::filesystem::create_symlink(user() / "elsewhere", user() / ".codex");
  user_.write(".cursor", "a file, not a folder");
  auto all = run({"guide", "--install-skill", "--agent", "nope", "--agent", "all"});
  EXPECT_EQ(all.exit_code, 0) << all.err;
  // The order is that of the agent list in the error text above, where `gemini-cli` precedes
  // `amp`, and not the order in which the folders were made. `.config/amp` only marks the agent as
  // present.
  EXPECT_EQ(all.out, "skill installed: " + (user() / ".gemini/skills/pelk/SKILL.md").string() +
                         "\nskill installed: " + (user() / ".config/agents/skills/pelk/SKILL.md").string() + "\n");
}

TEST(SkillFiles, RenderingAndComparison) {
  EXPECT_EQ(guide::render_skill_file("n", "d", "BODY\n", "pelk", std::nullopt), "---\nname: n\ndescription: d\n---\n\nBODY\n");
  // A path with backslashes is given a second time with forward slashes for Git Bash; without a
  // path, as above, the whole line is left out.
  EXPECT_EQ(guide::render_skill_file("n", "d", "BODY\n", "pelk", std::string("C:\\Tools\\pelk\\pelk.exe")),
            "---\nname: n\ndescription: d\n---\n\nExecutable: `C:\\Tools\\pelk\\pelk.exe` (Git Bash: "
            "`C:/Tools/pelk/pelk.exe`); use it where `pelk` is not on PATH.\n\nBODY\n");
  // Lookup is exact: neither another letter case nor a trailing blank is forgiven.
  EXPECT_EQ(guide::find_skill_agent("Codex"), nullptr);
  EXPECT_EQ(guide::find_skill_agent("codex "), nullptr);
  ASSERT_NE(guide::find_skill_agent("codex"), nullptr);

  TempDir home("pelk-skill-cmp");
  const auto& agent = *guide::find_skill_agent("codex");
  EXPECT_EQ(guide::compare_installed_skill(agent, home.path(), "pelk", "x\n"), guide::SkillComparison::Missing);
  ASSERT_TRUE(guide::write_skill_file(agent, home.path(), "pelk", "x\n").has_value());
  EXPECT_EQ(guide::compare_installed_skill(agent, home.path(), "pelk", "x\n"), guide::SkillComparison::Same);
  // The comparison is by bytes, so a missing final line break already makes the files differ.
  EXPECT_EQ(guide::compare_installed_skill(agent, home.path(), "pelk", "x"), guide::SkillComparison::Different);
  // The same text behind a UTF-8 byte order mark, which must not be skipped when comparing.
  home.write(".codex/skills/pelk/SKILL.md", "\xEF\xBB\xBFx\n");
  EXPECT_EQ(guide::compare_installed_skill(agent, home.path(), "pelk", "x\n"), guide::SkillComparison::Different);

  // A file where the skills folder should be.
  home.write(".gemini", "file");
  auto blocked = guide::write_skill_file(*guide::find_skill_agent("gemini-cli"), home.path(), "pelk", "x\n");
  ASSERT_FALSE(blocked.has_value());
  // The message names the folder that could not be created, followed by a reason that is not
  // compared.
  EXPECT_TRUE(blocked.error().message.starts_with("create " + (home.path() / ".gemini/skills/pelk").string() + ": "))
      << blocked.error().message;
}

TEST(SkillFiles, NoExecutableLineWhenNewTerminalsRunThisFolder) {
  TempDir home("pelk-skill-path");
  const auto bin = home.path() / "bin";
  std::filesystem::create_directories(bin);
  home.write("bin/pelk", "#!/bin/sh\n");
  ::chmod((bin / "pelk").c_str(), 0755);
  // The function runs inside the test process here, so HOME and PATH have to be changed in this
  // process and not in a child's environment.
  ScopedEnv h("HOME", home.path().string().c_str());
  ScopedEnv path("PATH", bin.string().c_str());
  // `bin` is the only folder on PATH and holds an executable `pelk`, so the bare name already
  // reaches this binary and the line would be needless.
  const std::string text = guide::render_main_skill_file(bin / "pelk");
  EXPECT_TRUE(text.starts_with("---\nname: pelk\n"));
  EXPECT_EQ(text.find("Executable:"), std::string::npos) << text.substr(0, 600);
  // With the same PATH, a binary in another folder is not the one the bare name finds, so its full
  // path must be given.
  EXPECT_NE(guide::render_main_skill_file(home.path() / "other" / "pelk").find("Executable: `"), std::string::npos);
}

}  // namespace
}  // namespace pelk::test
