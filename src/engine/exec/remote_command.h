// The plan of one remote command and the shell texts it travels in: the script a POSIX shell on the
// host runs (working folder, environment, secrets read from standard input, sudo), the bytes for its
// standard input, and the two wrappers that make any login shell hand it to a POSIX shell unchanged.
// Every text here is a wire format: hosts receive it byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/protocol/request.h"  // EnvPairs

namespace pelk {

// Off, or on with the password to validate first (none: sudo must not ask).
struct SudoSetting {
  bool on = false;
  std::optional<std::string> password;
};

struct RemoteCommand {
  std::string script;
  // The sudo password line, one line per secret value, then the caller's input.
  std::string stdin_bytes;
  // The values put on standard input (sudo password first): mask them in every output shown.
  std::vector<std::string> secrets;
};

struct RemoteCommandSpec {
  std::string command;  // inserted unchanged
  std::optional<std::string> cwd;
  EnvPairs env;
  EnvPairs env_secrets;                    // variable name, secret name (only the names are used)
  std::vector<std::string> secret_values;  // one per env_secrets entry, same order
  SudoSetting sudo;
  std::string stdin_bytes;
};

// Builds the plan. Fails with USAGE before any text is made when a variable name is not a shell
// name, when the values do not pair up with env_secrets, or when a secret value or the sudo password
// holds a line break (each travels as one line of standard input, so the rest would reach the
// command as its input, unmasked).
Result<RemoteCommand> build_remote_command(const RemoteCommandSpec& spec);

// ^[A-Za-z_][A-Za-z0-9_]*$: the names a POSIX shell accepts in `export NAME=...`.
bool is_env_var_name(std::string_view name);

// Prints the process-id marker line, picks a POSIX shell (the login shell when it is one) and
// exports it as PELK_SH, then runs `script` in it with exec, so the marker's id is the command's.
std::string wrap_in_posix_shell(std::string_view script, bool pty);

// Makes `text` safe to hand to any login shell (csh, fish and the like): its quotes, line feeds, '!'
// and '\' travel as control bytes that `tr` turns back on the host.
std::string wrap_for_login_shell(std::string_view text);

// What the exec request carries for a plan's script.
std::string remote_exec_command(std::string_view script, bool pty);

// The sudo prelude: reads the password line, validates it once with `sudo -S -v`, forgets it, and
// exits 126 with one "pelk: sudo: {reason} [{sudo's text}]" line on standard error when it fails.
const std::string& sudo_prelude();

// The prelude's line when sudo refused the password it was handed (the stored sudo password, else
// the login password).
inline constexpr std::string_view kWrongSudoPasswordMarker = "pelk: sudo: wrong sudo password";

// The hint for a step that failed on sudo's password: that the password sent was rejected when the
// prelude says so (storing "one" would mislead: one is stored), else that one must be stored.
std::string sudo_password_hint(std::string_view error_text);

// TERM, then KILL, to the process group `pid` leads; exits 0 only when the group is gone, and 3
// when it had no live member before anything was signalled (the command had ended on its own).
inline constexpr std::uint32_t kKillFoundGroupGone = 3;
std::string kill_script(std::uint32_t pid);

// Overwrites a secret's bytes before the string lets its memory go.
void wipe_secret(std::string& secret);
void wipe_secrets(std::vector<std::string>& secrets);

}  // namespace pelk
