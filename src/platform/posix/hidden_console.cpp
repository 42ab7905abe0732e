#include "platform/hidden_console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace pelk {
namespace {

// What a signal handler needs to put the terminal back; set only while a line is being read.
volatile sig_atomic_t g_tty_fd = -1;
termios g_saved_modes{};

constexpr std::array<int, 4> kEndingSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restore_terminal_and_end(int sig) {
  int fd = g_tty_fd;
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_saved_modes);
  // The handler was installed to run once: the signal now takes its default effect.
  ::raise(sig);
}

Error system_error(int err) { return Error{ErrorCode::Io, std::strerror(err), std::nullopt}; }

// Holds echo off and the signal handlers for the life of one read.
class QuietTerminal {
 public:
  QuietTerminal(int fd, const termios& saved) : fd_(fd) {
    g_saved_modes = saved;
    g_tty_fd = fd;
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
      struct sigaction current {};
      ::sigaction(kEndingSignals[i], nullptr, &current);
      // A signal the caller ignores or handles itself is left alone.
      if (current.sa_handler != SIG_DFL || (current.sa_flags & SA_SIGINFO)) continue;
      struct sigaction ours {};
      ours.sa_handler = &restore_terminal_and_end;
      ours.sa_flags = SA_RESETHAND;
      sigemptyset(&ours.sa_mask);
      installed_[i] = ::sigaction(kEndingSignals[i], &ours, &previous_[i]) == 0;
    }
  }
  ~QuietTerminal() {
    ::tcsetattr(fd_, TCSANOW, &g_saved_modes);
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
      if (installed_[i]) ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
    }
    g_tty_fd = -1;
  }
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;

 private:
  int fd_;
  std::array<bool, kEndingSignals.size()> installed_{};
  std::array<struct sigaction, kEndingSignals.size()> previous_{};
};

Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// After a read of nothing on a line that holds characters: true when the terminal is gone
// rather than the user having pressed Ctrl+D.
bool terminal_hung_up(int fd) {
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return true;
  }
  return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

Result<SecretText> read_line(int fd) {
  SecretText line;
  std::array<char, 256> chunk{};
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      wipe_bytes(chunk.data(), chunk.size());
      return fail(system_error(errno));
    }
    if (n == 0) {
      if (line.empty() || terminal_hung_up(fd)) {
        return fail(ErrorCode::Io, "unexpected end of file");
      }
      continue;
    }
    std::string_view got(chunk.data(), static_cast<std::size_t>(n));
    std::size_t end = got.find_first_of("\r\n");
    line.append(got.substr(0, end));
    wipe_bytes(chunk.data(), chunk.size());
    if (end != std::string_view::npos) return line;
  }
}

}  // namespace

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }
bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

Result<SecretText> read_hidden_terminal_line(std::string_view prompt) {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(system_error(errno));
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) {
    int err = errno;
    ::close(fd);
    return fail(system_error(err));
  }
  Result<SecretText> line = [&]() -> Result<SecretText> {
    QuietTerminal quiet(fd, saved);
    termios modes = saved;
    modes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    modes.c_lflag |= ICANON | ISIG;
    // Echo goes off before the prompt shows, so nothing typed after it is ever echoed.
    if (::tcsetattr(fd, TCSANOW, &modes) != 0) return fail(system_error(errno));
    if (auto w = write_all(fd, prompt); !w) return fail(w.error());
    auto got = read_line(fd);
    // The Enter that ended the line was not echoed either.
    if (got) (void)write_all(fd, "\n");
    return got;
  }();
  ::close(fd);
  return line;
}

}  // namespace pelk
