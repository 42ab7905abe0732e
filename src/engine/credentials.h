// Where the engine's secrets come from: only the data folder's secret store, under fixed names
// ("host/{alias}/password", "host/{alias}/sudo", "user/{name}"). A missing secret fails with a hint
// that asks the user to store it; the engine never asks for a value itself. Every call reads the
// store synchronously (run them on the blocking pool), and every value the engine drops is wiped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/protocol/request.h"
#include "core/protocol/responder_rule.h"
#include "store/host.h"
#include "store/secret_store.h"

namespace pelk {

// "user/{name}"; NOT_FOUND "secret '{}' is not stored" with the `pelk secret set` hint when missing.
Result<std::string> resolve_user_secret(const SecretStore& store, std::string_view name);

// "host/{alias}/sudo", else "host/{alias}/password", else none.
Result<std::optional<std::string>> resolve_sudo_secret(const SecretStore& store, std::string_view alias);

// "host/{alias}/password", or none. For an unsaved host (user@host[:port]) nothing is stored and
// nothing is read.
Result<std::optional<std::string>> host_login_password(const SecretStore& store, const Host& host);

// What output from a host is masked with besides a request's own secrets: the host's stored login
// and sudo passwords, then the named stored secrets (a job's --env-secret names, say), each once.
// Best effort: a value that cannot be read (removed since, say) is left out.
std::vector<std::string> stored_mask_values(const SecretStore& store, std::string_view alias,
                                            const std::vector<std::string>& secret_names = {});

// Copies `text` with "{password}", "{sudo_password}" and "{secret:NAME}" replaced by the stored
// values; any other brace pair stays as it is. Each value put in is also appended to `used`, for
// the caller to mask. SECRET with the `pelk host set-password` hint when a host password is
// missing; the NOT_FOUND of resolve_user_secret for a user secret.
Result<std::string> expand_secret_placeholders(const SecretStore& store, std::string_view alias, std::string_view text,
                                               std::vector<std::string>& used);

struct SudoDecision {
  bool sudo = false;
  std::optional<std::string> password;  // none: no sudo, or none stored (sudo must not ask)
};

// No sudo when it was not asked for or the host's user is exactly "root" (nothing is read then);
// else sudo with the host's sudo secret. An unsaved host has no stored secrets and causes no read.
Result<SudoDecision> resolve_sudo_password(const SecretStore& store, const Host& host, bool sudo);

struct ResolvedResponder {
  ResponderRule rule;
  std::string reply_text;  // `reply` with its placeholders expanded
};

struct SessionAutofill {
  std::vector<ResolvedResponder> responders;  // the configuration's, then the request's
  std::vector<std::string> known_secrets;     // sudo password, login password, placeholder values
  std::optional<std::string> sudo_password;   // what sudo prompts are answered with
};

// The secrets an interactive session starts with. `no_autofill` turns off only the sudo password;
// the login password is still masked and replies are still expanded.
Result<SessionAutofill> resolve_session_autofill(const SecretStore& store, const std::vector<ResponderRule>& configured,
                                                 const Host& host, const OpenParams& params);

// What a session starts instead of a login shell that is not a POSIX shell ("bash -l", or "sh -l"
// when the host has no bash); none for a POSIX shell (or one it does not know).
std::optional<std::string> login_shell_command(std::string_view shell_path, bool has_bash);

// Overwrites every secret the autofill holds before its memory goes.
void wipe_autofill(SessionAutofill& autofill);

}  // namespace pelk
