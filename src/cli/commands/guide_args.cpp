// `update` also accepts two actions that only the updater itself uses and help never shows. Topic
// and agent names are not checked here: the manual and the skill installer know them.
#include "cli/commands/guide_args.h"

#include <array>

#include "cli/commands/read_util.h"

namespace pelk::cli {
namespace {

// Declares the arguments of `update` and `guide` as constant tables and copies parsed `Matches`
// into plain `Update` and `Guide` records. The id strings tie the two halves together: a reader
// takes a value under the id its table row declares, so a renamed id has to change in both places.
// Rules between options stand in the rows, and the readers do not test them again.
constexpr std::array<ArgSpec, 1> kUpdateArgs{{
    {.id = "action", .value_name = "ACTION", .default_value = "status", .possible_values = "status check now on off",
     .hidden_values = "background post-install"},
}};

// `path` and `agents` exclude each other and both depend on `install_skill`, which in turn
// conflicts with `topic`; so one call either prints or installs.
constexpr std::array<ArgSpec, 4> kGuideArgs{{
    {.id = "topic", .value_name = "TOPIC", .conflicts_with = "install_skill"},
    {.id = "install_skill", .long_name = "install-skill", .kind = ValueKind::Flag},
    {.id = "agents", .long_name = "agent",
     .help = "Agent CLI to install for (repeatable; default claude-code; `all` = every one found on this machine): "
             "claude-code, codex, gemini-cli, github-copilot, cursor, opencode, windsurf, amp, qwen-code, kiro, trae, "
             "roo, agents",
     .multiple = true, .requires_args = "install_skill"},
    {.id = "path", .long_name = "path", .help = "Write the skill into this directory instead", .kind = ValueKind::Path,
     .conflicts_with = "agents", .requires_args = "install_skill"},
}};

}  // namespace

// `constinit` makes the compiler reject any initializer that needs run-time work, so other source
// files can read this object during their own static initialization.
constinit const CommandSpec kUpdateCommand{
    .name = "update",
    .about = "Updates install automatically in the background. `status` (default) shows the version and the last "
             "check; `check` asks the channel; `now` installs at once and `on`/`off` switch automatic updates: only "
             "when the user asks",
    .args = kUpdateArgs,
};

constinit const CommandSpec kGuideCommand{
    .name = "guide",
    .about = "Print the agent-oriented manual, or one detail topic (ssh-config, limits, mcp, update); "
             "--install-skill writes the manual as an agent skill",
    .args = kGuideArgs,
};

// The table's default fills in for a missing action: plain `pelk update` arrives here as "status",
// so `action` needs no optional type.
Result<Update> update_from_matches(Matches& m) {
  Update u;
  PELK_READ(u.action, m.take_text("action"));
  return u;
}

// Without `--agent` the list stays empty; the default agent that the help text names is not filled
// in here.
Result<Guide> guide_from_matches(Matches& m) {
  Guide g;
  g.topic = m.take_optional_text("topic");
  PELK_READ(g.install_skill, m.take_flag("install_skill"));
  g.agents = m.take_list("agents");
  g.path = m.take_optional_path("path");
  return g;
}

}  // namespace pelk::cli
