/*
 * Connects to an SSH agent and moves bytes to and from it, and listens on a Unix-domain socket for
 * callers of the same account. Each connection is a heap-made AgentEnd that callers hold as an
 * opaque AgentHandle; agent_read_exact and agent_write_all choose the transfer by its kind and
 * loop until all bytes are through. A pipe waits on an overlapped operation, a socket on
 * WSAEventSelect once a call would block, and either wait can also watch a stop event.
 * AgentListener::open makes the socket and that event, accept_own_user waits on both, and stop()
 * ends the wait.
 */
#include "platform/agent_socket.h"

#include <winsock2.h>
#include <afunix.h>
#include <sddl.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "platform/windows/pageant.h"
#include "platform/windows/unique_handle.h"
#include "platform/windows/owner_security.h"
#include "platform/windows/wide_text.h"

namespace pelk {
namespace {

using win::UniqueHandle;

// Both the default path and the one path for which connect_agent falls back to Pageant.
constexpr std::string_view kOpenSshAgentPipe = R"(\\.\pipe\openssh-ssh-agent)";

// What an AgentHandle points at: a named pipe (the OpenSSH agent, Pageant's pipe), a socket (a
// Unix-domain agent socket, the stand-in's connections), Pageant's window (requests buffered
// until whole, answers kept until read) or the stand-in's stop signal.
struct AgentEnd {
  enum class Kind { Pipe, Socket, PageantWindow, Stop } kind;
  UniqueHandle handle;  // the pipe (overlapped), or the stop event
  // Event of the pipe's running overlapped operation. There is one for each end, so an end can
  // have only one transfer under way at a time.
  UniqueHandle io_done;
  SOCKET socket = INVALID_SOCKET;
  // `request` holds the bytes of a message not yet complete, `answer` the replies received.
  std::vector<std::uint8_t> request, answer;
  // Index of the first byte of `answer` not yet handed out; the bytes before it are dropped when
  // the next answer is added.
  std::size_t answer_read = 0;
  std::string failure;

  explicit AgentEnd(Kind k) : kind(k) {}
  ~AgentEnd() {
    if (socket != INVALID_SOCKET) ::closesocket(socket);
  }
};

// The "no handle" value becomes a null pointer, so callers need one test for a missing connection.
AgentEnd* end_of(AgentHandle handle) {
  return handle == kNoAgentHandle ? nullptr : reinterpret_cast<AgentEnd*>(handle);
}
// Ownership passes into the plain handle value: from here only close_agent_handle frees the end,
// and it must do so once.
AgentHandle handle_of(std::unique_ptr<AgentEnd> end) { return reinterpret_cast<AgentHandle>(end.release()); }

void start_winsock() {
  // Each function that creates a socket calls this first, possibly from several threads; the flag
  // lets one call do the work while the others wait for it.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// The comparison is case-sensitive, and connect_agent opens a path that fails it as a Unix-domain
// socket.
bool is_pipe_path(std::string_view path) { return path.starts_with(R"(\\.\pipe\)"); }

// Opens a named pipe, waiting while every instance is busy (an agent serving another client).
Result<AgentHandle> open_pipe(const std::string& path) {
  const auto name = win::wide(path);
  // Milliseconds, so a pipe that stays busy is given about 30 seconds. The one-second wait in the
  // loop is only a pause: another client may take the free instance first, so CreateFileW is what
  // decides.
  const auto deadline = ::GetTickCount64() + 30'000;
  for (;;) {
    // pipe_transfer needs the overlapped flag to wait with a limit. The identification level lets
    // the pipe's server learn which account connects but not act as that account.
    HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      auto end = std::make_unique<AgentEnd>(AgentEnd::Kind::Pipe);
      end->handle.reset(h);
      end->io_done.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      return handle_of(std::move(end));
    }
    const DWORD error = ::GetLastError();
    // Only a busy pipe is worth another try; an error such as a missing pipe returns at once.
    if (error != ERROR_PIPE_BUSY || ::GetTickCount64() >= deadline) return fail(ErrorCode::Io, win::error_text(error));
    ::WaitNamedPipeW(name.c_str(), 1000);
  }
}

Result<AgentHandle> open_unix_socket(const std::string& path) {
  start_winsock();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy below includes the terminating zero, so a path as long as the field is already too
  // long: a 108-byte field takes 107 bytes of path.
  if (path.size() >= sizeof address.sun_path) return fail(ErrorCode::Io, "the socket path is too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  SOCKET s = ::WSASocketW(AF_UNIX, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return fail(ErrorCode::Io, win::error_text(::WSAGetLastError()));
  // The end owns the socket before connect, so a failed connect closes it on return, after the
  // error text has been made.
  auto end = std::make_unique<AgentEnd>(AgentEnd::Kind::Socket);
  end->socket = s;
  if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(ErrorCode::Io, win::error_text(::WSAGetLastError()));
  }
  return handle_of(std::move(end));
}

// Pageant: its pipe when it answers there, else its window, found afresh for every request.
AgentHandle connect_pageant() {
  if (auto pipe = open_pipe(win::pageant_pipe_name())) return *pipe;
  return handle_of(std::make_unique<AgentEnd>(AgentEnd::Kind::PageantWindow));
}

// The far end went away: the same end of stream whichever way the system words it.
bool closed_pipe(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED;
}

// Waits for an overlapped operation on `end`'s pipe; false (the operation cancelled) when `wait`
// passes or `stop` is signalled first.
bool finish_pipe_io(AgentEnd& end, OVERLAPPED& ov, DWORD& n, std::chrono::milliseconds wait, AgentEnd* stop,
                    std::string& failure) {
  // The operation's event comes first because the lowest signalled index is reported: when the
  // transfer and the stop are both ready, the transfer counts.
  HANDLE events[2] = {end.io_done.get(), stop ? stop->handle.get() : nullptr};
  const DWORD r = ::WaitForMultipleObjects(stop ? 2 : 1, events, FALSE, static_cast<DWORD>(wait.count()));
  // Cancelling only asks. The system may still use `ov` and the caller's buffer until the
  // operation has ended, so the last argument TRUE waits for that end before either goes out of
  // scope.
  if (r != WAIT_OBJECT_0) {
    ::CancelIoEx(end.handle.get(), &ov);
    ::GetOverlappedResult(end.handle.get(), &ov, &n, TRUE);
    failure = "no answer";
    return false;
  }
  if (!::GetOverlappedResult(end.handle.get(), &ov, &n, FALSE)) {
    const DWORD error = ::GetLastError();
    failure = closed_pipe(error) ? "the connection closed" : win::error_text(error);
    return false;
  }
  return true;
}

// Moves one chunk and returns its size, which may be less than asked; agent_read_exact and
// agent_write_all call again for the rest.
Result<std::size_t> pipe_transfer(AgentEnd& end, bool reading, std::uint8_t* data, std::size_t size,
                                  std::chrono::milliseconds wait, AgentEnd* stop) {
  OVERLAPPED ov{};
  ::ResetEvent(end.io_done.get());
  ov.hEvent = end.io_done.get();
  DWORD n = 0;
  // The cap of 1 MiB keeps the size within a DWORD: 3 MiB takes at least three calls.
  const auto chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
  const BOOL done = reading ? ::ReadFile(end.handle.get(), data, chunk, &n, &ov)
                            : ::WriteFile(end.handle.get(), data, chunk, &n, &ov);
  // An operation that finishes at once has already set `n` and skips the wait; ERROR_IO_PENDING is
  // the ordinary sign that it still runs.
  if (!done) {
    const DWORD error = ::GetLastError();
    if (closed_pipe(error)) return fail(ErrorCode::Io, "the connection closed");
    if (error != ERROR_IO_PENDING) return fail(ErrorCode::Io, win::error_text(error));
    std::string failure;
    if (!finish_pipe_io(end, ov, n, wait, stop, failure)) return fail(ErrorCode::Io, failure);
  }
  // The reading loop moves on by the returned count, so a zero would make it spin.
  if (n == 0 && reading) return fail(ErrorCode::Io, "the connection closed");
  return std::size_t{n};
}

// Waits until the socket has `events` (FD_READ, FD_WRITE); false on time-out or stop.
bool wait_socket(SOCKET s, long events, std::chrono::milliseconds wait, AgentEnd* stop) {
  UniqueHandle ready(::WSACreateEvent());
  // Events that already hold are reported on registration, so data arriving between the failed
  // call and this line still wakes the wait. FD_CLOSE is added so that a peer that leaves wakes it
  // too, and the next call on the socket then finds out.
  if (::WSAEventSelect(s, ready.get(), events | FD_CLOSE) != 0) return false;
  HANDLE handles[2] = {ready.get(), stop ? stop->handle.get() : nullptr};
  const DWORD r = ::WaitForMultipleObjects(stop ? 2 : 1, handles, FALSE, static_cast<DWORD>(wait.count()));
  ::WSAEventSelect(s, nullptr, 0);
  // WSAEventSelect made the socket non-blocking; the calls after it expect that.
  return r == WAIT_OBJECT_0;
}

Result<std::size_t> socket_transfer(AgentEnd& end, bool reading, std::uint8_t* data, std::size_t size,
                                    std::chrono::milliseconds wait, AgentEnd* stop) {
  // Tries the call first and waits only when it would block, then tries again, since a wake-up
  // says that something happened, not that bytes are there.
  for (;;) {
    const int chunk = static_cast<int>(std::min<std::size_t>(size, 1u << 20));
    const int n = reading ? ::recv(end.socket, reinterpret_cast<char*>(data), chunk, 0)
                          : ::send(end.socket, reinterpret_cast<const char*>(data), chunk, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0 && reading) return fail(ErrorCode::Io, "the connection closed");
    const int error = ::WSAGetLastError();
    if (error != WSAEWOULDBLOCK) return fail(ErrorCode::Io, win::error_text(error));
    if (!wait_socket(end.socket, reading ? FD_READ : FD_WRITE, wait, stop)) {
      return fail(ErrorCode::Io, reading ? "no answer" : "cannot send");
    }
  }
}

// Pageant's window takes whole requests: bytes gather until a message is complete, then go.
Result<void> pageant_window_write(AgentEnd& end, std::span<const std::uint8_t> bytes) {
  end.request.insert(end.request.end(), bytes.begin(), bytes.end());
  // One write may complete several messages, each sent in turn; a partial one stays in `request`
  // for a later write.
  while (end.request.size() >= 4) {
    // The length is big-endian and leaves out its own four bytes: 00 00 01 02 means 258, so the
    // message takes 262 bytes. Widening each byte before the shift keeps a first byte of 0x80 or
    // more from overflowing an int.
    const std::size_t length = (std::size_t{end.request[0]} << 24) | (std::size_t{end.request[1]} << 16) |
                               (std::size_t{end.request[2]} << 8) | std::size_t{end.request[3]};
    if (end.request.size() < 4 + length) break;
    auto answer = win::pageant_window_request({end.request.data(), 4 + length});
    // Removed before the result is looked at, so a failed request is not sent again by the next
    // write.
    end.request.erase(end.request.begin(), end.request.begin() + static_cast<std::ptrdiff_t>(4 + length));
    if (!answer) return fail(answer.error());
    // Only bytes already read are dropped; unread ones stay ahead of the new answer, which keeps
    // the replies in order.
    end.answer.erase(end.answer.begin(), end.answer.begin() + static_cast<std::ptrdiff_t>(end.answer_read));
    end.answer_read = 0;
    end.answer.insert(end.answer.end(), answer->begin(), answer->end());
  }
  return {};
}

}  // namespace

// Given without looking whether the pipe exists; connect_agent finds that out.
std::optional<std::string> default_agent_path() { return std::string(kOpenSshAgentPipe); }

Result<AgentHandle> connect_agent(const std::string& path) {
  if (is_pipe_path(path)) {
    auto pipe = open_pipe(path);
    if (pipe) return pipe;
    // The Windows OpenSSH agent is not there (whatever the reason): Pageant is the other agent
    // a Windows user may run. Its connection always opens; its first request fails without it.
    if (path == kOpenSshAgentPipe) return connect_pageant();
    // The helpers' errors hold only the reason, so the path is put in front here.
    return fail(ErrorCode::Io, path + ": " + pipe.error().message);
  }
  auto socket = open_unix_socket(path);
  if (!socket) return fail(ErrorCode::Io, path + ": " + socket.error().message);
  return socket;
}

// A "no handle" value turns into a null pointer, which delete ignores, so a handle that was never
// opened may be passed.
void close_agent_handle(AgentHandle handle) { delete end_of(handle); }

// `wait` starts afresh for each partial transfer, so an answer that comes in pieces can take
// longer in all. On failure, `out` may already hold some of the bytes, and their number is not
// reported.
Result<void> agent_read_exact(AgentHandle handle, std::uint8_t* out, std::size_t size, std::chrono::milliseconds wait,
                              AgentHandle stop) {
  AgentEnd* end = end_of(handle);
  if (!end) return fail(ErrorCode::Io, "the connection closed");
  std::size_t got = 0;
  while (got < size) {
    Result<std::size_t> n = std::size_t{0};
    switch (end->kind) {
      case AgentEnd::Kind::Pipe:
        n = pipe_transfer(*end, true, out + got, size - got, wait, end_of(stop));
        break;
      case AgentEnd::Kind::Socket:
        n = socket_transfer(*end, true, out + got, size - got, wait, end_of(stop));
        break;
      case AgentEnd::Kind::PageantWindow: {
        // The answer was fetched whole while the request was written, so nothing more can arrive
        // and an empty buffer fails without waiting. With a 5-byte answer, a read of 4 leaves
        // `answer_read` at 4 and the next read takes the last byte.
        const std::size_t left = end->answer.size() - end->answer_read;
        if (left == 0) return fail(ErrorCode::Io, "no answer");
        const std::size_t take = std::min(left, size - got);
        std::memcpy(out + got, end->answer.data() + end->answer_read, take);
        end->answer_read += take;
        n = take;
        break;
      }
      case AgentEnd::Kind::Stop:
        return fail(ErrorCode::Io, "not a connection");
    }
    if (!n) return fail(n.error());
    got += *n;
  }
  return {};
}

// No stop handle is taken: a write to a pipe or socket ends when all is sent or a transfer fails.
// The Pageant window path does not use `wait`.
Result<void> agent_write_all(AgentHandle handle, std::span<const std::uint8_t> bytes, std::chrono::milliseconds wait) {
  AgentEnd* end = end_of(handle);
  if (!end) return fail(ErrorCode::Io, "cannot send");
  if (end->kind == AgentEnd::Kind::PageantWindow) return pageant_window_write(*end, bytes);
  if (end->kind == AgentEnd::Kind::Stop) return fail(ErrorCode::Io, "not a connection");
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // The transfer functions share one pointer type for both directions; when writing they only
    // read through it.
    auto* data = const_cast<std::uint8_t*>(bytes.data()) + sent;
    auto n = end->kind == AgentEnd::Kind::Pipe ? pipe_transfer(*end, false, data, bytes.size() - sent, wait, nullptr)
                                               : socket_transfer(*end, false, data, bytes.size() - sent, wait, nullptr);
    if (!n) return fail(n.error());
    sent += *n;
  }
  return {};
}

// libssh reaches an agent only through a Unix-domain socket path, which Windows 10 and later
// offer: the stand-in listens on one in a folder only this user may enter, and checks that each
// caller runs as this user.
namespace {

// The account a connecting process runs as; empty when it cannot be read.
std::wstring process_sid_text(DWORD pid) {
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  // An empty text does not match the SID that accept_own_user compares it with, so a caller whose
  // account cannot be read is turned away.
  if (!process) return {};
  auto sid = win::current_user_sid(process.get());
  return sid ? win::wide(*sid) : std::wstring{};
}

}  // namespace

Result<AgentListener> AgentListener::open() {
  start_winsock();
  // Each handle goes into `out` as soon as it exists, so an early return leaves its closing to the
  // destructor.
  AgentListener out;
  auto io_error = [](std::string_view what, std::string text) {
    return fail(ErrorCode::Io, fmt::format("agent filter: {}: {}", what, text));
  };
  const auto own_sid = win::current_user_sid();
  if (!own_sid) return io_error("account", own_sid.error().message);

  auto stop = std::make_unique<AgentEnd>(AgentEnd::Kind::Stop);
  // Manual reset: once set it stays set, so a stop that comes before the wait begins is still
  // seen.
  stop->handle.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop->handle) return io_error("event", win::last_error_text());
  out.stop_read_ = handle_of(std::move(stop));

  // A folder of a random name, protected: only this user, inheritance from the parent cut.
  wchar_t temp[MAX_PATH + 1];
  const DWORD temp_size = ::GetTempPathW(MAX_PATH + 1, temp);
  if (temp_size == 0) return io_error("temporary folder", win::last_error_text());
  unsigned char random[6];
  randombytes_buf(random, sizeof random);
  std::string suffix;
  // Two digits for each byte, padded (10 gives "0a"), so six bytes make a suffix of 12 characters.
  for (unsigned char b : random) suffix += fmt::format("{:02x}", b);
  const std::filesystem::path folder = std::filesystem::path(std::wstring(temp, temp_size)) / ("pelk-agent-" + suffix);
  // OICI passes the one entry, full access for this account, on to what is made inside the folder,
  // so the socket's file gets it too.
  const auto descriptor = win::SecurityDescriptor::from_sddl(fmt::format("D:P(A;OICI;FA;;;{})", *own_sid));
  if (!descriptor) return io_error("create folder", descriptor.error().message);
  SECURITY_ATTRIBUTES security = descriptor->attributes();
  // Fails when the name is taken, so a folder made by someone else is never adopted, and the
  // access list holds from the moment the folder exists.
  if (!::CreateDirectoryW(folder.c_str(), &security)) return io_error("create folder", win::last_error_text());
  // Set only once the folder has been made: remove_folder deletes whatever this names, and skips
  // an empty name.
  out.folder_ = win::narrow(folder.native());
  out.path_ = win::narrow((folder / "agent").native());

  SOCKET listener = ::WSASocketW(AF_UNIX, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (listener == INVALID_SOCKET) return io_error("socket", win::error_text(::WSAGetLastError()));
  auto listen_end = std::make_unique<AgentEnd>(AgentEnd::Kind::Socket);
  listen_end->socket = listener;
  out.listen_ = handle_of(std::move(listen_end));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (out.path_.size() >= sizeof address.sun_path) return io_error("bind", "the socket path is too long");
  std::memcpy(address.sun_path, out.path_.c_str(), out.path_.size() + 1);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return io_error("bind", win::error_text(::WSAGetLastError()));
  }
  if (::listen(listener, 4) != 0) return io_error("listen", win::error_text(::WSAGetLastError()));
  return out;
}

AgentListener::~AgentListener() {
  // open() fills only the first two; one event serves both the thread that waits and the one that
  // stops it.
  for (AgentHandle h : {listen_, stop_read_, stop_write_}) close_agent_handle(h);
  remove_folder();
}

void AgentListener::remove_folder() {
  if (!folder_removal_ || folder_.empty()) return;
  // The flag makes the removal run once however often this is called. Errors go into `ec` and are
  // dropped, so a folder that cannot be removed does not make the destructor throw.
  std::call_once(*folder_removal_, [this] {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(win::wide(folder_)), ec);
  });
}

// Returns the next connection from this account, which the caller must close; none after stop() or
// when waiting or accepting fails.
std::optional<AgentHandle> AgentListener::accept_own_user() {
  AgentEnd* listening = end_of(listen_);
  AgentEnd* stop = end_of(stop_read_);
  if (!listening || !stop) return std::nullopt;
  const auto own_sid = win::current_user_sid();
  if (!own_sid) return std::nullopt;
  const std::wstring sid = win::wide(*own_sid);
  for (;;) {
    // INFINITE survives the trip through milliseconds and back to a DWORD, so this wait has no
    // time limit.
    if (!wait_socket(listening->socket, FD_ACCEPT, std::chrono::milliseconds(INFINITE), stop)) return std::nullopt;
    SOCKET client = ::accept(listening->socket, nullptr, nullptr);
    if (client == INVALID_SOCKET) {
      // The caller may have left between the wake-up and accept; the non-blocking socket then has
      // nothing to give, and the loop waits again.
      if (::WSAGetLastError() == WSAEWOULDBLOCK) continue;
      return std::nullopt;
    }
    // Owns the client during the check, so a refused caller's socket closes as the loop goes
    // round.
    auto end = std::make_unique<AgentEnd>(AgentEnd::Kind::Socket);
    end->socket = client;
    ULONG pid = 0;
    DWORD returned = 0;
    // The process id is looked at only when the query succeeded; a failed query refuses the caller
    // just as another account does.
    if (::WSAIoctl(client, SIO_AF_UNIX_GETPEERPID, nullptr, 0, &pid, sizeof pid, &returned, nullptr, nullptr) == 0 &&
        process_sid_text(pid) == sid) {
      return handle_of(std::move(end));
    }
  }
}

// The folder goes with the listener here: Windows may refuse to remove the file of a socket still
// listening.
void AgentListener::stop() {
  // Only signals: a thread in accept_own_user may still be using the handles, so closing them is
  // left to the destructor.
  if (AgentEnd* end = end_of(stop_read_)) ::SetEvent(end->handle.get());
}

}  // namespace pelk
