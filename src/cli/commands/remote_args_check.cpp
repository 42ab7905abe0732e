#include "cli/commands/remote_args_check.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "core/overloaded.h"
#include "store/host_text.h"

namespace pelk::cli {
namespace {

constexpr std::string_view kGitBashHint =
    "Git Bash (MSYS) rewrote a /unix/path into a Windows path. Prefix the call with MSYS_NO_PATHCONV=1, or write //tmp/x";

// The pelk options that mean nothing to a remote shell.
constexpr std::array<std::string_view, 14> kPelkOptions{
    "--cwd",     "--pty",      "--env",      "--json",      "--sudo",      "--home",       "--name",
    "--stdin",   "--timeout",  "--parallel", "--encoding",  "--no-daemon", "--max-output", "--env-secret"};

// What one command sends to the remote side.
struct RemoteArguments {
  std::vector<std::string_view> paths;
  const std::vector<std::string>* words = nullptr;
};

bool is_windows_path(std::string_view text) {
  if (text.size() < 3) return false;
  char drive = text[0];
  bool letter = (drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z');
  return letter && text[1] == ':' && text[2] == '/';
}

RemoteArguments remote_arguments(const CliCommand& command) {
  RemoteArguments out;
  auto add_optional = [&](const std::optional<std::string>& path) {
    if (path) out.paths.push_back(*path);
  };
  std::visit(Overloaded{
                 [&](const ExecArgs& a) {
                   add_optional(a.cwd);
                   out.words = &a.command;
                 },
                 [&](const SessionArgs& a) {
                   if (auto* run = std::get_if<SessionCmd::Run>(&a.cmd.value)) out.words = &run->command;
                 },
                 [&](const JobCmd& a) {
                   if (auto* start = std::get_if<JobCmd::Start>(&a.value)) {
                     add_optional(start->cwd);
                     out.words = &start->command;
                   }
                 },
                 [&](const FileCmd& a) {
                   std::visit([&](const auto& sub) { out.paths.push_back(sub.path); }, a.value);
                 },
                 [&](const Upload& a) {
                   if (!a.paths.empty()) out.paths.push_back(a.paths.back());
                 },
                 [&](const Download& a) {
                   if (a.paths.size() >= 2) out.paths.assign(a.paths.begin(), a.paths.end() - 1);
                 },
                 [&](const Logs& a) { add_optional(a.file); },
                 [](const auto&) {},
             },
             command.value);
  return out;
}

}  // namespace

Result<void> check_command_arguments(const CliCommand& command) {
  RemoteArguments remote = remote_arguments(command);
  for (auto path : remote.paths) {
    if (is_windows_path(path)) {
      return fail(ErrorCode::Usage, fmt::format("remote path '{}' is a Windows path", path), std::string(kGitBashHint));
    }
  }
  if (!remote.words || remote.words->empty()) return {};
  const auto& words = *remote.words;
  if (!words.front().empty() && words.front().front() == '-') {
    return fail(ErrorCode::Usage,
                fmt::format("unknown option '{}' (a remote command cannot start with '-')", words.front()),
                "see `pelk <command> --help`; the remote command goes after `--`");
  }
  for (const auto& word : words) {
    if (is_windows_path(word)) {
      return fail(ErrorCode::Usage, fmt::format("remote command argument '{}' is a Windows path", word),
                  std::string(kGitBashHint));
    }
  }
  // A first word with blanks is a whole quoted command, so the words after it were meant for pelk.
  if (words.size() >= 2 && contains_unicode_white_space(words.front())) {
    for (std::size_t i = 1; i < words.size(); ++i) {
      std::string_view name = std::string_view(words[i]).substr(0, words[i].find('='));
      if (std::find(kPelkOptions.begin(), kPelkOptions.end(), name) != kPelkOptions.end()) {
        return fail(ErrorCode::Usage,
                    fmt::format("pelk option '{}' appears after `--` and would be sent to the remote command", words[i]),
                    "put pelk options before `--`: `pelk exec web1 --timeout 5m -- 'cmd'`");
      }
    }
  }
  return {};
}

}  // namespace pelk::cli
