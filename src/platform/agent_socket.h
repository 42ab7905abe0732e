// Blocking local connections with an SSH agent (a Unix-domain socket here; the agent's named
// pipe on Windows): connecting, bounded reads and writes, and the private listening socket of a
// stand-in agent that only this user may reach. Every wait is bounded or stoppable; callers run
// them off the I/O threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/error.h"

namespace pelk {

using AgentHandle = std::intptr_t;
inline constexpr AgentHandle kNoAgentHandle = -1;

// The user's agent when none is configured: $SSH_AUTH_SOCK here; on Windows the OpenSSH agent's
// fixed pipe (connect_agent falls back to Pageant when that pipe cannot be opened).
std::optional<std::string> default_agent_path();

// IO "{path}: {system text}" when nothing answers there.
Result<AgentHandle> connect_agent(const std::string& path);
void close_agent_handle(AgentHandle handle);

// Reads exactly `size` bytes, waiting at most `wait` for each part and giving up early when
// `stop` (if not kNoAgentHandle) becomes readable. IO "no answer", "the connection closed" or the
// system's text.
Result<void> agent_read_exact(AgentHandle handle, std::uint8_t* out, std::size_t size,
                              std::chrono::milliseconds wait, AgentHandle stop);
// Writes all of `bytes`, waiting at most `wait` for room each time; a closed peer is an IO error
// ("cannot send" or the system's text), never a signal.
Result<void> agent_write_all(AgentHandle handle, std::span<const std::uint8_t> bytes, std::chrono::milliseconds wait);

class AgentListener {
 public:
  // A listening socket "agent" in a new private folder under the user's runtime folder (or the
  // temporary folder). IO "agent filter: {what}: {system text}".
  static Result<AgentListener> open();
  AgentListener(AgentListener&& other) noexcept;
  AgentListener& operator=(AgentListener&& other) = delete;
  AgentListener(const AgentListener&) = delete;
  ~AgentListener();  // closes everything and removes the folder

  const std::string& path() const { return path_; }
  // The next connection from a process of this user (others are closed unheard); none once
  // stop() was called or the socket failed.
  std::optional<AgentHandle> accept_own_user();
  // Readable once stop() was called: bounds the reads of a connection being served.
  AgentHandle stop_handle() const { return stop_read_; }
  // Ends accept_own_user and the reads bounded by stop_handle(); any thread. On Linux it removes
  // the socket with its folder at once: the process may end before the thread that serves the
  // socket lets go of it.
  void stop();

 private:
  AgentListener() = default;
  // Once only, whichever of stop() and the destructor comes first: by the second, another
  // process may have made a folder of the same name.
  void remove_folder();
  std::string folder_, path_;
  AgentHandle listen_ = kNoAgentHandle, stop_read_ = kNoAgentHandle, stop_write_ = kNoAgentHandle;
  std::unique_ptr<std::once_flag> folder_removal_ = std::make_unique<std::once_flag>();
};

// Moving hands every handle over and leaves the source owning nothing.
inline AgentListener::AgentListener(AgentListener&& other) noexcept
    : folder_(std::exchange(other.folder_, {})),
      path_(std::exchange(other.path_, {})),
      listen_(std::exchange(other.listen_, kNoAgentHandle)),
      stop_read_(std::exchange(other.stop_read_, kNoAgentHandle)),
      stop_write_(std::exchange(other.stop_write_, kNoAgentHandle)),
      folder_removal_(std::move(other.folder_removal_)) {}

}  // namespace pelk
