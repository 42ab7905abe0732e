#include "engine/exec/exec_channel.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/async/notifier.h"
#include "core/async/on_strand.h"
#include "core/async/sleep.h"
#include "core/protocol/exec_result.h"  // exec_signal_name
#include "core/text/utf8.h"

// Every awaitable that takes arguments is made in a statement of its own and then awaited: g++ 12
// destroys the non-trivial arguments and temporaries of a co_await expression twice.

namespace pelk {
namespace {

using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kNotSent = "cancelled before the command was sent";
constexpr std::string_view kSentHint =
    "check its effects before running it again (pelk does not retry commands that were already sent)";
constexpr std::string_view kPidPrefix = "\x1EPELK_PID=";

Error lost_after_sent(std::string_view what) {
  return error_with_hint(
      error_new(ErrorCode::Remote,
                fmt::format("connection lost after the command was sent ({}); it may have run, fully or partly", what)),
      kSentHint);
}

// One run's state, shared by its coroutines; they all run on the run's strand.
struct Run {
  async::Notifier wake;
  asio::cancellation_signal stop_reader;
  asio::cancellation_signal stop_watch;
  bool stop = false;
  bool reader_done = false;
  bool cancel_seen = false;
  std::optional<std::uint32_t> exit_status;
  std::optional<std::string> signal;

  bool marker_done = false;
  std::string held;  // the start of standard output, until the marker line is dealt with
  PidLine pid;
  std::optional<OutputCapture> out_capture, err_capture;
  std::string out_memory, err_memory;
  bool over_cap = false;

  void on_stdout(std::string data) {
    if (marker_done) {
      push_stdout(data);
      return;
    }
    held += data;
    if (holds_pid_line(held) || held.size() >= kMarkerHoldLimit) release_held();
  }
  void push_stdout(const std::string& data) {
    if (out_capture) {
      out_capture->push(data);
    } else {
      keep(out_memory, data);
    }
  }
  void on_stderr(const std::string& data) {
    if (err_capture) {
      err_capture->push(data);
    } else {
      keep(err_memory, data);
    }
  }
  void keep(std::string& memory, const std::string& data) {
    if (memory.size() + data.size() > kMemoryStreamCap) {
      over_cap = true;
    } else {
      memory += data;
    }
  }
  void release_held() {
    pid = take_pid_line(held);
    marker_done = true;
    if (!held.empty()) push_stdout(held);
    held.clear();
    wake.notify_all();  // a cancel may be waiting for the process id
  }
};

asio::awaitable<void> read_channel(std::shared_ptr<Run> run, ssh::Channel channel) {
  for (bool open = true; open;) {
    auto ev = co_await channel.read();
    if (!ev) break;
    // Once the run is stopped no more output is taken, but the server's word on how the command
    // ended still is.
    switch (ev->kind) {
      case ssh::ChannelEvent::Kind::Stdout:
        if (!run->stop) run->on_stdout(std::move(ev->data));
        break;
      case ssh::ChannelEvent::Kind::Stderr:
        if (!run->stop) run->on_stderr(ev->data);
        break;
      case ssh::ChannelEvent::Kind::ExitStatus:
        run->exit_status = ev->exit_status;
        run->wake.notify_all();  // a kill may be waiting to hear how the command ended
        break;
      case ssh::ChannelEvent::Kind::ExitSignal:
        run->signal = exec_signal_name(ev->signal);
        run->wake.notify_all();
        break;
      case ssh::ChannelEvent::Kind::Eof: break;
      case ssh::ChannelEvent::Kind::Closed: open = false; break;
    }
  }
  run->reader_done = true;
  run->wake.notify_all();
}

// Runs beside the reading, so a command that fills its output before reading its input never blocks.
// Under a terminal it first waits for the process-id line: the command line turns the terminal's echo
// off just before it prints that line, and input written sooner comes back as output (a secret's
// line among it).
asio::awaitable<void> write_stdin(std::shared_ptr<Run> run, ssh::Channel channel, std::string bytes, bool pty) {
  while (pty && !run->marker_done) {
    std::uint64_t seen = run->wake.generation();
    if (run->marker_done || run->reader_done || run->stop) break;
    co_await run->wake.wait(seen);
  }
  if (run->reader_done || run->stop) co_return;
  bool ok = true;
  if (!bytes.empty()) {
    auto write = channel.write(std::move(bytes));
    ok = static_cast<bool>(co_await std::move(write));
  }
  if (ok) co_await channel.send_eof();
}

asio::awaitable<void> watch_cancel(std::shared_ptr<Run> run, std::shared_ptr<OperationShared> shared) {
  auto raised = wait_cancel_signal(shared);
  co_await std::move(raised);
  if (shared->cancel.get()) {
    run->cancel_seen = true;
    run->wake.notify_all();
  }
}

enum class KillResult : std::uint8_t { Unverified, Killed, FoundGone };

// TERM then KILL to the command's process group, on a channel of its own; Killed or FoundGone
// only when the kill script proved the group gone.
asio::awaitable<KillResult> kill_process_group(ChannelSource source, std::uint32_t pid, SudoSetting sudo) {
  auto plan = build_remote_command({.command = kill_script(pid), .sudo = std::move(sudo)});
  if (!plan) co_return KillResult::Unverified;
  auto channel = co_await source.open();
  bool ok = static_cast<bool>(channel);
  if (ok) {
    auto exec = channel->exec(remote_exec_command(plan->script, false));
    ok = static_cast<bool>(co_await std::move(exec));
  }
  if (ok && !plan->stdin_bytes.empty()) {
    auto write = channel->write(plan->stdin_bytes);
    ok = static_cast<bool>(co_await std::move(write));
  }
  wipe_secret(plan->stdin_bytes);
  wipe_secrets(plan->secrets);
  if (!ok) co_return KillResult::Unverified;
  co_await channel->send_eof();
  std::optional<std::uint32_t> status;
  for (;;) {
    auto ev = co_await channel->read();
    if (!ev) co_return KillResult::Unverified;
    if (ev->kind == ssh::ChannelEvent::Kind::ExitStatus) status = ev->exit_status;
    if (ev->kind == ssh::ChannelEvent::Kind::Closed) break;
  }
  if (status == 0u) co_return KillResult::Killed;
  if (status == kKillFoundGroupGone) co_return KillResult::FoundGone;
  co_return KillResult::Unverified;
}

asio::awaitable<KillResult> kill_within(ChannelSource source, std::uint32_t pid, SudoSetting sudo,
                                        std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto kill = kill_process_group(std::move(source), pid, std::move(sudo));
  auto expiry = timer.async_wait(asio::use_awaitable);
  auto either = std::move(kill) || std::move(expiry);
  auto first = co_await std::move(either);
  co_return first.index() == 0 ? std::get<0>(first) : KillResult::Unverified;
}

async::Deadline deadline_after(std::uint64_t timeout_ms) {
  // Beyond a century counts as no deadline (the clock could not hold it).
  constexpr std::uint64_t kCentury = 100ull * 365 * 24 * 3600 * 1000;
  if (timeout_ms > kCentury) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(timeout_ms);
}

asio::awaitable<Result<ExecOutcome>> run_exec(ChannelSource source, ExecRequest request, ExecTimings timings) {
  const auto start = Clock::now();
  std::shared_ptr<OperationShared> shared = request.capture ? request.capture->operation : request.cancel;
  auto cancelled_now = [&] { return shared && shared->cancel.get(); };
  if (cancelled_now()) co_return fail(ErrorCode::Usage, std::string(kNotSent));

  auto channel = co_await source.open();
  if (!channel) co_return fail(channel.error());
  if (request.pty) {
    auto request_pty = channel->request_pty("xterm", 200, 50);
    auto pty = co_await std::move(request_pty);
    if (!pty) co_return fail(ErrorCode::Connect, fmt::format("request pty: {}", pty.error().message));
  }
  if (cancelled_now()) co_return fail(ErrorCode::Usage, std::string(kNotSent));

  // Both a refusal and a dropped connection fail the request; only a live connection means refused.
  auto exec = channel->exec(remote_exec_command(request.script, request.pty));
  auto sent = co_await std::move(exec);
  if (!sent) {
    // Refused before it was sent (too long for the server): the request's own fault, told as it is.
    if (sent.error().code == ErrorCode::Usage) co_return fail(std::move(sent.error()));
    if (sent.error().code == ErrorCode::Remote && !source.closed()) co_return fail(error_exec_refused());
    co_return fail(lost_after_sent(sent.error().message));
  }

  auto run = std::make_shared<Run>();
  if (request.capture) {
    const CaptureOptions& options = request.capture->options;
    run->out_capture.emplace(options, options.label + "-stdout");
    run->err_capture.emplace(options, options.label + "-stderr");
    if (shared) {
      store_sent_by_host(*shared, options.label, run->out_capture->path_text(), run->err_capture->path_text());
    }
  }
  const async::Deadline deadline = deadline_after(request.timeout_ms);

  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, read_channel(run, *channel),
                 asio::bind_cancellation_slot(run->stop_reader.slot(), asio::detached));
  asio::co_spawn(executor, write_stdin(run, *channel, std::move(request.stdin_bytes), request.pty), asio::detached);
  if (shared) {
    asio::co_spawn(executor, watch_cancel(run, shared),
                   asio::bind_cancellation_slot(run->stop_watch.slot(), asio::detached));
  }

  bool timed_out = false, cancelled = false;
  for (;;) {
    std::uint64_t seen = run->wake.generation();
    if (run->reader_done) break;
    if (run->cancel_seen) {
      cancelled = true;
      break;
    }
    async::Notified n = co_await run->wake.wait(seen, deadline);
    if (n.status == async::WaitStatus::TimedOut) {
      timed_out = true;
      break;
    }
  }
  run->stop_watch.emit(asio::cancellation_type::terminal);

  if ((timed_out || cancelled) && !run->marker_done) {
    // The command was sent but its process-id line is still on its way: once the channel is closed
    // that line is lost and the command (or a slow login shell about to start it) runs on unseen.
    // Its first line comes as soon as the shell starts, so it is waited for as long as a kill may take.
    const async::Deadline limit = Clock::now() + timings.kill_limit;
    for (;;) {
      std::uint64_t seen = run->wake.generation();
      if (run->marker_done || run->reader_done) break;
      async::Notified n = co_await run->wake.wait(seen, limit);
      if (n.status == async::WaitStatus::TimedOut) break;
    }
  }
  if (timed_out || cancelled) {
    co_await channel->close();
    run->stop = true;  // no more output is taken
  }

  ExecOutcome outcome;
  if (!timed_out && !cancelled && !run->exit_status && !run->signal) {
    bool closed = source.closed();
    if (!closed) {
      co_await async::sleep_for(timings.lost_grace);
      closed = source.closed();
    }
    if (closed) {
      Error lost = lost_after_sent("the SSH connection closed");
      if (!request.capture) co_return fail(std::move(lost));
      outcome.error = std::move(lost);
    }
  }

  if (!run->marker_done) run->release_held();
  if ((timed_out || cancelled) && run->pid.found) {
    const async::Deadline kill_end = Clock::now() + timings.kill_limit;
    auto kill = kill_within(source, run->pid.pid, request.sudo, timings.kill_limit);
    const KillResult killing = co_await std::move(kill);
    outcome.killed = killing == KillResult::Killed;
    outcome.ended_before_kill = killing == KillResult::FoundGone;
    // The server reaps a group proved gone and then says how the command ended (the kill's signal,
    // the status a trap of its own chose, or its own status) before it closes the channel: the
    // record tells that, not a bare "killed". Waited for within what is left of the kill step.
    while (killing != KillResult::Unverified) {
      std::uint64_t seen = run->wake.generation();
      if (run->reader_done || run->exit_status || run->signal) break;
      async::Notified n = co_await run->wake.wait(seen, kill_end);
      if (n.status == async::WaitStatus::TimedOut) break;
    }
  }
  if (timed_out || cancelled) {
    run->stop_reader.emit(asio::cancellation_type::terminal);
    for (;;) {
      std::uint64_t seen = run->wake.generation();
      if (run->reader_done) break;
      co_await run->wake.wait(seen);
    }
  }
  if (request.sudo.password) wipe_secret(*request.sudo.password);

  if (run->out_capture) {
    CapturedStreams streams;
    // The guesses are final only once the streams end (a short stream is judged at its end).
    streams.out = run->out_capture->finish();
    streams.err = run->err_capture->finish();
    streams.detected_encoding = run->out_capture->detected_encoding();
    if (!streams.detected_encoding) streams.detected_encoding = run->err_capture->detected_encoding();
    streams.utf16_mark_ignored = run->out_capture->utf16_mark_ignored() || run->err_capture->utf16_mark_ignored();
    outcome.captures = std::move(streams);
  }
  if (run->over_cap) {
    co_return fail(ErrorCode::Remote, "command output exceeded the internal 64 MiB buffer; output is incomplete",
                   "use `exec` with captured output, or transfer large files with `cp`");
  }
  outcome.stdout_bytes = std::move(run->out_memory);
  outcome.stderr_bytes = std::move(run->err_memory);
  outcome.signal = run->signal;
  outcome.exit_status = run->exit_status;
  outcome.timed_out = timed_out;
  outcome.cancelled = cancelled;
  outcome.elapsed = std::max(Clock::duration::zero(), Clock::now() - start);
  co_return outcome;
}

}  // namespace

bool holds_pid_line(std::string_view held) {
  auto at = held.find(kPidPrefix);
  return at != std::string_view::npos && held.find('\n', at) != std::string_view::npos;
}

PidLine take_pid_line(std::string& held) {
  // The wrapper prints its line before the command starts, so the first one is the wrapper's,
  // wherever a chatty login left it; the command's own output can only come after it.
  auto at = held.find(kPidPrefix);
  if (at == std::string::npos) return {};
  auto nl = held.find('\n', at);
  if (nl == std::string::npos) return {};
  std::string_view digits(held.data() + at + kPidPrefix.size(), nl - at - kPidPrefix.size());
  if (!utf8::is_valid(digits)) return {};
  digits = utf8::trim_space(digits);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t value = 0;
  bool ok = !digits.empty() && digits.size() <= 10;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Text the login printed without a line end before the marker ("Welcome") keeps the marker's line
  // end, so it stays a line of its own and the command's first line is not glued to it.
  const bool after_text = at > 0 && held[at - 1] != '\n';
  const std::size_t line_end = nl > at && held[nl - 1] == '\r' ? nl - 1 : nl;
  held.erase(at, (after_text ? line_end : nl + 1) - at);
  // 0 and 1 would make the kill step signal the caller's own group or every process it may reach.
  if (!ok || value > 0xFFFFFFFFull || value <= 1) return {};
  return {true, static_cast<std::uint32_t>(value)};
}

asio::awaitable<Result<ExecOutcome>> exec_on_channel(ChannelSource source, ExecRequest request, ExecTimings timings) {
  // Every coroutine of the run shares one strand, so its state needs no lock; a cancellation of the
  // caller reaches the run there.
  auto caller = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(caller);
  auto run = async::on_strand(strand, run_exec(std::move(source), std::move(request), timings));
  co_return co_await std::move(run);
}

asio::awaitable<Result<ExecOutcome>> exec_capture(ChannelSource source, std::string script, std::string stdin_bytes,
                                                  std::chrono::milliseconds timeout, bool pty) {
  ExecRequest request{.script = std::move(script), .stdin_bytes = std::move(stdin_bytes),
                      .timeout_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, timeout.count())),
                      .pty = pty};
  auto run = exec_on_channel(std::move(source), std::move(request));
  co_return co_await std::move(run);
}

asio::awaitable<Result<std::string>> exec_capture_checked(ChannelSource source, std::string script,
                                                          std::chrono::milliseconds timeout) {
  auto run = exec_capture(std::move(source), std::move(script), {}, timeout, false);
  auto outcome = co_await std::move(run);
  if (!outcome) co_return fail(outcome.error());
  if (outcome->timed_out) {
    co_return fail(ErrorCode::Timeout,
                   fmt::format("remote command timed out after {}s",
                               std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
  }
  if (outcome->exit_status == 0u) co_return utf8::to_valid_lossy(outcome->stdout_bytes);
  std::string status = outcome->exit_status ? fmt::format("Some({})", *outcome->exit_status) : "None";
  const std::string stderr_text = utf8::to_valid_lossy(outcome->stderr_bytes);
  co_return fail(ErrorCode::Remote,
                 fmt::format("remote command failed (exit {}): {}", status, utf8::trim_space(stderr_text)));
}

}  // namespace pelk
