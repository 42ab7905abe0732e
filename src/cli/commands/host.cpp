// The dispatch of `pelk host` through its table's rows, and what its arms share. Every subcommand
// opens the host store and the secret store first, so a bad PELK_SECRET_BACKEND fails even `host list`.
#include "cli/commands/host.h"

#include <filesystem>

#include "cli/commands/host_arms.h"
#include "cli/hidden_input.h"
#include "core/json/value.h"
#include "core/protocol/request.h"
#include "platform/path_text.h"

namespace pelk::cli {

// Opens both stores for one parsed `host` subcommand and hands them to the arm in the table row
// that belongs to the command. A credential store given in the context replaces the default one.
// The other functions serve the arms and reach the console, clock and daemon through the context's
// callbacks, with a fallback, a no-op or an error where a callback is empty.
Result<int> run_host_command(const HostCmd& cmd, const HostCommandContext& ctx) {
  HostStores stores{.hosts = open_host_store(ctx.data_dir), .secrets = {}};
  auto secrets = ctx.credentials ? open_secret_store(ctx.data_dir, *ctx.credentials) : open_secret_store(ctx.data_dir);
  if (!secrets) return std::unexpected(secrets.error());
  stores.secrets = std::move(*secrets);

  return row_of(kHostRows, cmd).arm(cmd, stores, ctx);
}

// Escaping runs before the newline is added, and text and newline go out in a single write.
void print_json_line(const HostCommandContext& ctx, std::string_view json_text) {
  std::string line = ctx.json_ascii_escape ? ctx.json_ascii_escape(std::string(json_text)) : std::string(json_text);
  line += '\n';
  if (ctx.write_stdout) ctx.write_stdout(line);
}

// The early return for empty text also protects `text.back()`, which is undefined on an empty
// view. "ok" is written as two calls, "ok\n" as one.
void print_text(const HostCommandContext& ctx, std::string_view text) {
  if (text.empty() || !ctx.write_stdout) return;
  ctx.write_stdout(text);
  if (text.back() != '\n') ctx.write_stdout("\n");
}

void print_host_result(const HostCommandContext& ctx, std::string_view json_text, std::string_view text) {
  if (ctx.json) print_json_line(ctx, json_text);
  else print_text(ctx, text);
}

void print_note(const HostCommandContext& ctx, std::string_view text) {
  if (ctx.write_stderr) ctx.write_stderr(text);
}

SystemTime host_clock_now(const HostCommandContext& ctx) {
  return ctx.clock ? ctx.clock() : std::chrono::system_clock::now();
}

// The answer is discarded, so a failed disconnect cannot fail the command that asked for it.
void drop_pooled_connection(const HostCommandContext& ctx, std::string_view alias) {
  if (!ctx.request_running) return;
  (void)ctx.request_running(Request{req::HostDisconnect{std::string(alias)}});
}

Result<SecretText> read_secret_value(const HostCommandContext& ctx, std::string_view prompt, bool from_stdin,
                                     std::string_view stdin_option) {
  if (ctx.read_hidden_input) return ctx.read_hidden_input(prompt, from_stdin, stdin_option);
  return fail(no_hidden_prompt_error(stdin_option));
}

// An unreadable index looks the same to the caller as a store without any names.
std::vector<std::string> secret_names_or_empty(const SecretStore& secrets) {
  auto names = read_secret_index(secrets);
  if (!names) return {};
  return std::move(*names);
}

// Fixes a relative path to the current directory of this call, since a later process may run
// elsewhere. Normalizing works on the text alone: `/a/x/../key` becomes `/a/key` without resolving
// symlinks. If the path cannot be made absolute, the text is returned as given.
std::string absolute_key_path(std::string_view text) {
  if (text.empty()) return std::string(text);
  std::error_code ec;
  auto absolute = std::filesystem::absolute(std::filesystem::path(text), ec);
  if (ec) return std::string(text);
  return path_utf8(absolute.lexically_normal());
}

}  // namespace pelk::cli
