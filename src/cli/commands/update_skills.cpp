#include "cli/commands/update.h"

#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "cli/guide/skills.h"
#include "platform/fs.h"
#include "update/manifest.h"

namespace pelk::cli {
namespace {

// The first line that begins with "Executable: `" (a carriage return before the line feed dropped).
std::optional<std::string> executable_line(std::string_view text) {
  constexpr std::string_view kPrefix = "Executable: `";
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() >= kPrefix.size() && line.starts_with(kPrefix)) return std::string(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> refresh_agent_skills_after_update(const std::filesystem::path& install_dir,
                                                           const std::filesystem::path& home) {
  const std::string text = guide::render_main_skill_file(install_dir / std::string(update::kMainProgram));
  const auto wanted = executable_line(text);
  std::vector<std::string> refreshed;
  for (const auto& agent : guide::skill_agents()) {
    if (guide::compare_installed_skill(agent, home, "pelk", text) != guide::SkillComparison::Different) continue;
    auto installed = read_whole_file(guide::skill_file_path(agent, home, "pelk"));
    // A skill written for another copy of the program is that copy's to update.
    if (executable_line(installed ? *installed : std::string()) != wanted) continue;
    if (guide::write_skill_file(agent, home, "pelk", text)) refreshed.push_back(fmt::format("{}:pelk", agent.id));
  }
  return refreshed;
}

}  // namespace pelk::cli
