#include "engine/exec/remote_command.h"

#include <fmt/format.h>
#include <sodium.h>

#include "core/text/shell_quote.h"

namespace pelk {
namespace {

// Hands the body to the shell of the shell argument, after the secrets were read into the
// environment: "$0" is that shell and "$1" the body.
constexpr std::string_view kExecBody = "exec \"$0\" -c \"$1\"";
// The shell wrap_in_posix_shell chose (its PELK_SH), expanded by the shell that runs the script.
constexpr std::string_view kShellArgument = "\"${PELK_SH:-${SHELL:-/bin/sh}}\"";

constexpr std::string_view kPosixShells = "sh|bash|zsh|dash|ksh|ksh93|mksh|oksh|loksh|pdksh|ash|yash|posh";

// `sudo -v` must run as a direct child of the shell that then runs `sudo -n`: without a terminal,
// sudo keys its remembered login to the parent process, so a `sudo -v` inside a command
// substitution would validate for a subshell and `sudo -n` would still ask for the password. Its
// complaint therefore goes to a private mktemp file; when mktemp fails there is no file at all
// (never a guessable name another local user could plant first) and the complaint is lost.
constexpr std::string_view kPreludeValidate =
    "__pelk_f=$(umask 077; mktemp 2>/dev/null) || __pelk_f=; "
    "if [ -n \"$__pelk_f\" ]; then "
    "printf '%s\\n' \"$__pelk_pw\" | sudo -S -p '' -v >/dev/null 2>\"$__pelk_f\"; "
    "else printf '%s\\n' \"$__pelk_pw\" | sudo -S -p '' -v >/dev/null 2>/dev/null; fi; "
    "__pelk_rc=$?; "
    "unset __pelk_pw; "
    "__pelk_e=; "
    "if [ -n \"$__pelk_f\" ]; then __pelk_e=$(cat \"$__pelk_f\" 2>/dev/null); rm -f \"$__pelk_f\"; fi; ";
constexpr std::string_view kPreludeReport =
    "if [ $__pelk_rc -ne 0 ]; then "
    "case \"$__pelk_e\" in "
    "*'not in the sudoers'*|*'is not allowed'*|*'may not run sudo'*|*'afraid I can'*|*'not permitted'*) "
    "__pelk_m=\"user $(id -un 2>/dev/null) may not use sudo on this host\" ;; "
    "*'terminal is required'*|*requiretty*|*'no tty'*) "
    "__pelk_m='sudo requires a terminal here (Defaults requiretty): use exec --pty or a session' ;; "
    "*'incorrect password'*|*'try again'*|*'Authentication failed'*|*'authentication failure'*|"
    "*'no password was provided'*) __pelk_m='wrong sudo password' ;; "
    "*'not found'*) __pelk_m='sudo is not installed' ;; "
    "*) __pelk_m='sudo -v failed' ;; "
    "esac; "
    "printf 'pelk: sudo: %s [%s]\\n' \"$__pelk_m\" \"$(printf '%s' \"$__pelk_e\" | tr '\\n' ' ')\" >&2; "
    "exit 126; "
    "fi; ";

Result<void> check_one_line(std::string_view value, std::string_view what) {
  if (value.find('\n') != std::string_view::npos) {
    return fail(ErrorCode::Usage, fmt::format("{} holds a line break; it cannot be passed on standard input", what));
  }
  return {};
}

Result<void> check_spec(const RemoteCommandSpec& spec) {
  for (const auto& [name, value] : spec.env) {
    if (!is_env_var_name(name)) {
      return fail(ErrorCode::Usage, fmt::format("invalid environment variable name '{}'", name));
    }
  }
  for (const auto& [name, secret] : spec.env_secrets) {
    if (!is_env_var_name(name)) {
      return fail(ErrorCode::Usage, fmt::format("invalid environment variable name '{}'", name));
    }
  }
  if (spec.secret_values.size() != spec.env_secrets.size()) {
    return fail(ErrorCode::Internal, "secret values do not match the environment secrets");
  }
  if (spec.sudo.on && spec.sudo.password) {
    if (auto ok = check_one_line(*spec.sudo.password, "the sudo password"); !ok) return ok;
  }
  for (std::size_t i = 0; i < spec.env_secrets.size(); ++i) {
    auto ok = check_one_line(spec.secret_values[i], fmt::format("the secret for {}", spec.env_secrets[i].first));
    if (!ok) return ok;
  }
  return {};
}

}  // namespace

bool is_env_var_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

std::string sudo_password_hint(std::string_view error_text) {
  if (error_text.find(kWrongSudoPasswordMarker) != std::string_view::npos) {
    return "the sudo password was rejected (pelk sends the stored sudo password, else the login password): ask the "
           "user for the right one and store it with `pelk host set-password <host> --sudo`";
  }
  return "store the sudo password with `pelk host set-password <host> --sudo`";
}

const std::string& sudo_prelude() {
  static const std::string text = std::string(kPreludeValidate) + std::string(kPreludeReport);
  return text;
}

Result<RemoteCommand> build_remote_command(const RemoteCommandSpec& spec) {
  if (auto ok = check_spec(spec); !ok) return fail(ok.error());

  std::string body;
  if (spec.cwd) body += fmt::format("cd {} || exit 1; ", shell_quote_path(*spec.cwd));
  for (const auto& [name, value] : spec.env) body += fmt::format("export {}={}; ", name, shell_quote(value));
  body += spec.command;

  std::string reader;
  for (std::size_t i = 0; i < spec.env_secrets.size(); ++i) {
    reader += fmt::format("IFS= read -r __pelk_s{0}; export {1}=\"$__pelk_s{0}\"; unset __pelk_s{0}; ", i,
                          spec.env_secrets[i].first);
  }
  reader += kExecBody;

  RemoteCommand plan;
  if (spec.sudo.on) {
    std::string prefix;
    if (spec.sudo.password) prefix = "IFS= read -r __pelk_pw; " + sudo_prelude();
    prefix += fmt::format("sudo -n -- sh -c {} {} {}", shell_quote(reader), kShellArgument, shell_quote(body));
    plan.script = "sh -c " + shell_quote(prefix);
  } else if (!spec.env_secrets.empty()) {
    plan.script = fmt::format("sh -c {} {} {}", shell_quote(reader), kShellArgument, shell_quote(body));
  } else {
    plan.script = std::move(body);
  }

  if (spec.sudo.on && spec.sudo.password) {
    plan.stdin_bytes += *spec.sudo.password;
    plan.stdin_bytes += '\n';
    plan.secrets.push_back(*spec.sudo.password);
  }
  for (const auto& value : spec.secret_values) {
    plan.stdin_bytes += value;
    plan.stdin_bytes += '\n';
    plan.secrets.push_back(value);
  }
  plan.stdin_bytes += spec.stdin_bytes;
  return plan;
}

std::string wrap_in_posix_shell(std::string_view script, bool pty) {
  std::string out;
  if (pty) out += "stty -echo 2>/dev/null; ";
  out += "printf '\\036PELK_PID=%s\\n' \"$$\"; ";
  out += fmt::format(
      "S=${{SHELL:-/bin/sh}}; case \"${{S##*/}}\" in {}) ;; *) S=$(command -v bash 2>/dev/null || echo /bin/sh) ;; "
      "esac; [ -x \"$S\" ] || S=/bin/sh; PELK_SH=$S; export PELK_SH; exec \"$S\" -c {}",
      kPosixShells, shell_quote(script));
  return out;
}

std::string wrap_for_login_shell(std::string_view text) {
  if (text.find_first_of(std::string_view("\x01\x02\x03\x04", 4)) != std::string_view::npos) {
    return fmt::format("exec sh -c {} pelk", shell_quote(text));
  }
  std::string payload;
  payload.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\'': payload += '\x01'; break;
      case '\n': payload += '\x02'; break;
      case '!': payload += '\x03'; break;
      case '\\': payload += '\x04'; break;
      default: payload += c;
    }
  }
  return "exec sh -c 'eval \"$(printf %s \"$1\" | tr \"\\001\\002\\003\\004\" \"\\047\\012\\041\\134\")\"' pelk '" +
         payload + "'";
}

std::string remote_exec_command(std::string_view script, bool pty) {
  return wrap_for_login_shell(wrap_in_posix_shell(script, pty));
}

std::string kill_script(std::uint32_t pid) {
  // `alive` passes over a zombie (a member the server has not reaped yet is gone, and a signal to it
  // "succeeds") and answers 2 when no ps runs. A group with no live member, or a TERM that reaches
  // nobody, means the command ended on its own: nothing is killed then.
  return fmt::format(
      "p={}; alive() {{ l=$(ps -A -o pgid=,stat= 2>/dev/null || ps -o pgid=,stat= 2>/dev/null || ps -A -o pgid= "
      "2>/dev/null || ps -o pgid= 2>/dev/null) || return 2; printf '%s\\n' \"$l\" | awk -v p=\"$p\" '$1==p && $2 !~ "
      "/^Z/ {{f=1}} END {{exit !f}}'; }}; alive; [ $? -eq 1 ] && exit {}; kill -TERM -$p 2>/dev/null || kill -TERM $p "
      "2>/dev/null || alive || exit {}; for i in 1 2 3 4; do alive || exit 0; sleep 0.5 2>/dev/null || sleep 1; done; "
      "kill -KILL -$p 2>/dev/null || kill -KILL $p 2>/dev/null; sleep 0.5 2>/dev/null || sleep 1; alive && exit 1; "
      "exit 0",
      pid, kKillFoundGroupGone, kKillFoundGroupGone);
}

void wipe_secret(std::string& secret) {
  if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
  secret.clear();
}

void wipe_secrets(std::vector<std::string>& secrets) {
  for (auto& s : secrets) wipe_secret(s);
  secrets.clear();
}

}  // namespace pelk
