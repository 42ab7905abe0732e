// `pelk update` and `pelk guide`: the update channel, the built-in manual and the skill installer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/args/arg_spec.h"
#include "cli/args/matches.h"
#include "core/error.h"

namespace pelk::cli {

struct Update {
  std::string action;
  bool operator==(const Update&) const = default;
};

struct Guide {
  std::optional<std::string> topic;
  bool install_skill = false;
  std::vector<std::string> agents;
  std::optional<std::filesystem::path> path;
  bool operator==(const Guide&) const = default;
};

extern const CommandSpec kUpdateCommand;
extern const CommandSpec kGuideCommand;

Result<Update> update_from_matches(Matches& m);
Result<Guide> guide_from_matches(Matches& m);

}  // namespace pelk::cli
