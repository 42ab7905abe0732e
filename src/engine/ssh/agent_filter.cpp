#include "engine/ssh/agent_filter.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/fs.h"

namespace pelk::agent {

struct AgentFilter::State {
  std::mutex mutex;
  std::optional<Identity> offered;  // guarded by mutex
  AgentConnection real;
  std::string folder, path;
  int listen_fd = -1;
  int stop_read = -1, stop_write = -1;

  explicit State(AgentConnection r) : real(std::move(r)) {}
  ~State() {
    for (int fd : {listen_fd, stop_read, stop_write}) {
      if (fd >= 0) ::close(fd);
    }
    std::error_code ec;
    if (!folder.empty()) std::filesystem::remove_all(folder, ec);
  }

  std::vector<std::uint8_t> answer(std::span<const std::uint8_t> body) {
    const std::uint8_t refuse[] = {kFailure};
    std::optional<Identity> id;
    {
      std::lock_guard lock(mutex);
      id = offered;
    }
    if (body[0] == kRequestIdentities) {
      std::vector<Identity> list;
      if (id) list.push_back(*id);
      return identities_answer(list);
    }
    if (body[0] == kSignRequest) {
      auto key = sign_request_key(body);
      // Only the key on offer may be signed with.
      if (!key || !id || *key != id->blob) return frame(refuse);
      auto signed_answer = real.request(body);
      if (!signed_answer) return frame(refuse);
      return frame(*signed_answer);
    }
    return frame(refuse);
  }

  void serve(int client) {
    for (;;) {
      auto body = read_message(client, std::chrono::hours(24), stop_read);
      if (!body) return;
      if (!write_all(client, answer(*body))) return;
    }
  }

  void run() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_read, POLLIN, 0}};
      int rc = ::poll(fds, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 || fds[1].revents) return;
      int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ucred peer{};
      socklen_t len = sizeof peer;
      if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::geteuid()) {
        serve(client);
      }
      ::close(client);
    }
  }
};

Result<std::unique_ptr<AgentFilter>> AgentFilter::start(AgentConnection real) {
  auto state = std::make_shared<State>(std::move(real));
  auto io_error = [](std::string_view what) {
    return fail(ErrorCode::Io, fmt::format("agent filter: {}: {}", what, system_error_text(errno)));
  };
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string base = runtime && *runtime ? runtime : "/tmp";
  std::string tmpl = base + "/pelk-agent-XXXXXX";
  if (tmpl.size() + 8 >= sizeof(sockaddr_un::sun_path)) tmpl = "/tmp/pelk-agent-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return io_error("create folder");
  state->folder = tmpl;
  state->path = tmpl + "/agent";

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return io_error("pipe");
  state->stop_read = pipe_fds[0];
  state->stop_write = pipe_fds[1];

  state->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (state->listen_fd < 0) return io_error("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, state->path.c_str(), state->path.size() + 1);
  if (::bind(state->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return io_error("bind");
  ::chmod(state->path.c_str(), 0600);
  if (::listen(state->listen_fd, 4) != 0) return io_error("listen");

  // Detached: the thread keeps the state (and with it the real agent's connection) until it
  // has seen the stop signal, so the owner never waits for it.
  std::thread([state] { state->run(); }).detach();
  return std::unique_ptr<AgentFilter>(new AgentFilter(state));
}

AgentFilter::~AgentFilter() {
  const char stop = 1;
  [[maybe_unused]] auto n = ::write(state_->stop_write, &stop, 1);
}

const std::string& AgentFilter::socket_path() const { return state_->path; }

void AgentFilter::offer(std::optional<Identity> identity) {
  std::lock_guard lock(state_->mutex);
  state_->offered = std::move(identity);
}

}  // namespace pelk::agent
