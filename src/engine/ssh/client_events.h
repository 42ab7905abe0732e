// What one connection hands to the SSH session for the events it answers itself: the host-key
// check right after key exchange (the presented key and the check's outcome kept in slots the
// connect reads afterwards), the server's authentication banner, and the routing of
// forwarded-tcpip channels to the targets of the connection's remote forwards.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>

#include "engine/ssh/connection.h"
#include "engine/ssh/host_key_verify.h"

namespace pelk {

// A value shared between the connect and the session's hooks; each access copies in or out
// under the slot's own lock, and no two slots are ever locked together.
template <class T>
class SharedSlot {
 public:
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

// A remote forward as the server was asked for it: the bind address exactly as sent in the
// tcpip-forward request, and the port asked for (or the one the server gave for 0).
struct ForwardKey {
  std::string bind_address;
  std::uint32_t bind_port = 0;
  auto operator<=>(const ForwardKey&) const = default;
};

struct ForwardTarget {
  std::string host;  // resolved when a connection comes in
  std::uint16_t port = 0;
  bool operator==(const ForwardTarget&) const = default;
};

struct RemoteForwardStats {
  std::uint64_t connections = 0;
  std::uint64_t failures = 0;
  std::optional<std::string> last_error;
  bool operator==(const RemoteForwardStats&) const = default;
};

// The connection's remote forwards and their counters, shared by the forward operations, the
// forwarded-tcpip routing and the copy tasks. Each table has its own lock.
class RemoteForwards {
 public:
  void add(ForwardKey key, ForwardTarget target);
  void remove(const ForwardKey& key);
  bool empty() const;

  struct Route {
    ForwardKey key;
    ForwardTarget target;
  };
  // The forward a forwarded-tcpip channel for `address`:`port` belongs to: the entry with
  // exactly that address and port, else (a server may report the address in another form)
  // the first entry on that port. A match is counted as a connection at once.
  std::optional<Route> route(std::string_view address, std::uint32_t port);

  // A forwarded connection whose local target could not be reached.
  void note_failure(const ForwardKey& key, std::string error);
  // The counters since the last take, removed from the table.
  std::optional<RemoteForwardStats> take_stats(const ForwardKey& key);

 private:
  mutable std::mutex forwards_mutex_;
  std::map<ForwardKey, ForwardTarget> forwards_;
  mutable std::mutex stats_mutex_;
  std::map<ForwardKey, RemoteForwardStats> stats_;
};

// The handler of one connection: its host-key check and the slots and tables it fills.
struct ClientHandler {
  HostKeyCheck check;
  std::shared_ptr<SharedSlot<PublicKeyLine>> presented_key = std::make_shared<SharedSlot<PublicKeyLine>>();
  std::shared_ptr<SharedSlot<HostKeyOutcome>> outcome = std::make_shared<SharedSlot<HostKeyOutcome>>();
  std::shared_ptr<SharedSlot<std::string>> auth_banner = std::make_shared<SharedSlot<std::string>>();
  std::shared_ptr<RemoteForwards> remote_forwards = std::make_shared<RemoteForwards>();
};

// The message of the error a refused host key ends the handshake with; the connect replaces it
// by what the outcome slot says (classify_connect_failure), host trust ignores it.
inline constexpr std::string_view kHostKeyRefused = "ssh: the server's host key was refused";

// The connection's host-key hook: records the presented key, runs verify_server_host_key on
// `blocking` (it reads and may append to known_hosts files), keeps what it found in the outcome
// slot, and refuses the key with HOST_KEY_MISMATCH kHostKeyRefused unless it was accepted.
ssh::HostKeyHook host_key_hook(const ClientHandler& handler, std::optional<asio::any_io_executor> blocking);

}  // namespace pelk
