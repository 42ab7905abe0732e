// A daemon whose data folder was removed or replaced while it ran (a user resetting pelk with
// `rm -rf` of the folder) serves nobody: the token clients must send went with the folder, and its
// socket, which lives outside the folder, keeps the folder's next daemon out. Such a daemon leaves.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "engine/daemon/daemon_state.h"
#include "store/data_dir.h"

namespace pelk {

// The folder's identity as it stands; none when it cannot be read.
std::optional<HomeMark> mark_home(const DataDir& dir);

// Why `dir` is no longer the folder marked ("is gone", ...), or none while it is. A look that
// fails (no access) proves nothing and gives none; so does a token file that holds another token,
// which a client answered "invalid daemon token" may still replace. Blocking.
std::optional<std::string> home_lost_reason(const DataDir& dir, const HomeMark& mark);

// Looks at the folder, off the run-time threads, and when it is lost begins the daemon's stop:
// nothing more is admitted, what runs is cut off unless it finishes within the leave grace, and
// sessions are detached (a persistent shell keeps running in tmux). True when the daemon leaves for
// that reason, now or since an earlier look; false for a daemon with no mark or whose stop has
// already begun.
asio::awaitable<bool> leave_if_home_lost(std::shared_ptr<DaemonShared> daemon);

}  // namespace pelk
