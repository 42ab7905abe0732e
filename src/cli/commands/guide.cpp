/*
 * Prints the manual or one of its topics, or writes the manual out as a skill file for agent
 * programs. run_guide_command picks one of the three; for an install, install_skill renders the
 * content once and writes it either into a given directory or for each agent that skill_targets
 * selects.
 */
#include "cli/commands/guide.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/guide/manual.h"
#include "cli/guide/skills.h"
#include "cli/render/line_printers.h"
#include "cli/render/output.h"
#include "platform/executable_path.h"
#include "platform/path_text.h"
#include "store/data_dir_resolution.h"

namespace pelk::cli {
namespace {

using guide::SkillAgent;

// The ids come from the agent table, so the hint stays in step with it; "all" is added by hand
// because skill_targets treats it as a keyword.
Error unknown_agent(std::string_view id) {
  std::vector<std::string_view> ids;
  for (const auto& agent : guide::skill_agents()) ids.push_back(agent.id);
  return error_with_hint(error_new(ErrorCode::Usage, fmt::format("unknown agent '{}'", id)),
                         fmt::format("one of: all, {}", fmt::join(ids, ", ")));
}

// The rows the skill goes to: claude-code by default, every installed agent for "all", else the
// named ones in order; the first unknown name refuses the whole list.
Result<std::vector<const SkillAgent*>> skill_targets(const std::vector<std::string>& names,
                                                     const std::filesystem::path& home) {
  std::vector<const SkillAgent*> targets;
  if (names.empty()) {
    targets.push_back(guide::find_skill_agent("claude-code"));
    return targets;
  }
  // "all" counts anywhere in the list and the other names are then not looked up, so an unknown
  // name beside it is not refused.
  if (std::find(names.begin(), names.end(), "all") != names.end()) {
    for (const auto& agent : guide::skill_agents()) {
      if (guide::agent_home_exists(agent, home)) targets.push_back(&agent);
    }
    // Without this check the command would report success with nothing installed.
    if (targets.empty()) {
      return fail(ErrorCode::Usage, "no supported agent CLI found in the home directory",
                  "name one with --agent, or use --path DIR");
    }
    return targets;
  }
  // Named agents are taken without looking for their home directory, and a name given twice is
  // written and listed twice.
  for (const auto& name : names) {
    const SkillAgent* agent = guide::find_skill_agent(name);
    if (!agent) return fail(unknown_agent(name));
    targets.push_back(agent);
  }
  return targets;
}

Result<std::vector<std::string>> install_skill(const Guide& args) {
  std::optional<std::filesystem::path> program;
  // Failing to locate the program is not an error; the skill is then rendered without its path.
  if (auto located = locate_executable()) program = std::move(*located);
  const std::string content = guide::render_main_skill_file(program);

  std::vector<std::string> installed;
  // An explicit path takes precedence: the home directory is not looked up and the agent names are
  // not checked.
  if (args.path) {
    auto file = guide::write_skill_file_into(*args.path, content);
    if (!file) return fail(file.error());
    installed.push_back(path_utf8(*file));
    return installed;
  }
  auto home = home_dir_or_error();
  if (!home) return fail(home.error());
  auto targets = skill_targets(args.agents, *home);
  if (!targets) return fail(targets.error());
  // All targets are resolved before the first write, so a bad name leaves nothing behind. A write
  // that fails midway returns only the error, and files already written stay.
  for (const SkillAgent* agent : *targets) {
    auto file = guide::write_skill_file(*agent, *home, "pelk", content);
    if (!file) return fail(file.error());
    installed.push_back(path_utf8(*file));
  }
  return installed;
}

}  // namespace

Result<int> run_guide_command(Guide& args, CommandContext& ctx) {
  // A topic wins over the install flag: with both given, the topic is printed and nothing is
  // installed.
  if (args.topic) {
    auto text = guide::guide_topic_text(guide::kGuideTopicsText, "pelk", *args.topic);
    if (!text) return fail(text.error());
    write_stdout(*text);
    return 0;
  }
  if (!args.install_skill) {
    write_stdout(guide::kGuideText);
    return 0;
  }
  auto installed = install_skill(args);
  if (!installed) return fail(installed.error());
  print_skill_installed(ctx.json, *installed);
  return 0;
}

}  // namespace pelk::cli
