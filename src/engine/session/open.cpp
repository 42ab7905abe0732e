// Opening a session: the login-shell probe, the PTY shell (or the POSIX shell that replaces a
// login shell that is not one), the session's state, its reader task and the prompt hook.
#include <fcntl.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "core/text/random_id.h"
#include "core/text/shell_quote.h"
#include "core/text/utf8.h"
#include "core/time.h"
#include "engine/credentials.h"
#include "engine/session/marker.h"
#include "engine/session/pipeline.h"
#include "engine/session/session_calls.h"
#include "engine/session/session_info.h"
#include "engine/session/transcript.h"
#include "engine/ssh/pool_channel.h"

namespace pelk {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kProbe =
    R"x(printf 'PELK_SHELL=%s\nPELK_TMUX=%s\nPELK_BASH=%s\n' "$SHELL" "$(command -v tmux)" "$(command -v bash)")x";

std::uint16_t clamp_size(std::uint16_t v, std::uint16_t lo, std::uint16_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

std::optional<std::string> probe_value(std::string_view output, std::string_view key) {
  std::size_t start = 0;
  while (start < output.size()) {
    auto lf = output.find('\n', start);
    if (lf == std::string_view::npos) lf = output.size();
    auto line = output.substr(start, lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(key)) return std::string(utf8::trim_space(line.substr(key.size())));
    start = lf + 1;
  }
  return std::nullopt;
}

asio::awaitable<Result<SideOutput>> collect(ssh::Channel ch) {
  SideOutput out;
  for (;;) {
    auto ev = co_await ch.read();
    if (!ev) co_return std::unexpected(std::move(ev.error()));
    if (ev->kind == ssh::ChannelEvent::Kind::Stdout) out.output += ev->data;
    if (ev->kind == ssh::ChannelEvent::Kind::ExitStatus) out.exit_status = ev->exit_status;
    if (ev->kind == ssh::ChannelEvent::Kind::Closed) break;
  }
  out.output = utf8::to_valid_lossy(out.output);
  co_return out;
}

// Opens the log for appending, owner-only; a session without a log simply runs on.
std::FILE* open_log(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "a");
  if (!f) ::close(fd);
  return f;
}

// Feeds every channel message through the output pipeline until the shell is gone.
asio::awaitable<void> session_reader_task(SessionPtr session) {
  ssh::Channel channel = session->channel;
  for (;;) {
    auto ev = co_await channel.read();
    std::vector<std::string> replies;
    bool stop = false;
    {
      auto lock = session->lock();
      auto& state = *session->state;
      using Kind = ssh::ChannelEvent::Kind;
      if (!ev || ev->kind == Kind::Closed) {
        if (!state.shell_exited) {
          state.shell_exited = true;
          if (!state.exit_status && session->connection_closed()) state.exit_was_disconnect = true;
        }
        flush_session_log(state, true, false);
      } else if (ev->kind == Kind::Stdout || ev->kind == Kind::Stderr) {
        if (auto reply = process_session_output(state, ev->data)) replies.push_back(std::move(*reply));
      } else if (ev->kind == Kind::Eof) {
        flush_session_log(state, true, false);
      } else if (ev->kind == Kind::ExitStatus) {
        state.exit_status = ev->exit_status;
      }
      stop = state.shell_exited || state.channel_gone;
    }
    for (auto& reply : replies) {
      auto written = co_await write_session_bytes(*session, std::move(reply));
      (void)written;
    }
    session->output_notify.notify_all();
    if (stop) break;
  }
}

}  // namespace

asio::awaitable<Result<SideOutput>> run_side_command(PooledConnectionPtr conn, std::string command, Millis limit) {
  auto channel = co_await open_session_channel(conn);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  auto started = co_await channel->exec(command);
  if (!started) co_return std::unexpected(std::move(started.error()));
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto reading = collect(*channel);
  auto expiry = timer.async_wait(asio::use_awaitable);
  auto either = co_await (std::move(reading) || std::move(expiry));
  if (either.index() == 1) {
    auto closed = co_await channel->close();
    (void)closed;
    co_return fail(ErrorCode::Timeout, fmt::format("remote command timed out: {}", command));
  }
  co_return std::move(std::get<0>(either));
}

asio::awaitable<Result<SessionPtr>> session_open(PooledConnectionPtr conn, OpenParams params, SessionOpenContext ctx) {
  std::uint16_t cols = clamp_size(params.cols.value_or(ctx.default_cols), 20, 1000);
  std::uint16_t rows = clamp_size(params.rows.value_or(ctx.default_rows), 5, 500);
  std::string id = "s" + random_id(5);

  std::string probe_command = "sh -c " + shell_quote(kProbe);
  auto probe = co_await run_side_command(conn, probe_command, Millis(15000));
  if (!probe) co_return std::unexpected(std::move(probe.error()));
  std::string login_shell = probe_value(probe->output, "PELK_SHELL=").value_or("");
  bool has_tmux = !probe_value(probe->output, "PELK_TMUX=").value_or("").empty();
  bool has_bash = !probe_value(probe->output, "PELK_BASH=").value_or("").empty();
  auto replacement = login_shell_command(login_shell, has_bash);
  std::vector<std::string> events;
  if (replacement) {
    auto slash = login_shell.rfind('/');
    std::string file = slash == std::string::npos ? login_shell : login_shell.substr(slash + 1);
    events.push_back(fmt::format("login shell is {} (not POSIX); this session runs `{}` instead", file, *replacement));
  }

  if (params.persist) {
    if (!has_tmux) {
      co_return std::unexpected(Error{
          ErrorCode::Usage, fmt::format("--persist needs tmux on '{}', which is not installed", params.host),
          std::string("install tmux on the host (e.g. `pelk exec HOST --sudo -- apt-get install -y tmux`), or open "
                      "the session without --persist")});
    }
    co_return fail(ErrorCode::Usage, "--persist is not available in this build yet");
  }

  auto transcript = (ctx.data_dir / "sessions" / session_log_file_name(id, params.name)).string();

  auto channel = co_await open_session_channel(conn);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  auto pty = co_await channel->request_pty(params.term.value_or("xterm-256color"), cols, rows);
  if (!pty) co_return fail(ErrorCode::Connect, "ssh: " + pty.error().message);
  if (replacement) {
    auto started = co_await channel->exec("exec " + *replacement);
    if (!started) co_return fail(ErrorCode::Connect, "ssh: " + started.error().message);
  } else {
    auto started = co_await channel->shell();
    if (!started) co_return fail(ErrorCode::Connect, "ssh: " + started.error().message);
  }

  // The start step: state, patterns, secrets, log, reader.
  auto session = std::make_shared<SessionHandle>();
  session->id = id;
  session->name = params.name;
  session->host = params.host;
  session->owner = ctx.owner;
  session->created_at = now_rfc3339();
  session->transcript = transcript;
  session->data_dir = ctx.data_dir;
  session->channel = *channel;
  session->connection = conn;
  session->output_limit = ctx.output_limit;
  session->save_root = ctx.data_dir;
  session->cols = cols;
  session->rows = rows;
  auto state = std::make_unique<SessionOutputState>(rows, cols, params.encoding);
  for (const auto& rule : ctx.responders) {
    auto compiled = Regex::compile(rule.pattern);
    if (!compiled) co_return fail(ErrorCode::Usage, fmt::format("invalid regex: {}", compiled.error().message));
    state->responders.push_back(ResponderEntry{rule.pattern, std::move(*compiled), rule.reply, rule.enter});
  }
  for (const auto& pattern : params.busy_patterns) {
    auto compiled = Regex::compile(pattern);
    if (!compiled) co_return fail(ErrorCode::Usage, fmt::format("invalid regex: {}", compiled.error().message));
    state->busy_patterns.push_back(std::move(*compiled));
  }
  state->known_secrets = ctx.known_secrets;
  for (const auto& s : state->known_secrets) state->longest_secret = std::max<std::uint64_t>(state->longest_secret, s.size());
  if (!params.no_autofill) state->sudo_password = ctx.sudo_password;
  state->log_file.reset(open_log(transcript));
  session->state = std::move(state);

  asio::co_spawn(ctx.executor, session_reader_task(session), asio::detached);

  auto hooked = co_await session_write(*session, prompt_hook_script());
  if (!hooked) {
    co_await end_session(*session);
    co_return std::unexpected(std::move(hooked.error()));
  }
  {
    auto lock = session->lock();
    for (auto& e : events) session->state->pending_notes.push_back(std::move(e));
  }
  co_return session;
}

asio::awaitable<Result<void>> write_session_bytes(const SessionHandle& session, std::string bytes) {
  if (session.tmux_target) {
    std::string lines;
    for (std::size_t at = 0; at < bytes.size(); at += 200) {
      lines += "send-keys -t " + *session.tmux_target + " -H";
      for (std::size_t i = at; i < bytes.size() && i < at + 200; ++i) {
        lines += fmt::format(" {:02x}", static_cast<unsigned char>(bytes[i]));
      }
      lines += "\n";
    }
    bytes = std::move(lines);
  }
  ssh::Channel channel = session.channel;
  auto written = co_await channel.write(std::move(bytes));
  if (!written) co_return fail(ErrorCode::Remote, "write to session: " + written.error().message);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> session_write(const SessionHandle& session, std::string bytes) {
  note_enter_sent(session, bytes);
  co_return co_await write_session_bytes(session, std::move(bytes));
}

asio::awaitable<Result<void>> session_resize(SessionHandle& session, std::uint16_t cols, std::uint16_t rows) {
  cols = clamp_size(cols, 20, 1000);
  rows = clamp_size(rows, 5, 500);
  ssh::Channel channel = session.channel;
  if (session.tmux_target) {
    auto written = co_await channel.write(fmt::format("refresh-client -C {},{}\n", cols, rows));
    if (!written) co_return fail(ErrorCode::Remote, written.error().message);
  } else {
    auto changed = co_await channel.window_change(cols, rows);
    if (!changed) co_return fail(ErrorCode::Connect, "ssh: " + changed.error().message);
  }
  {
    auto lock = session.lock();
    session.state->emulator.resize(rows, cols);
  }
  std::lock_guard guard(session.small_mutex);
  session.cols = cols;
  session.rows = rows;
  co_return Result<void>{};
}

asio::awaitable<void> session_detach(SessionHandle& session) {
  if (!session.persistent()) {
    co_await end_session(session);
    co_return;
  }
  {
    auto lock = session.lock();
    session.state->channel_gone = true;
    write_session_log_note(*session.state, "detached");
    flush_session_log(*session.state, true, false);
  }
  ssh::Channel channel = session.channel;
  auto detached = co_await channel.write("detach-client\n");
  (void)detached;
  auto eof = co_await channel.send_eof();
  (void)eof;
  auto closed = co_await channel.close();
  (void)closed;
  session.output_notify.notify_all();
}

asio::awaitable<void> end_session(SessionHandle& session) {
  ssh::Channel channel = session.channel;
  auto eof = co_await channel.send_eof();
  (void)eof;
  auto closed = co_await channel.close();
  (void)closed;
  {
    auto lock = session.lock();
    session.state->shell_exited = true;
    session.state->channel_gone = false;
    flush_session_log(*session.state, true, false);
  }
  session.output_notify.notify_all();
}

}  // namespace pelk
