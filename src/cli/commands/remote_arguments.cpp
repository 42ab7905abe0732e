/*
 * Lists pointers to the strings of a command that reach the remote side, each tagged with its
 * kind. Both public overloads go through one template, so the mutable and the const view cannot
 * drift apart. At most one branch applies, as a command holds one alternative at a time, and a
 * command with no branch yields an empty list.
 */
#include "cli/commands/remote_arguments.h"

#include <type_traits>
#include <variant>

namespace pelk::cli {
namespace {

// One walk for both: a const command gives const texts.
template <class Command>
auto collect(Command& command) {
  using Text = std::conditional_t<std::is_const_v<Command>, const std::string, std::string>;
  std::vector<RemoteArgumentOf<Text>> out;
  // Stores the address, not a copy, so writing through a mutable entry changes the command itself.
  // Resizing one of its lists would leave entries dangling.
  auto add = [&](Text& text, RemoteArgumentKind kind) { out.push_back({&text, kind}); };
  auto words = [&](auto& list, RemoteArgumentKind kind) {
    for (Text& word : list) add(word, kind);
  };
  auto optional = [&](auto& value, RemoteArgumentKind kind) {
    if (value) add(*value, kind);
  };
  using enum RemoteArgumentKind;
  if (auto* exec = std::get_if<ExecArgs>(&command.value)) {
    words(exec->command, CommandWord);
    optional(exec->cwd, Path);
  } else if (auto* session = std::get_if<SessionArgs>(&command.value)) {
    if (auto* run = std::get_if<SessionCmd::Run>(&session->cmd.value)) words(run->command, CommandWord);
  } else if (auto* job = std::get_if<JobCmd>(&command.value)) {
    if (auto* start = std::get_if<JobCmd::Start>(&job->value)) {
      words(start->command, CommandWord);
      optional(start->cwd, Path);
      words(start->env, EnvEntry);
    }
  } else if (auto* file = std::get_if<FileCmd>(&command.value)) {
    // The visitor is generic, so every file subcommand must have a path member or this stops
    // compiling.
    std::visit([&](auto& sub) { add(sub.path, Path); }, file->value);
  } else if (auto* upload = std::get_if<Upload>(&command.value)) {
    // Only the last path is remote: a.txt b.txt /tmp adds /tmp. The empty test guards back().
    if (!upload->paths.empty()) add(upload->paths.back(), Path);
  } else if (auto* download = std::get_if<Download>(&command.value)) {
    // All but the last are remote: /a /b out adds /a and /b. Writing i + 1 < size, not i < size -
    // 1, keeps an empty list from wrapping around.
    for (std::size_t i = 0; i + 1 < download->paths.size(); ++i) add(download->paths[i], Path);
  } else if (auto* logs = std::get_if<Logs>(&command.value)) {
    optional(logs->file, Path);
  }
  return out;
}

}  // namespace

std::vector<RemoteArgument> remote_arguments(CliCommand& command) { return collect(command); }

std::vector<ConstRemoteArgument> remote_arguments(const CliCommand& command) { return collect(command); }

}  // namespace pelk::cli
