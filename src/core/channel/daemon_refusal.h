// The daemon's refusals a client acts on: a daemon of another build that may be replaced, a
// token it does not know (the daemon has only just started), a daemon leaving because its data
// folder was removed or replaced under it (the client waits for it to go), and a stopping daemon
// that did not dispatch the request (the client may send it to the daemon that follows). They
// travel as errors whose texts clients and daemons of every build write and read, so the texts are
// written and recognised here alone; past the round trip the refusal is carried as a value.
#pragma once

#include <string_view>

#include "core/error.h"

namespace pelk {

enum class DaemonRefusal { None, VersionMismatch, InvalidToken, HomeLost, Stopping };

// DAEMON "version mismatch: daemon {daemon_version} vs client {client_version}".
Error version_mismatch_error(std::string_view daemon_version, std::string_view client_version);
// DAEMON "invalid daemon token".
Error invalid_token_error();
// DAEMON "the daemon of this data folder is leaving: the folder was removed or replaced while it
// ran", with the hint to run the command again.
Error home_lost_error();
// BUSY "daemon is stopping; request was not dispatched": the answer to every request but
// `shutdown` once a stop has begun.
Error daemon_stopping_error();

// Which refusal a daemon's error is, if any.
DaemonRefusal daemon_refusal_of(const Error& error);

}  // namespace pelk
