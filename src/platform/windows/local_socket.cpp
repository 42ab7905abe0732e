#include "platform/local_socket.h"

#include <windows.h>
#include <sddl.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/path_text.h"
#include "platform/windows/copy_path.h"
#include "platform/windows/owner_security.h"
#include "platform/windows/pipe_security.h"

namespace pelk {

struct PipeSecurity {
  win::SecurityDescriptor descriptor;
};

namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
// The name after the prefix may be up to 256 characters long.
constexpr std::size_t kMaxPipeName = 256;
// The pipe's own buffers: a request or an answer of a few pages passes without waiting for the
// other side to read.
constexpr DWORD kPipeBuffer = 65536;

std::unexpected<SocketError> win_fail(DWORD err, std::string message) {
  return std::unexpected(SocketError{std::error_code(static_cast<int>(err), std::system_category()), std::move(message)});
}

std::unexpected<SocketError> generic_fail(int err, std::string message) {
  return std::unexpected(SocketError{std::error_code(err, std::generic_category()), std::move(message)});
}

// The errors a caller tells apart by their portable meaning (nobody listens, refused), as the
// socket build reports them; the rest keep the system's code.
std::unexpected<SocketError> open_fail(DWORD err, const std::filesystem::path& path) {
  std::string message = fmt::format("connect {}: {}", path_utf8(path), win::win32_failure(err).message);
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return generic_fail(ENOENT, std::move(message));
    case ERROR_ACCESS_DENIED:
      return generic_fail(EACCES, std::move(message));
    default:
      return win_fail(err, std::move(message));
  }
}

// The owner-only descriptor every instance is created with. Its failures read "pipe security: {}".
SocketResult<std::shared_ptr<const PipeSecurity>> make_pipe_security() {
  auto text = win::owner_only_sddl();
  if (!text) return generic_fail(EACCES, fmt::format("pipe security: {}", text.error().message));
  auto descriptor = win::SecurityDescriptor::from_sddl(*text);
  if (!descriptor) return generic_fail(EINVAL, fmt::format("pipe security: {}", descriptor.error().message));
  auto security = std::make_shared<PipeSecurity>();
  security->descriptor = std::move(*descriptor);
  return std::shared_ptr<const PipeSecurity>(std::move(security));
}

SocketResult<UniqueLocal> create_instance(const std::filesystem::path& path, const PipeSecurity& security,
                                          bool first) {
  SECURITY_ATTRIBUTES attributes = security.descriptor.attributes();
  DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  if (first) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  const DWORD pipe_mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  HANDLE pipe = ::CreateNamedPipeW(path.c_str(), open_mode, pipe_mode, PIPE_UNLIMITED_INSTANCES, kPipeBuffer,
                                   kPipeBuffer, 0, &attributes);
  if (pipe != INVALID_HANDLE_VALUE) {
    UniqueLocal made(pipe);
    // The flag already refuses a held name; where it is not honoured (Wine), a first instance
    // that is not the only one says the same.
    DWORD instances = 0;
    if (first && ::GetNamedPipeHandleStateW(pipe, nullptr, &instances, nullptr, nullptr, nullptr, 0) &&
        instances > 1) {
      return generic_fail(EADDRINUSE, fmt::format("another process holds {}", path_utf8(path)));
    }
    return made;
  }
  const DWORD err = ::GetLastError();
  // The first instance fails so when any process (of any account) holds an instance of the name.
  if (first && (err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY)) {
    return generic_fail(EADDRINUSE, fmt::format("another process holds {}", path_utf8(path)));
  }
  return win_fail(err, fmt::format("create pipe {}: {}", path_utf8(path), win::win32_failure(err).message));
}

}  // namespace

void UniqueLocal::reset(LocalHandle h) {
  if (h_ && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  h_ = h;
}

SocketResult<std::filesystem::path> local_socket_dir(bool) {
  return generic_fail(ENOENT, "named pipes live in no folder");
}

SocketResult<std::filesystem::path> local_socket_path(std::string_view name, bool) {
  if (name.empty() || name.size() > kMaxPipeName || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return generic_fail(ENAMETOOLONG, fmt::format("\"{}\" cannot name a pipe", name));
  }
  return path_from_utf8(fmt::format("{}{}", kPipePrefix, name));
}

SocketResult<LocalListener> LocalListener::listen(const std::filesystem::path& path, int) {
  auto security = make_pipe_security();
  if (!security) return std::unexpected(security.error());
  auto first = create_instance(path, **security, true);
  if (!first) return std::unexpected(first.error());
  return LocalListener(path, std::move(*security), std::move(*first));
}

LocalListener::~LocalListener() = default;

std::function<SocketResult<UniqueLocal>()> LocalListener::instance_maker() const {
  return [path = path_, security = security_] { return create_instance(path, *security, false); };
}

SocketResult<UniqueLocal> connect_local_socket(const std::filesystem::path& path) {
  const std::wstring wide = path.wstring();
  for (;;) {
    // Identification only: a process that took the name first learns who we are, but cannot act
    // as us.
    HANDLE pipe = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return UniqueLocal(pipe);
    const DWORD err = ::GetLastError();
    if (err != ERROR_PIPE_BUSY) return open_fail(err, path);
    // Every instance is in use: the daemon makes a new one as it accepts.
    if (!::WaitNamedPipeW(wide.c_str(), NMPWAIT_WAIT_FOREVER)) return open_fail(::GetLastError(), path);
  }
}

bool peer_hung_up(LocalHandle handle) {
  DWORD available = 0;
  if (::PeekNamedPipe(static_cast<HANDLE>(handle), nullptr, 0, nullptr, &available, nullptr)) return false;
  const DWORD err = ::GetLastError();
  return err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_INVALID_HANDLE;
}

SocketResult<PeerCredentials> peer_credentials(LocalHandle handle) {
  HANDLE pipe = static_cast<HANDLE>(handle);
  auto last_error = [] {
    const DWORD err = ::GetLastError();
    return win_fail(err, fmt::format("peer credentials: {}", win::win32_failure(err).message));
  };
  DWORD flags = 0;
  if (!::GetNamedPipeInfo(pipe, &flags, nullptr, nullptr, nullptr)) return last_error();
  const bool daemon_end = (flags & PIPE_SERVER_END) != 0;
  ULONG pid = 0;
  if (!(daemon_end ? ::GetNamedPipeClientProcessId(pipe, &pid) : ::GetNamedPipeServerProcessId(pipe, &pid))) {
    return last_error();
  }
  // The daemon asks whom the client process runs as; the client asks who owns the pipe.
  auto sid = daemon_end ? win::process_user_sid(pid) : win::handle_owner_sid(pipe);
  if (!sid) return generic_fail(EIO, fmt::format("peer credentials: {}", sid.error().message));
  PeerCredentials peer;
  peer.pid = static_cast<std::int64_t>(pid);
  peer.sid = std::move(*sid);
  return peer;
}

}  // namespace pelk
