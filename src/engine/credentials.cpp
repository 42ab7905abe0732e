/*
 * Reads stored passwords and user secrets and turns them into what commands and sessions need:
 * sudo decisions, masking lists, expanded reply texts and a shell replacement. Lookups build on
 * get_secret, whose result separates a failed read from a value that is not stored, and callers
 * here keep that difference. Session set-up gathers each secret it reads into one SessionAutofill,
 * which wipe_autofill overwrites on failure. Placeholder expansion feeds the same masking list, so
 * a reply's secrets are masked too.
 */
#include "engine/credentials.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "engine/exec/remote_command.h"

namespace pelk {
namespace {

constexpr std::string_view kSecretPrefix = "secret:";

// Login shells a session cannot drive with POSIX syntax.
constexpr std::array<std::string_view, 10> kNonPosixShells = {"nu",   "rc",   "es",    "csh",    "fish",
                                                               "tcsh", "pwsh", "xonsh", "elvish", "powershell"};

Error no_password(std::string_view alias) {
  return Error{ErrorCode::Secret, fmt::format("no password stored for '{}'", alias),
               fmt::format("ask the user to run `pelk host set-password {}`", alias)};
}

Error no_sudo_password(std::string_view alias) {
  return Error{ErrorCode::Secret, fmt::format("no sudo password stored for '{}'", alias),
               fmt::format("ask the user to run `pelk host set-password {} --sudo`", alias)};
}

// The value a placeholder name stands for; none for a name that is not a placeholder.
Result<std::optional<std::string>> placeholder_value(const SecretStore& store, std::string_view alias,
                                                     std::string_view name) {
  if (name == "password") {
    auto value = get_secret(store, host_password_secret_name(alias));
    if (!value) return fail(value.error());
    if (!*value) return fail(no_password(alias));
    return value;
  }
  // Goes through the sudo lookup with its fallback, so the error below appears only when neither a
  // sudo nor a login password is stored.
  if (name == "sudo_password") {
    auto value = resolve_sudo_secret(store, alias);
    if (!value) return fail(value.error());
    if (!*value) return fail(no_sudo_password(alias));
    return value;
  }
  // "{secret:db}" arrives as "secret:db"; cutting the 7-character prefix leaves "db". A missing
  // user secret is already an error in resolve_user_secret, so no empty case is left to check.
  if (name.starts_with(kSecretPrefix)) {
    auto value = resolve_user_secret(store, name.substr(kSecretPrefix.size()));
    if (!value) return fail(value.error());
    return std::optional<std::string>(std::move(*value));
  }
  // Success without a value, not an error: expand_secret_placeholders then copies the braces
  // unchanged.
  return std::optional<std::string>();
}

}  // namespace

Result<std::string> resolve_user_secret(const SecretStore& store, std::string_view name) {
  auto value = get_secret(store, user_secret_name(name));
  if (!value) return fail(value.error());
  if (!*value) {
    return fail(ErrorCode::NotFound, fmt::format("secret '{}' is not stored", name),
                fmt::format("ask the user to run `pelk secret set {}` (the value is never shown to you)", name));
  }
  return std::move(**value);
}

Result<std::optional<std::string>> resolve_sudo_secret(const SecretStore& store, std::string_view alias) {
  auto own = get_secret(store, host_sudo_secret_name(alias));
  // A read error is returned as it is rather than hidden by the login password; only a successful
  // read that found nothing falls through.
  if (!own || *own) return own;
  return get_secret(store, host_password_secret_name(alias));
}

Result<std::optional<std::string>> host_login_password(const SecretStore& store, const Host& host) {
  if (host.unsaved) return std::optional<std::string>();
  return get_secret(store, host_password_secret_name(host.alias));
}

std::vector<std::string> stored_mask_values(const SecretStore& store, std::string_view alias,
                                            const std::vector<std::string>& secret_names) {
  std::vector<std::string> values;
  auto keep = [&values](std::optional<std::string> value) {
    if (!value || value->empty()) return;
    if (std::find(values.begin(), values.end(), *value) == values.end()) values.push_back(std::move(*value));
    // Overwrites a duplicate that was not moved into the list, since this copy is about to be
    // dropped.
    wipe_secret(*value);
  };
  for (const auto& name : {host_password_secret_name(alias), host_sudo_secret_name(alias)}) {
    // A failed read is skipped here, so one unreadable secret does not cost the caller the others.
    if (auto value = get_secret(store, name)) keep(std::move(*value));
  }
  for (const auto& name : secret_names) {
    if (auto value = get_secret(store, user_secret_name(name))) keep(std::move(*value));
  }
  return values;
}

// For "a{password}b", open is 1 and close is 10, so the name is the 8 characters from 2; scanning
// resumes at 11 and the tail adds "b". A name runs to the first closing brace: "{x{password}}"
// yields "x{password", which is copied and not expanded.
Result<std::string> expand_secret_placeholders(const SecretStore& store, std::string_view alias, std::string_view text,
                                               std::vector<std::string>& used) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t open = text.find('{', at);
    if (open == std::string_view::npos) break;
    std::size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(at, open - at));
    std::string_view name = text.substr(open + 1, close - open - 1);
    auto value = placeholder_value(store, alias, name);
    if (!value) {
      // The text built so far may hold earlier secrets. Values already appended to `used` stay
      // there for the caller to wipe.
      wipe_secret(out);
      return fail(value.error());
    }
    if (*value) {
      out += **value;
      used.push_back(**value);
      wipe_secret(**value);
    } else {
      out.append(text.substr(open, close - open + 1));
    }
    // Continues behind the brace in the source text, so braces inside an inserted value are never
    // expanded.
    at = close + 1;
  }
  // Also copies an opening brace that is never closed, because the loop stops without moving past
  // it.
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

Result<SudoDecision> resolve_sudo_password(const SecretStore& store, const Host& host, bool sudo) {
  if (!sudo || host.user == "root") return SudoDecision{};
  if (host.unsaved) return SudoDecision{.sudo = true};
  auto password = resolve_sudo_secret(store, host.alias);
  if (!password) return fail(password.error());
  return SudoDecision{true, std::move(*password)};
}

Result<SessionAutofill> resolve_session_autofill(const SecretStore& store, const std::vector<ResponderRule>& configured,
                                                 const Host& host, const OpenParams& params) {
  SessionAutofill out;
  // Every failure after this point must leave through here, or secrets already collected would be
  // released without being overwritten.
  auto failed = [&out](Error error) -> Result<SessionAutofill> {
    wipe_autofill(out);
    return fail(std::move(error));
  };
  if (!params.no_autofill && host.user != "root") {
    auto sudo = resolve_sudo_secret(store, host.alias);
    if (!sudo) return failed(sudo.error());
    if (*sudo) {
      // Copied for masking before the move below empties the original. Without an own sudo secret
      // this is the login password, which is then listed a second time further down.
      out.known_secrets.push_back(**sudo);
      out.sudo_password = std::move(*sudo);
    }
  }
  auto login = get_secret(store, host_password_secret_name(host.alias));
  if (!login) return failed(login.error());
  if (*login) {
    out.known_secrets.push_back(**login);
    wipe_secret(**login);
  }
  // The stored sudo password is masked whether or not the session answers sudo with it (no
  // autofill, a root login): a command may print a file that holds it, as under exec.
  if (params.no_autofill || host.user == "root") {
    auto sudo = get_secret(store, host_sudo_secret_name(host.alias));
    if (!sudo) return failed(sudo.error());
    if (*sudo) {
      out.known_secrets.push_back(**sudo);
      wipe_secret(**sudo);
    }
  }
  // Configured rules come before the request's, and the list keeps that order. Passing
  // known_secrets as `used` means a failed expansion's values are wiped by `failed` as well.
  for (const auto* rules : {&configured, &params.responders}) {
    for (const ResponderRule& rule : *rules) {
      auto reply = expand_secret_placeholders(store, host.alias, rule.reply, out.known_secrets);
      if (!reply) return failed(reply.error());
      out.responders.push_back(ResolvedResponder{rule, std::move(*reply)});
    }
  }
  return out;
}

std::optional<std::string> login_shell_command(std::string_view shell_path, bool has_bash) {
  // "/usr/bin/fish" gives "fish" and so "bash -l" when bash is there; a path without a slash is
  // compared whole. The match is exact and case-sensitive.
  std::size_t slash = shell_path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? shell_path : shell_path.substr(slash + 1);
  for (std::string_view shell : kNonPosixShells) {
    if (name == shell) return std::string(has_bash ? "bash -l" : "sh -l");
  }
  return std::nullopt;
}

void wipe_autofill(SessionAutofill& autofill) {
  // Reply texts are overwritten before clear() destroys them; afterwards they could not be
  // reached. The rules hold only unexpanded placeholders.
  for (auto& responder : autofill.responders) wipe_secret(responder.reply_text);
  autofill.responders.clear();
  wipe_secrets(autofill.known_secrets);
  if (autofill.sudo_password) wipe_secret(*autofill.sudo_password);
  autofill.sudo_password.reset();
}

}  // namespace pelk
