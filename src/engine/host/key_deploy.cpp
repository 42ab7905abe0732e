/*
 * Installs a managed key on a saved host and switches the host record to it, in an order where
 * each step depends on the one before. Local checks come first, then the install over a connection
 * that already works, then a separate login that must use the key. Only after that is the record
 * rewritten and the pooled connection dropped. An error before the rewrite leaves the record as it
 * was, though the key may already be on the server; running it again does not add a second line.
 */
#include "engine/host/key_deploy.h"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/json/value.h"
#include "core/runtime.h"
#include "core/text/shell_quote.h"
#include "engine/engine.h"
#include "engine/engine_connector.h"
#include "engine/exec/admitted_exec.h"
#include "engine/named_host.h"
#include "engine/ssh/connection.h"
#include "engine/ssh/managed_keys.h"
#include "engine/ssh/pool.h"
#include "store/host_selector.h"
#include "store/host_store.h"

// Awaitables that take arguments are made in a statement of their own: g++ 12 destroys the arguments
// of a call inside a co_await expression twice.

namespace pelk {
namespace {

// Applies to the install command alone, not to the logins around it.
constexpr std::chrono::seconds kInstallLimit{30};

}  // namespace

// Keeps the cause's error code, so the caller still sees what kind of failure it was, and puts the
// cause's message at the end of the new one.
Error key_login_failed(std::string_view key, std::string_view host, const Error& cause) {
  // The login that failed was the key's own: the stored password is not the suspect, whatever the
  // login error's own hint says.
  return error_with_hint(
      error_new(cause.code,
                fmt::format("key '{}' was appended to ~/.ssh/authorized_keys on {}, but a login with it failed: {}", key,
                            host, cause.message)),
      "the host keeps its old login. The server may read another authorized_keys file (AuthorizedKeysFile in its "
      "sshd_config), or refuse the key because ~ or ~/.ssh can be written by others (StrictModes)");
}

// The umask makes new files private from the moment they are created; the chmods cover those that
// already existed. The steps are chained with `&&`, so a failed one skips the append and gives a
// non-zero exit. `grep -qxF` compares the whole line as plain text, since key text can hold
// characters such as `.` and `+` that a pattern would treat specially.
std::string key_install_command(std::string_view public_line) {
  const std::string q = shell_quote(public_line);
  return "umask 077; mkdir -p ~/.ssh && touch ~/.ssh/authorized_keys && chmod 700 ~/.ssh && chmod 600 "
         "~/.ssh/authorized_keys && (grep -qxF " +
         q + " ~/.ssh/authorized_keys || echo " + q + " >> ~/.ssh/authorized_keys)";
}

// An exact match on the label: \"password\", for example, gives an Auth error ending in \"(auth
// used: password)\".
Result<void> judge_key_login(std::string_view key, std::string_view auth) {
  if (auth == "publickey") return {};
  return fail(ErrorCode::Auth,
              fmt::format("key '{}' was installed but the server did not accept it (auth used: {})", key, auth));
}

asio::awaitable<Result<JsonValue>> deploy_key(std::shared_ptr<Engine> engine, std::string host, std::string key) {
  const DataDir home = engine->ctx->home;
  // File access goes to the blocking pool, and the lambda copies what it needs because it runs on
  // another thread.
  auto reading = run_blocking([home, key] { return read_key_info(home, key); });
  auto info = co_await std::move(reading);
  if (!info) co_return fail(info.error());

  auto finding = run_blocking([home, host] { return find_host(open_host_store(home), host); });
  auto found = co_await std::move(finding);
  if (!found) co_return fail(found.error());
  // A host can resolve without being in the store; it has no record to hold the key name, so it is
  // refused before anything on the server changes.
  if (found->unsaved) {
    co_return fail(ErrorCode::Usage, fmt::format("'{}' is not a saved host", host),
                   "save it with `pelk host add` first, then deploy the key");
  }

  auto connecting = connect_named_host(engine, host);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return fail(connected.error());
  auto installing = exec_capture_checked(channel_source(connected->second), key_install_command(info->public_key),
                                         kInstallLimit);
  auto installed = co_await std::move(installing);
  if (!installed) co_return fail(installed.error());

  // A fresh login with the host as it will be saved: only the configured key's label passes.
  Host with_key = connected->first;
  // Works on a copy. Clearing `key` and setting `key_name` is the same change the rewrite below
  // makes to the record.
  with_key.key.reset();
  with_key.key_name = key;
  auto caller = co_await asio::this_coro::executor;
  ConnectContext ctx = engine_connect_context(*engine->ctx, plain_io_executor(caller));
  ctx.jump = pool_jump_connector(engine->pool);
  // Connects directly and not through the pool, which could hand back the connection logged in the
  // old way and so prove nothing. Only a jump host is reached through the pool.
  auto verifying = connect_host(with_key, ctx);
  auto fresh = co_await std::move(verifying);
  if (!fresh) co_return fail(key_login_failed(key, host, fresh.error()));
  const std::string auth = fresh->auth;
  // Closed before the label is judged, so a refusal does not leave the trial connection open.
  fresh->connection->close();
  if (auto judged = judge_key_login(key, auth); !judged) co_return fail(judged.error());

  auto recording = run_blocking([home, host, key] {
    // Changes the two key fields in the list as it is now, instead of writing back the copy found
    // earlier, so other edits made during the logins are kept.
    return rewrite_hosts(open_host_store(home), [&](std::vector<Host>& hosts) -> Result<void> {
      for (Host& h : hosts) {
        if (h.alias == host) {
          h.key_name = key;
          h.key.reset();
          break;
        }
      }
      return {};
    });
  });
  auto recorded = co_await std::move(recording);
  if (!recorded) co_return fail(recorded.error());
  // Must follow the rewrite: a request that reconnected before it would log in with the old record
  // and be pooled again.
  auto dropping = engine->pool->disconnect(host);
  co_await std::move(dropping);

  JsonValue out = JsonValue::object();
  out["host"] = host;
  out["key"] = key;
  out["fingerprint"] = info->fingerprint;
  out["verified"] = true;
  out["hint"] = fmt::format(
      "host now uses key '{}'. The stored password is still used for sudo; only remove it (`pelk host set-password "
      "{} --clear`) if sudo needs none or a separate one is stored with --sudo",
      key, host);
  co_return out;
}

asio::awaitable<Result<JsonValue>> handle_key_deploy(const std::shared_ptr<Engine>& engine, req::KeyDeploy& p,
                                                     RequestScope&) {
  // deploy_key takes its strings by value, so they live in its own frame while it is suspended.
  auto deploying = deploy_key(engine, std::move(p.host), std::move(p.key));
  co_return co_await std::move(deploying);
}

}  // namespace pelk
