#include "engine/daemon/round_trip.h"

#include <cstdio>
#include <filesystem>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "core/channel/build_version.h"
#include "core/channel/daemon_refusal.h"
#include "core/channel/daemon_token.h"
#include "core/channel/envelope.h"
#include "core/channel/line_io.h"
#include "core/protocol/response.h"
#include "core/text/utf8.h"
#include "engine/daemon/daemon_socket.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "platform/process_id.h"

namespace pelk {
namespace {

using Kind = RoundTripOutcome::Kind;

RoundTripOutcome failed(Error error, std::optional<pid_t> pid = std::nullopt) {
  RoundTripOutcome out;
  out.kind = Kind::Failed;
  out.error = std::move(error);
  out.daemon_pid = pid;
  return out;
}

std::optional<std::string> current_folder_text() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return utf8::to_valid_lossy(path_utf8(cwd));
}

bool is_refusal(const SocketError& e) {
  return e.code == std::errc::permission_denied || e.code == std::errc::operation_not_permitted;
}

}  // namespace

asio::awaitable<RoundTripOutcome> client_round_trip(const DataDir& dir, const Request& request,
                                                    RoundTripOptions options) {
  // The line is built before connecting: the daemon allows a line little time before its first
  // byte, and encoding a large request (a 64 MiB file write) can take longer than that.
  Envelope envelope;
  envelope.token = read_daemon_token(dir.daemon_token_path()).value_or("");
  envelope.version = build_version_string();
  envelope.client_pid = static_cast<std::uint32_t>(current_process_id());
  envelope.client_cwd = current_folder_text();
  envelope.observer = options.observer;
  // The request is written from where it is, not copied into the envelope (it may carry a large input).
  std::string request_line = encode_envelope(envelope, request);

  auto connection = co_await connect_daemon_socket(dir);
  if (!connection) {
    if (!is_refusal(connection.error())) co_return RoundTripOutcome{};
    co_return failed(error_with_hint(error_new(ErrorCode::Daemon, connection.error().message),
                                     "another account holds pelk's pipe name; stop that process, or use a separate "
                                     "home (--home / PELK_HOME)"));
  }
  const pid_t pid = connection->peer.pid;
  if (options.only_pid && *options.only_pid != pid) {
    RoundTripOutcome out;
    out.kind = Kind::OtherDaemon;
    out.daemon_pid = pid;
    co_return out;
  }
  // The daemon that answered may have written its token after the line was built.
  if (std::string token = read_daemon_token(dir.daemon_token_path()).value_or(""); token != envelope.token) {
    envelope.token = std::move(token);
    request_line = encode_envelope(envelope, request);
  }
  auto sent = co_await write_json_line(connection->stream, request_line);
  // A daemon may answer before it has read the line (BUSY at capacity, a line over its budget)
  // and close: our write then fails, but its answer is waiting to be read and is the outcome.
  std::error_code read_error;
  auto line = co_await read_json_line(connection->stream, std::nullopt, kMaxLineBytes, &read_error);
  // Unanswered, a line the daemon never had whole (our write failed, or it went with our bytes
  // unread or before it accepted us) cannot have been acted on: a daemon killed as we connected.
  // A daemon that went after it read the line may have acted, and that stays a failure.
  if ((!line || line->empty()) && (!sent || is_dropped_unread(read_error))) {
    RoundTripOutcome out = failed(sent ? std::move(line.error()) : std::move(sent.error()), pid);
    out.kind = Kind::Dropped;
    co_return out;
  }
  if (!line) co_return failed(std::move(line.error()), pid);
  if (line->empty()) co_return failed(error_new(ErrorCode::Daemon, "daemon closed the connection without replying"), pid);
  auto answer = parse_response_line(*line);
  if (!answer) {
    co_return failed(error_new(ErrorCode::Internal, fmt::format("bad daemon response: {}", answer.error().text())), pid);
  }
  if (auto* e = std::get_if<Error>(&*answer)) {
    const DaemonRefusal refusal = daemon_refusal_of(*e);
    if (refusal == DaemonRefusal::VersionMismatch) {
      RoundTripOutcome out;
      out.kind = Kind::Incompatible;
      out.daemon_pid = pid;
      co_return out;
    }
    RoundTripOutcome out = failed(std::move(*e), pid);
    out.refusal = refusal;
    if (refusal == DaemonRefusal::InvalidToken) {
      auto now = read_daemon_token(dir.daemon_token_path());
      out.token_since_written = now && *now != envelope.token;
    }
    co_return out;
  }
  auto& ok = std::get<ResponseOk>(*answer);
  if (ok.daemon && !options.observer) warn_other_build_once(dir, *ok.daemon);
  RoundTripOutcome out;
  out.kind = Kind::Reply;
  out.result = std::move(ok.result);
  out.daemon_pid = pid;
  co_return out;
}

asio::awaitable<bool> wait_for_daemon_exit(const DataDir& dir, std::chrono::milliseconds wait,
                                           std::optional<pid_t> daemon_pid) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto timer_executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(timer_executor);
  while (std::chrono::steady_clock::now() < deadline) {
    auto connection = co_await connect_daemon_socket(dir);
    if (!connection) co_return true;
    connection->stream.close();
    if (daemon_pid && connection->peer.pid != *daemon_pid) co_return true;
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return false;
}

void warn_other_build_once(const DataDir& dir, std::string_view daemon_version) {
  const std::string own = build_version_string();
  const std::string key = fmt::format("{}|{}", daemon_version, own);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  std::string hex;
  for (int i = 0; i < 6; ++i) hex += fmt::format("{:02x}", digest[i]);
  auto created = create_new_file(dir.run_dir() / fmt::format("warned-{}", hex), "");
  if (!created || created->existed) return;
  std::fprintf(stderr,
               "[pelk] served by a running daemon of another build (%s; this is %s), kept because it has open "
               "sessions/forwards; changes in this build apply after `pelk daemon restart` (closes them)\n",
               std::string(daemon_version).c_str(), own.c_str());
}

}  // namespace pelk
