// Agent skill files: the table of agent CLIs whose skills folder pelk can write to, the text of
// the `pelk` skill (the manual under a short front matter), and installing or comparing one copy.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace pelk::guide {

struct SkillAgent {
  std::string_view id;
  std::string_view display_name;
  std::string_view base_dir;    // under the home folder; its presence means the agent is installed
  std::string_view skills_dir;  // under the home folder
};

// The thirteen rows in the order installed agents are found and reported.
std::span<const SkillAgent> skill_agents();
// The row whose id is exactly `id` (letter case included).
const SkillAgent* find_skill_agent(std::string_view id);
// home/base_dir is a real folder (a symbolic link or a file does not count).
bool agent_home_exists(const SkillAgent& agent, const std::filesystem::path& home);

// `relative` ("a/b/c") appended segment by segment.
std::filesystem::path join_slash_path(const std::filesystem::path& folder, std::string_view relative);
// home/skills_dir/skill/SKILL.md
std::filesystem::path skill_file_path(const SkillAgent& agent, const std::filesystem::path& home,
                                      std::string_view skill);

// Creates home/skills_dir/skill with its parents and replaces SKILL.md in it atomically; IO
// "create {}: {}" (the folder), or the atomic writer's "write {}: {}" / "rename {}: {}".
Result<std::filesystem::path> write_skill_file(const SkillAgent& agent, const std::filesystem::path& home,
                                               std::string_view skill, std::string_view text);
// Writes `text` as SKILL.md straight into `folder`, creating it first.
Result<std::filesystem::path> write_skill_file_into(const std::filesystem::path& folder, std::string_view text);

enum class SkillComparison { Missing, Same, Different };
SkillComparison compare_installed_skill(const SkillAgent& agent, const std::filesystem::path& home,
                                        std::string_view skill, std::string_view expected);

// Front matter, the executable line when a path is given, then the body.
std::string render_skill_file(std::string_view name, std::string_view description, std::string_view body,
                              std::string_view command, const std::optional<std::string>& executable);

// The `pelk` skill; the executable line names `executable` unless new terminals already run the
// pelk in its folder through PATH.
std::string render_main_skill_file(const std::optional<std::filesystem::path>& executable);

// The path is present and its parent names `folder` under the PATH-entry comparison.
bool optional_path_equals(const std::optional<std::filesystem::path>& path, const std::filesystem::path& folder);

}  // namespace pelk::guide
