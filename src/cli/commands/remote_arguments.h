// The arguments a command sends to the remote side, listed in one place: the Git Bash repair turns
// back what it finds here and the argument check refuses what is still wrong here, so a remote
// argument one of them reads is never missed by the other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/commands/cli.h"

namespace pelk::cli {

enum class RemoteArgumentKind : std::uint8_t {
  Path,         // a remote path: --cwd, a file command's path, a copy's remote end, --file of logs
  CommandWord,  // one word of the remote command
  EnvEntry,     // a job's --env "K=V": its value is set on the remote side
};

template <class Text>
struct RemoteArgumentOf {
  Text* text;
  RemoteArgumentKind kind;
};
using RemoteArgument = RemoteArgumentOf<std::string>;
using ConstRemoteArgument = RemoteArgumentOf<const std::string>;

// The command's remote arguments in the order the repair names what it restored: the command
// words, then the paths, then a job's --env entries. None for the commands that send no remote
// path or command (cp, status, perf, the host commands, ...); exec's --env values stay local text.
std::vector<RemoteArgument> remote_arguments(CliCommand& command);
std::vector<ConstRemoteArgument> remote_arguments(const CliCommand& command);

}  // namespace pelk::cli
