/*
 * Carries each file request from its parameters to a JsonValue: connect to the named host, settle
 * sudo, run the file operation, encode the result. Reads, writes and edits also collect the
 * secrets they touch in scope.mask, and the texts of a read and an edit are masked before they are
 * returned. Write and edit fill placeholders before they connect, so a fill that fails ends the
 * request without a connection. Buffers that may hold secrets are wiped on the way out, and that
 * has to come after the last masking that uses them.
 */
#include "engine/files/file_requests.h"

#include <sodium.h>

#include "core/json/value.h"
#include "core/protocol/file_records.h"
#include "core/protocol/result_codec.h"
#include "core/runtime.h"
#include "core/text/messages.h"
#include "engine/credentials.h"
#include "engine/engine.h"
#include "engine/engine_text.h"
#include "engine/exec/admitted_exec.h"
#include "engine/files/file_list.h"
#include "engine/files/file_ops.h"
#include "engine/named_host.h"
#include "engine/request_mask.h"

// Awaitables that take arguments are made in a statement of their own: g++ 12 destroys the arguments
// of a call inside a co_await expression twice.

namespace pelk {
namespace {

// sodium_memzero is not optimised away as a plain memset before destruction may be. The string
// keeps its length and holds zero bytes afterwards.
void wipe(std::string& text) { sodium_memzero(text.data(), text.size()); }

// The request's sudo with the host's stored password; the password is kept for the audit's mask.
asio::awaitable<Result<SudoArg>> sudo_for(const std::shared_ptr<Engine>& engine, const Host& host, bool sudo,
                                          RequestScope& scope) {
  // The closure captures the context and the host by value, so it holds no reference into this
  // coroutine's frame.
  auto lookup = run_blocking([ctx = engine->ctx, host, sudo] { return resolve_sudo_password(ctx->secrets, host, sudo); });
  auto decided = co_await std::move(lookup);
  if (!decided) co_return fail(decided.error());
  if (decided->password) scope.mask->add(*decided->password);
  co_return std::move(*decided);
}

// `text` with its placeholders filled; each value put in is appended to `used` and to the scope.
asio::awaitable<Result<std::string>> expand(const std::shared_ptr<Engine>& engine, const std::string& host,
                                            std::string text, std::vector<std::string>& used, RequestScope& scope) {
  // The closure works on a copy of the text of its own, and `mutable` lets it wipe that copy; the
  // one in this frame is wiped after the wait.
  auto filling = run_blocking([ctx = engine->ctx, host, text]() mutable {
    std::vector<std::string> values;
    auto expanded = expand_secret_placeholders(ctx->secrets, host, text, values);
    wipe(text);
    return std::make_pair(std::move(expanded), std::move(values));
  });
  auto [expanded, values] = co_await std::move(filling);
  wipe(text);
  // The values are recorded before the error check, so those handed back beside a failed fill are
  // still masked and still reach the caller for wiping.
  for (auto& value : values) {
    scope.mask->add(value);
    used.push_back(std::move(value));
  }
  if (!expanded) co_return fail(expanded.error());
  co_return std::move(*expanded);
}

WriteScriptOptions configured_write_options(const Engine& engine, bool backup) {
  WriteScriptOptions options;
  options.backup_keep = engine.ctx->config.backup_keep;
  options.backup_retention_days = engine.ctx->config.backup_retention_days;
  options.backup = backup;
  return options;
}

}  // namespace

asio::awaitable<Result<JsonValue>> handle_file_read(const std::shared_ptr<Engine>& engine, req::FileRead& p,
                                                    RequestScope& scope) {
  auto connecting = connect_named_host(engine, p.host);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return fail(connected.error());
  // These names refer into `connected`, which therefore has to stay in place until the operation
  // is done.
  auto& [host, connection] = *connected;
  auto deciding = sudo_for(engine, host, p.sudo, scope);
  auto sudo = co_await std::move(deciding);
  if (!sudo) co_return fail(sudo.error());
  // An encoding given in the request goes before the one saved for the host.
  FileReadArgs args{.path = p.path, .offset = p.offset, .limit = p.limit,
                    .encoding = p.encoding ? p.encoding : host.encoding};
  auto reading = file_read(channel_source(connection), std::move(args), std::move(*sudo));
  auto content = co_await std::move(reading);
  if (!content) co_return fail(content.error());
  // The file is shown as exec would show it: the host's stored passwords masked, not only sudo's.
  auto masking = mask_request_hosts(*engine, scope);
  co_await std::move(masking);
  scope.mask->apply_in_place(content->content);
  co_return result_to_value(*content);
}

asio::awaitable<Result<JsonValue>> handle_file_write(const std::shared_ptr<Engine>& engine, req::FileWrite& p,
                                                     RequestScope& scope) {
  auto decoded = decode_base64_text(p.content_b64);
  // The base64 form carries the same content as the decoded bytes, so it is wiped as soon as it
  // has been decoded, whether or not that worked.
  wipe(p.content_b64);
  std::expected<std::string, std::string> bytes_or_reason;
  if (decoded) bytes_or_reason = std::move(*decoded);
  else bytes_or_reason = std::unexpected(decoded.error().message);
  auto content = bad_base64_error(std::move(bytes_or_reason));
  if (!content) co_return fail(content.error());
  // Only a request with placeholders has to pass secrets_utf8_error; without them the decoded
  // bytes go on as they are, in whatever encoding they have.
  if (p.secrets) {
    auto text = secrets_utf8_error(std::move(*content));
    if (!text) co_return fail(text.error());
    std::vector<std::string> used;
    auto filling = expand(engine, p.host, std::move(*text), used, scope);
    auto expanded = co_await std::move(filling);
    // Wiped before the error check, so that both outcomes are covered. The filled content still
    // holds the values from here on, which is why the early returns below wipe it.
    for (auto& value : used) wipe(value);
    if (!expanded) co_return fail(expanded.error());
    content = std::move(*expanded);
  }
  auto connecting = connect_named_host(engine, p.host);
  auto connected = co_await std::move(connecting);
  if (!connected) {
    wipe(*content);
    co_return fail(connected.error());
  }
  auto& [host, connection] = *connected;
  auto deciding = sudo_for(engine, host, p.sudo, scope);
  auto sudo = co_await std::move(deciding);
  if (!sudo) {
    wipe(*content);
    co_return fail(sudo.error());
  }
  WriteScriptOptions options = configured_write_options(*engine, p.backup);
  options.mode = p.mode;
  options.expect_sha256 = p.expect_sha256;
  options.mkdirs = p.mkdirs;
  // The content is handed over here, and this handler no longer has it to wipe.
  auto writing = file_write(channel_source(connection), p.path, std::move(*content), std::move(options),
                            std::move(*sudo));
  auto written = co_await std::move(writing);
  if (!written) co_return fail(written.error());
  co_return result_to_value(*written);
}

asio::awaitable<Result<JsonValue>> handle_file_edit(const std::shared_ptr<Engine>& engine, req::FileEdit& p,
                                                    RequestScope& scope) {
  // Declared outside the lambda because its values are needed after the edit has ended, for the
  // masking and the wiping.
  std::vector<std::string> used;
  // Every early return of the edit ends in one `outcome`, so the masking and wiping after it run
  // on success and failure alike. The lambda captures by reference and its coroutine reads those
  // captures through the closure, so `run` must stay alive until the coroutine has finished; a
  // temporary lambda would be gone too early.
  auto run = [&]() -> asio::awaitable<Result<EditResult>> {
    std::string old_text = std::move(p.old);
    std::string new_text = std::move(p.new_);
    if (p.secrets) {
      auto filling_old = expand(engine, p.host, std::move(old_text), used, scope);
      auto old_filled = co_await std::move(filling_old);
      if (!old_filled) co_return fail(old_filled.error());
      old_text = std::move(*old_filled);
      // This fill appends to the same list, so if it fails the values of the old text are still
      // known to the masking of the error.
      auto filling_new = expand(engine, p.host, std::move(new_text), used, scope);
      auto new_filled = co_await std::move(filling_new);
      if (!new_filled) co_return fail(new_filled.error());
      new_text = std::move(*new_filled);
    }
    auto connecting = connect_named_host(engine, p.host);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return fail(connected.error());
    auto& [host, connection] = *connected;
    auto deciding = sudo_for(engine, host, p.sudo, scope);
    auto sudo = co_await std::move(deciding);
    if (!sudo) co_return fail(sudo.error());
    FileEditArgs args{.path = p.path, .old_text = std::move(old_text), .new_text = std::move(new_text),
                      .replace_all = p.replace_all, .encoding = host.encoding};
    auto editing = file_edit(channel_source(connection), std::move(args), configured_write_options(*engine, p.backup),
                             std::move(*sudo));
    co_return co_await std::move(editing);
  };
  auto running = run();
  Result<EditResult> outcome = co_await std::move(running);
  // The snippet shows file lines: the values the placeholders filled in show as "***" there and in
  // an error, and the rest of the request's set (the sudo password and the host's stored
  // passwords) is masked as a read of the same lines would be.
  auto masking = mask_request_hosts(*engine, scope);
  co_await std::move(masking);
  // Read only after mask_request_hosts has finished, so that what it adds to the mask is in this
  // list too.
  std::vector<std::string> known = scope.mask->values();
  outcome = mask_secrets_in_text(std::move(outcome), used, known);
  if (outcome) outcome->snippet = mask_filled_values(outcome->snippet, used, known);
  // Both lists serve the two maskings above and can be cleared only now.
  for (auto& value : used) wipe(value);
  for (auto& value : known) wipe(value);
  if (!outcome) co_return fail(outcome.error());
  co_return result_to_value(*outcome);
}

// Listing and stat go over SFTP: no sudo is settled and no placeholder filled, so the scope is
// left unnamed and unused.
asio::awaitable<Result<JsonValue>> handle_file_ls(const std::shared_ptr<Engine>& engine, req::FileLs& p,
                                                  RequestScope&) {
  auto connecting = connect_named_host(engine, p.host);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return fail(connected.error());
  auto listing = list_remote_dir(connected->second, p.path);
  auto entries = co_await std::move(listing);
  if (!entries) co_return fail(entries.error());
  co_return result_list_to_value(*entries);
}

asio::awaitable<Result<JsonValue>> handle_file_stat(const std::shared_ptr<Engine>& engine, req::FileStat& p,
                                                    RequestScope&) {
  auto connecting = connect_named_host(engine, p.host);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return fail(connected.error());
  auto asking = file_stat(connected->second, p.path);
  auto entry = co_await std::move(asking);
  if (!entry) co_return fail(entry.error());
  co_return result_to_value(*entry);
}

}  // namespace pelk
