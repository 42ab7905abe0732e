/*
 * Refuses a command whose remote arguments cannot be what the user meant, before anything is sent.
 * The arguments come from remote_arguments; paths and environment values are tested as they are
 * met, while command words are gathered and then tested as a list, since two of the checks depend
 * on the first word. The first fault found ends the check with a usage error and a hint.
 */
#include "cli/commands/remote_args_check.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "cli/commands/remote_arguments.h"
#include "store/host_text.h"

namespace pelk::cli {
namespace {

constexpr std::string_view kGitBashHint =
    "Git Bash (MSYS) rewrote a /unix/path into a Windows path. Prefix the call with MSYS_NO_PATHCONV=1, or write //tmp/x";

// The pelk options that mean nothing to a remote shell.
constexpr std::array<std::string_view, 14> kPelkOptions{
    "--cwd",     "--pty",      "--env",      "--json",      "--sudo",      "--home",       "--name",
    "--stdin",   "--timeout",  "--parallel", "--encoding",  "--no-daemon", "--max-output", "--env-secret"};

// True for a drive letter, a colon and a forward slash: C:/tmp passes, while C:\tmp and C: do not.
// The length test comes first because the three characters are then read by index.
bool is_windows_path(std::string_view text) {
  if (text.size() < 3) return false;
  char drive = text[0];
  bool letter = (drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z');
  return letter && text[1] == ':' && text[2] == '/';
}

// The value a --env entry sets; none for an entry without '=' (its own check refuses it later).
std::optional<std::string_view> env_value(std::string_view entry) {
  // Only the first '=' splits, so A=B=C yields B=C. The result is a view into the entry, which
  // must outlive it.
  std::size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return entry.substr(eq + 1);
}

}  // namespace

Result<void> check_command_arguments(const CliCommand& command) {
  // The list holds pointers into the command's own strings, and the views in words point there
  // too, so the command must stay alive and unchanged until the return.
  const std::vector<ConstRemoteArgument> remote = remote_arguments(command);
  // Paths and environment values first, then the command words as one list.
  std::vector<std::string_view> words;
  for (const ConstRemoteArgument& arg : remote) {
    const std::string& text = *arg.text;
    switch (arg.kind) {
      case RemoteArgumentKind::Path:
        if (is_windows_path(text)) {
          return fail(ErrorCode::Usage, fmt::format("remote path '{}' is a Windows path", text),
                      std::string(kGitBashHint));
        }
        break;
      case RemoteArgumentKind::EnvEntry:
        if (auto value = env_value(text); value && is_windows_path(*value)) {
          return fail(ErrorCode::Usage, fmt::format("remote environment value '{}' is a Windows path", text),
                      std::string(kGitBashHint));
        }
        break;
      case RemoteArgumentKind::CommandWord: words.push_back(text); break;
    }
  }
  if (words.empty()) return {};
  // The empty test guards front(): an empty first word has no character to read and is not taken
  // for an option.
  if (!words.front().empty() && words.front().front() == '-') {
    return fail(ErrorCode::Usage,
                fmt::format("unknown option '{}' (a remote command cannot start with '-')", words.front()),
                "see `pelk <command> --help`; the remote command goes after `--`");
  }
  for (std::string_view word : words) {
    if (is_windows_path(word)) {
      return fail(ErrorCode::Usage, fmt::format("remote command argument '{}' is a Windows path", word),
                  std::string(kGitBashHint));
    }
  }
  // A first word with blanks is a whole quoted command, so the words after it were meant for pelk.
  if (words.size() >= 2 && contains_unicode_white_space(words.front())) {
    // The name is cut at '=' so both spellings match: with the words "ls -la" and "--timeout=5m",
    // the second gives --timeout, which is in the table. Without an '=' the whole word is
    // compared.
    for (std::size_t i = 1; i < words.size(); ++i) {
      std::string_view name = words[i].substr(0, words[i].find('='));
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
