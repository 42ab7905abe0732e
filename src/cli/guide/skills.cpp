/*
 * Looks for known agent CLIs under a home folder and builds, writes and compares the SKILL.md each
 * of them reads. A fixed table ties an agent's id to two paths relative to the home: one whose
 * presence shows the agent is there, one that receives skills. Rendering is separate from writing:
 * render_main_skill_file yields a string, which the write functions store and
 * compare_installed_skill holds against the copy on disk. Nothing is remembered between calls, so
 * the caller passes the agent, the home and the text each time.
 */
#include "cli/guide/skills.h"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "cli/guide/manual.h"
#include "core/text/utf8.h"
#include "platform/file_status.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "store/path_edit.h"
#include "store/path_entries.h"

namespace pelk::guide {
namespace {

// Row order is the order callers see, and the ids must differ, since a lookup stops at the first
// match. The size has to follow the number of rows: too many fail to compile, but a missing one
// leaves a row of empty strings, whose base_dir joins to the home folder itself and so passes for
// an installed agent.
constexpr std::array<SkillAgent, 13> kAgents{{
    {"claude-code", "Claude Code", ".claude", ".claude/skills"},
    {"codex", "Codex", ".codex", ".codex/skills"},
    {"gemini-cli", "Gemini CLI", ".gemini", ".gemini/skills"},
    {"github-copilot", "GitHub Copilot", ".copilot", ".copilot/skills"},
    {"cursor", "Cursor", ".cursor", ".cursor/skills"},
    {"opencode", "OpenCode", ".config/opencode", ".config/opencode/skills"},
    {"windsurf", "Windsurf", ".codeium/windsurf", ".codeium/windsurf/skills"},
    // Amp is found by its own folder but reads skills from the shared agents folder.
    {"amp", "Amp", ".config/amp", ".config/agents/skills"},
    {"qwen-code", "Qwen Code", ".qwen", ".qwen/skills"},
    {"kiro", "Kiro CLI", ".kiro", ".kiro/skills"},
    {"trae", "Trae", ".trae", ".trae/skills"},
    {"roo", "Roo Code", ".roo", ".roo/skills"},
    {"agents", "Cline / ~/.agents", ".agents", ".agents/skills"},
}};

// Goes unquoted onto one front matter line, so it must hold no line break and no colon followed by
// a space, which YAML would read as a new key.
constexpr std::string_view kMainDescription =
    "Use pelk for any work on remote servers over SSH (VPS, cloud or LAN hosts) - run commands, deploy, "
    "read/edit/write files, copy files, tail logs, check health, keep shells and long jobs running, forward ports. "
    "Prefer it over raw ssh/scp. Start with pelk host list (saved hosts; credentials are stored, never ask for "
    "them).";

// Where a newly opened terminal finds `pelk`, or none when that cannot be told.
std::optional<std::filesystem::path> pelk_on_new_terminal_path(const std::filesystem::path& folder) {
  auto places = default_path_places();
  // Both failures give none, which render_main_skill_file treats as not on PATH, so in doubt the
  // skill names the executable.
  if (!places) return std::nullopt;
  auto status = locate_program_on_new_terminal_path(folder, *places);
  if (!status) return std::nullopt;
  return status->new_terminals_run;
}

}  // namespace

// The span views a constant with static storage, so it and the pointers from find_skill_agent stay
// valid for the whole run.
std::span<const SkillAgent> skill_agents() { return kAgents; }

const SkillAgent* find_skill_agent(std::string_view id) {
  for (const auto& agent : kAgents) {
    if (agent.id == id) return &agent;
  }
  // An unknown id is an ordinary result here, so callers must test for null before using the row.
  return nullptr;
}

bool agent_home_exists(const SkillAgent& agent, const std::filesystem::path& home) {
  auto st = file_status(join_slash_path(home, agent.base_dir), false);
  // A status that cannot be read counts as not installed instead of being reported as an error.
  return st && st->kind == FileKind::Directory;
}

std::filesystem::path join_slash_path(const std::filesystem::path& folder, std::string_view relative) {
  std::filesystem::path out = folder;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    // Empty segments are skipped, so "a//b" gives a/b. This also keeps a leading slash from
    // reaching operator/=, where an absolute right-hand side would replace the folder.
    if (end > start) out /= std::string(relative.substr(start, end - start));
    // Steps past the slash, or past the end after the last segment: for "a/b" start goes 0, 2, 4,
    // and 4 is beyond the size of 3, which ends the loop.
    start = end + 1;
  }
  return out;
}

std::filesystem::path skill_file_path(const SkillAgent& agent, const std::filesystem::path& home,
                                      std::string_view skill) {
  // write_skill_file builds the same path on its own, so a change to the layout has to be made in
  // both, or the comparison looks in the wrong place.
  return join_slash_path(home, agent.skills_dir) / std::string(skill) / "SKILL.md";
}

Result<std::filesystem::path> write_skill_file(const SkillAgent& agent, const std::filesystem::path& home,
                                               std::string_view skill, std::string_view text) {
  const auto folder = join_slash_path(home, agent.skills_dir) / std::string(skill);
  std::error_code ec;
  // Folders that already exist are no error, so installing again over an older copy takes the same
  // path as a first install.
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(ErrorCode::Io, fmt::format("create {}: {}", path_utf8(folder), ec.message()));
  const auto file = folder / "SKILL.md";
  // Written through a temporary sibling, so an agent never reads half a skill; the writer's error
  // names the file it could not write or rename.
  if (auto written = write_file_atomically(file, text); !written) return fail(written.error());
  return file;
}

Result<std::filesystem::path> write_skill_file_into(const std::filesystem::path& folder, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // The message is the system's text alone, without the folder that write_skill_file puts in its
  // own.
  if (ec) return fail(ErrorCode::Io, ec.message());
  const auto file = folder / "SKILL.md";
  if (auto written = write_file_atomically(file, text); !written) return fail(written.error());
  return file;
}

SkillComparison compare_installed_skill(const SkillAgent& agent, const std::filesystem::path& home,
                                        std::string_view skill, std::string_view expected) {
  auto bytes = read_whole_file(skill_file_path(agent, home, skill));
  // A copy that cannot be read or is not UTF-8 is reported as Missing too, so that result does not
  // prove the file is absent.
  if (!bytes || !utf8::is_valid(*bytes)) return SkillComparison::Missing;
  // The whole text counts, the executable line included, so the expected text must be rendered for
  // the same executable or the result is Different.
  return *bytes == expected ? SkillComparison::Same : SkillComparison::Different;
}

std::string render_skill_file(std::string_view name, std::string_view description, std::string_view body,
                              std::string_view command, const std::optional<std::string>& executable) {
  // Name and description are inserted as they are, with no quoting or escaping, so both must
  // already fit on one front matter line.
  std::string out = fmt::format("---\nname: {}\ndescription: {}\n---\n\n", name, description);
  if (executable) {
    out += fmt::format("Executable: `{}`", *executable);
    // Backslashes act as escapes in a Unix-style shell, so such a path is shown a second time with
    // slashes: C:\bin\pelk.exe is followed by (Git Bash: `C:/bin/pelk.exe`).
    if (executable->find('\\') != std::string::npos) {
      std::string slashed = *executable;
      std::replace(slashed.begin(), slashed.end(), '\\', '/');
      out += fmt::format(" (Git Bash: `{}`)", slashed);
    }
    out += fmt::format("; use it where `{}` is not on PATH.\n\n", command);
  }
  out += body;
  return out;
}

bool optional_path_equals(const std::optional<std::filesystem::path>& path, const std::filesystem::path& folder) {
  // A bare file name such as "pelk" has no parent to compare, so it counts as no match, just like
  // an absent path.
  if (!path || !path->has_parent_path()) return false;
  return path_entry_matches(path_utf8(path->parent_path()), path_utf8(folder));
}

std::string render_main_skill_file(const std::optional<std::filesystem::path>& executable) {
  std::optional<std::string> shown;
  if (executable) {
    const auto folder = executable->has_parent_path() ? executable->parent_path() : *executable;
    // With /opt/pelk/pelk as the executable, the line is left out if new terminals run a pelk from
    // /opt/pelk, and kept if they run /usr/bin/pelk or if the answer is unknown.
    if (!optional_path_equals(pelk_on_new_terminal_path(folder), folder)) shown = path_utf8(*executable);
  }
  return render_skill_file("pelk", kMainDescription, kGuideText, "pelk", shown);
}

}  // namespace pelk::guide
