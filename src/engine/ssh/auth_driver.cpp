/*
 * Runs the login on a connection by trying credential sources in a fixed order until one yields a
 * method label. An AuthTrail passes through the attempts, collecting what was tried, the notes and
 * the methods the server still allows, and decides whether the next source is worth trying. A hard
 * error ends the login at once, while a refusal moves on to the next source. When all are
 * exhausted, auth_failure_error turns the trail into one message and a hint.
 */
#include "engine/ssh/auth_driver.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text/ascii_case.h"
#include "core/text/utf8.h"
#include "engine/ssh/auth_agent.h"
#include "engine/ssh/auth_identities.h"
#include "engine/ssh/auth_password.h"
#include "engine/ssh/auth_publickey.h"
#include "platform/file_status.h"
#include "core/file_bounds.h"
#include "platform/fs.h"

namespace pelk {
namespace {

// Tried in this order, each file being loaded only when its turn comes.
constexpr std::array<std::string_view, 3> kDefaultKeyNames{"id_ed25519", "id_ecdsa", "id_rsa"};

// A default identity file decoded without a passphrase, or the note that says why it was
// skipped; none when the file is not there.
struct DefaultKey {
  // Exactly one of the two is set: a usable key, or the note for a file that was passed over.
  std::optional<LoadedKey> key;
  std::optional<std::string> note;
};

std::optional<DefaultKey> load_default_key(const std::filesystem::path& home, std::string_view name) {
  const auto path = home / ".ssh" / std::string(name);
  if (auto st = file_status(path); !st || st->kind == FileKind::Missing) return std::nullopt;
  auto text = read_bounded_file(path, kKeyFileBound);
  // Starts as a failure so that a file that could not be read takes the same path below as one
  // that does not decode.
  Result<ssh::PrivateKey> key = fail(ErrorCode::Auth, "unreadable");
  if (text) {
    // The key text is moved into a SecretCString that lives only for the decoding.
    SecretCString held(std::move(*text));
    key = decode_private_key(held.view(), nullptr);
  }
  if (!key) {
    // Either sign is enough: the decoder's message mentioning encryption, or the file itself being
    // recognised as encrypted. This only selects the wording of the note, as the key is skipped in
    // both cases.
    const bool encrypted = ascii_lower(key.error().message).find("encrypt") != std::string::npos || is_encrypted_key_file(path);
    std::string_view reason =
        encrypted ? "passphrase-protected: add it to ssh-agent, or `pelk host edit <alias> --key` + `host "
                    "set-password <alias> --passphrase`"
                  : "unreadable";
    return DefaultKey{std::nullopt, fmt::format("skipped ~/.ssh/{} ({})", name, reason)};
  }
  return DefaultKey{LoadedKey{fmt::format("~/.ssh/{}", name), std::move(*key), load_key_certificate(path, std::nullopt)},
                    std::nullopt};
}

}  // namespace

Error auth_failure_error(const AuthContext& ctx, const Host& host, const AuthTrail& trail, bool had_password,
                         bool has_configured_key) {
  std::string allows = "unknown";
  if (trail.server_allows) {
    std::vector<std::string> names;
    for (auto kind : *trail.server_allows) names.emplace_back(auth_method_display_name(kind));
    allows = fmt::format("{}", fmt::join(names, ","));
  }
  // The separator is part of the string, so no notes add nothing, and two notes become "; first;
  // second" right behind the allowed methods.
  std::string notes = trail.notes.empty() ? std::string() : fmt::format("; {}", fmt::join(trail.notes, "; "));
  Error e;
  e.code = ErrorCode::Auth;
  e.message = fmt::format("authentication failed for {}@{}:{} (tried: {}; server allows: {}{})", host.user, host.host,
                          host.port, trail.tried.empty() ? std::string("nothing") : fmt::format("{}", fmt::join(trail.tried, ", ")), allows, notes);
  // A server whose refusal lists neither password nor keyboard-interactive will take no password, so
  // the next step is the key it knows, never a password to store.
  auto allows_method = [&](AuthMethodKind kind) {
    // Dereferences server_allows without a check, so it may only be called once the optional is
    // known to be set; the && chain below tests that first.
    return std::ranges::find(*trail.server_allows, kind) != trail.server_allows->end();
  };
  const bool keys_only = trail.server_allows && allows_method(AuthMethodKind::PublicKey) &&
                         !allows_method(AuthMethodKind::Password) &&
                         !allows_method(AuthMethodKind::KeyboardInteractive);
  std::string hint;
  // The order of the branches matters. A keys-only server is handled before the stored credentials
  // are considered, so even a login that had a password gets advice about keys, and an unsaved
  // host is told how to be saved, as it has no entry to edit.
  if (keys_only && host.unsaved) {
    hint = fmt::format(
        "'{}' is not a saved host and the server accepts only keys (no password): save it with the key it knows: "
        "`pelk host add NAME --host {} --port {} --user {} --key <path>` (ask the user which), or add it to ssh-agent",
        host.alias, host.host, host.port, host.user);
  } else if (keys_only) {
    hint = fmt::format(
        "the server accepts only keys (no password): configure the key it knows with `pelk host edit {} --key "
        "<path>` (ask the user which), or add it to ssh-agent",
        host.alias);
  } else if (host.unsaved) {
    hint = fmt::format(
        "'{}' is not a saved host, so only keys/agent are tried; save it to store a password: `pelk host add NAME "
        "--host {} --port {} --user {} --ask-password`",
        host.alias, host.host, host.port, host.user);
  } else if (had_password || has_configured_key) {
    hint = fmt::format(
        "credentials were rejected; ask the user to confirm them and update with `pelk host set-password {}`",
        host.alias);
  } else {
    hint = fmt::format(
        "no credentials configured: store a password with `pelk host set-password {}` (ask the user for it), or "
        "configure a key with `pelk host edit {} --key <path>`",
        host.alias, host.alias);
  }
  // Passes both the labels already tried and the host's configured paths, so the hint can
  // concentrate on keys that have not had a turn.
  auto untried =
      list_untried_private_keys(ctx.data_dir, ctx.home, trail.tried, configured_key_paths(ctx.data_dir, ctx.home, host));
  if (!untried.empty()) {
    hint += fmt::format(
        "; untried private keys here: {} (pass one to `host add`/`host edit` as --key PATH, key:K as --key-name K)",
        fmt::join(untried, ", "));
  }
  e.hint = std::move(hint);
  return e;
}

asio::awaitable<Result<std::string>> authenticate_session(const AuthContext& ctx, const Host& host,
                                                          ssh::Connection& conn) {
  AuthTrail trail;
  auto configured = co_await run_blocking(ctx.blocking, [&] { return load_host_identity_keys(ctx, host); });
  if (!configured) co_return fail(configured.error());
  // Also true when the host names a key but loading produced no identity. Such a host counts as
  // configured, which keeps the agent and default files out unless identities_only is false.
  const bool has_configured_key = !configured->empty() || host.key_name || host.key;

  for (auto& identity : *configured) {
    if (!trail.is_open(AuthMethodKind::PublicKey)) break;
    // Three outcomes: an error aborts the login, an empty optional means this key did not work,
    // and a label means success.
    auto tried = co_await try_identity(conn, std::move(identity), trail);
    if (!tried) co_return fail(tried.error());
    if (*tried) co_return **tried;
  }
  // Drops the loaded identities as soon as they have had their turn, before other sources are
  // tried.
  configured->clear();

  // identities_only has three states. With a configured key, only an explicit false opens the
  // agent and default files; unset and true both keep them closed. Without a configured key they
  // are open whatever the setting says.
  const bool extra_sources = !has_configured_key || (host.identities_only && !*host.identities_only);
  if (extra_sources && ctx.config.use_agent && trail.is_open(AuthMethodKind::PublicKey)) {
    if (co_await authenticate_with_agent(conn, trail, ctx)) co_return std::string("publickey(agent)");
  }
  if (extra_sources && ctx.config.use_default_keys && trail.is_open(AuthMethodKind::PublicKey) && ctx.home) {
    for (auto name : kDefaultKeyNames) {
      auto loaded = co_await run_blocking(ctx.blocking, [&] { return load_default_key(*ctx.home, name); });
      if (!loaded) continue;
      // A skipped file is no attempt: its note goes into the final error and the loop moves to the
      // next name.
      if (loaded->note) {
        trail.notes.push_back(*loaded->note);
        continue;
      }
      auto tried = co_await try_identity(conn, std::move(*loaded->key), trail);
      if (!tried) co_return fail(tried.error());
      if (*tried) co_return **tried;
      if (!trail.is_open(AuthMethodKind::PublicKey)) break;
    }
  }

  // The password is read only now, after every key source has failed.
  std::optional<SecretCString> password;
  // An unsaved host has no stored password looked up, so `password` stays empty and both password
  // methods are passed over.
  if (!host.unsaved) {
    auto stored = co_await run_blocking(
        ctx.blocking, [&] { return get_secret(ctx.secrets, host_password_secret_name(host.alias)); });
    if (!stored) co_return fail(stored.error());
    if (*stored) password.emplace(std::move(**stored));
  }
  if (password) {
    if (trail.is_open(AuthMethodKind::Password)) {
      auto done = co_await authenticate_with_password(conn, password->view(), trail);
      if (!done) co_return fail(done.error());
      if (*done) co_return **done;
    }
    // Asked again after the password attempt, because that attempt updates the trail. The same
    // stored password then answers the keyboard-interactive prompts.
    if (trail.is_open(AuthMethodKind::KeyboardInteractive)) {
      auto done = co_await authenticate_with_keyboard(conn, host, password->view(), trail);
      if (!done) co_return fail(done.error());
      if (*done) co_return **done;
    }
  }
  co_return fail(auth_failure_error(ctx, host, trail, password.has_value(), has_configured_key));
}

}  // namespace pelk
