/*
 * Builds the refusal errors and maps a received error back to a refusal by its code and text. Both
 * directions use the same constants, so a reworded constant stops this build from recognising the
 * refusals of builds that have the old text.
 */
#include "core/channel/daemon_refusal.h"

#include <fmt/format.h>

namespace pelk {
namespace {

constexpr std::string_view kVersionMismatch = "version mismatch";
constexpr std::string_view kInvalidToken = "invalid daemon token";
constexpr std::string_view kHomeLost =
    "the daemon of this data folder is leaving: the folder was removed or replaced while it ran";
constexpr std::string_view kStopping = "daemon is stopping; request was not dispatched";

}  // namespace

Error version_mismatch_error(std::string_view daemon_version, std::string_view client_version) {
  return error_new(ErrorCode::Daemon, fmt::format("{}: daemon {} vs client {}", kVersionMismatch, daemon_version,
                                                  client_version));
}

Error invalid_token_error() { return error_new(ErrorCode::Daemon, kInvalidToken); }

Error home_lost_error() {
  return error_with_hint(error_new(ErrorCode::Daemon, std::string(kHomeLost)),
                         "run the command again: it starts a daemon for the folder as it is now");
}

Error daemon_stopping_error() { return error_new(ErrorCode::Busy, kStopping); }

DaemonRefusal daemon_refusal_of(const Error& error) {
  // The text is compared as well as the code, so a Busy error with another message is not taken
  // for a stopping daemon.
  if (error.code == ErrorCode::Busy && error.message == kStopping) return DaemonRefusal::Stopping;
  if (error.code != ErrorCode::Daemon) return DaemonRefusal::None;
  // Only the prefix is compared, since the two versions follow it; the other refusals must match
  // in full.
  if (error.message.starts_with(kVersionMismatch)) return DaemonRefusal::VersionMismatch;
  if (error.message == kInvalidToken) return DaemonRefusal::InvalidToken;
  if (error.message == kHomeLost) return DaemonRefusal::HomeLost;
  return DaemonRefusal::None;
}

}  // namespace pelk
