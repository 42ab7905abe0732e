#include "support/sshd.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/leftover_processes.h"
#include "support/openssh_word.h"
#include "support/process.h"
#include "support/wait.h"

namespace pelk::test {
namespace {

// The words of a config line's value as sshd splits them: at blanks outside double quotes, a
// backslash keeping the quote or backslash after it.
std::vector<std::string> config_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
      word += text[++i];
      in_word = true;
    } else if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// The variables of every "SetEnv" line among `lines`, then those of `defaults` whose names they do
// not set, as one SetEnv value. bash skips ~/.bashrc for exec requests when it is not the first
// shell level, hence the default SHLVL=1. An interactive shell's start-up files are the machine's own:
// pyenv's, where it is set up, rehash under a lock a killed shell may have left, and would make each
// session wait a minute for it, hence PYENV_REHASH_TIMEOUT=0 (no effect where pyenv is absent).
std::string join_set_env(const std::vector<std::string>& lines, const std::vector<std::string>& defaults) {
  std::vector<std::string> vars;
  auto named = [&](const std::string& var) {
    const std::string name = var.substr(0, var.find('='));
    for (const auto& v : vars) {
      if (v.substr(0, v.find('=')) == name) return true;
    }
    return false;
  };
  for (const auto& line : lines) {
    if (!line.starts_with("SetEnv ")) continue;
    for (const auto& var : config_words(std::string_view(line).substr(7))) {
      if (!named(var)) vars.push_back(var);
    }
  }
  for (const auto& var : defaults) {
    if (!named(var)) vars.push_back(var);
  }
  std::string joined;
  for (const auto& v : vars) joined += (joined.empty() ? "" : " ") + openssh_word(v);
  return joined;
}

std::string current_user() {
  if (passwd* pw = getpwuid(geteuid())) return pw->pw_name;
  return "root";
}

}  // namespace

std::filesystem::path test_sshd_program() {
  const char* chosen = std::getenv("PELK_TEST_SSHD");
  return chosen != nullptr && *chosen != '\0' ? std::filesystem::path(chosen) : "/usr/sbin/sshd";
}

SshdVersion sshd_version(const std::filesystem::path& program) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, SshdVersion> known;
  std::lock_guard lock(mutex);
  auto it = known.find(program);
  if (it != known.end()) return it->second;
  // "OpenSSH_10.0p2, OpenSSL 3.0.19 ..." on stderr.
  auto r = run_process({program.string(), "-V"});
  SshdVersion version;
  const std::string text = r.err + r.out;
  auto at = text.find("OpenSSH_");
  if (at != std::string::npos) {
    std::istringstream in(text.substr(at + 8));
    char dot = 0;
    in >> version.major >> dot >> version.minor;
    if (dot != '.') version = {};
  }
  known.emplace(program, version);
  return version;
}

std::filesystem::path generate_key(const std::filesystem::path& path, const std::string& type,
                                   const std::string& passphrase, const std::string& comment) {
  std::filesystem::remove(path);
  std::filesystem::remove(path.string() + ".pub");
  std::vector<std::string> argv{"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", comment, "-f", path.string()};
  if (type == "rsa") {
    argv.insert(argv.begin() + 4, {"-b", "2048"});
  }
  auto r = run_process(argv);
  if (r.exit_code != 0) throw std::runtime_error("ssh-keygen failed: " + r.err);
  return path;
}

std::unique_ptr<Sshd> Sshd::start(const SshdOptions& options) {
  std::unique_ptr<Sshd> s(new Sshd());
  s->user_ = current_user();
  s->program_ = options.program.empty() ? test_sshd_program() : options.program;
  if (!std::filesystem::exists(s->program_)) {
    throw std::runtime_error("no sshd at " + s->program_.string() + " (scripts/setup --test builds the newer one)");
  }
  s->host_key_ = options.host_key.empty() ? generate_key(s->dir() / "host_key", options.host_key_type)
                                          : options.host_key;
  s->user_key_ = generate_key(s->dir() / "user_key", options.user_key_type);
  s->authorized_keys_ = s->dir() / "authorized_keys";
  std::filesystem::copy_file(s->user_key_.string() + ".pub", s->authorized_keys_);
  chmod(s->authorized_keys_.c_str(), 0600);
  s->log_ = s->dir() / "sshd.log";
  // Privilege separation needs this folder when sshd starts as root.
  if (geteuid() == 0) {
    mkdir("/run/sshd", 0755);
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (s->launch(options)) return s;
    if (options.port != 0) break;
  }
  throw std::runtime_error("sshd did not start: " + s->log());
}

bool Sshd::launch(const SshdOptions& options) {
  if (options.port == 0) reserved_.emplace();
  port_ = options.port != 0 ? options.port : reserved_->port();
  config_ = dir() / "sshd_config";
  std::filesystem::create_directories(tmux_tmpdir());
  {
    std::ofstream c(config_, std::ios::trunc);
    // sshd reads only the first SetEnv line, so the test's variables and the fixture's share one;
    // a variable the test sets wins.
    c << "SetEnv " << join_set_env(options.extra_config, {"SHLVL=1", "TMUX_TMPDIR=" + tmux_tmpdir().string(), "PYENV_REHASH_TIMEOUT=0"})
      << "\n";
    // sshd keeps the first value of a keyword, so the test's own lines go first.
    for (const auto& line : options.extra_config) {
      if (!line.starts_with("SetEnv ")) c << line << "\n";
    }
    c << "ListenAddress 127.0.0.1:" << port_ << "\n"
      << "HostKey " << openssh_word(host_key_.string()) << "\n"
      << "PidFile none\n"
      << "AuthorizedKeysFile " << openssh_word(authorized_keys_.string()) << "\n"
      << "StrictModes no\n"
      << "UsePAM no\n"
      << "PermitRootLogin yes\n"
      << "PubkeyAuthentication yes\n"
      << "PasswordAuthentication no\n"
      << "KbdInteractiveAuthentication no\n"
      << "AllowAgentForwarding yes\n"
      << "AllowTcpForwarding yes\n"
      << "GatewayPorts no\n"
      << "X11Forwarding no\n"
      << "PrintMotd no\n"
      << "PrintLastLog no\n"
      << "UseDNS no\n"
      << "LogLevel VERBOSE\n";
    // sshd refuses a second definition of a subsystem: a test's own SFTP server replaces this one.
    const bool own_sftp = std::any_of(options.extra_config.begin(), options.extra_config.end(),
                                      [](const std::string& line) { return line.starts_with("Subsystem sftp "); });
    if (!own_sftp) c << "Subsystem sftp internal-sftp\n";
    // From 9.8 on, sshd shuts out an address for a while after failed or abandoned logins; the
    // tests fail logins on purpose, all from 127.0.0.1.
    if (version() >= SshdVersion{9, 8}) c << "PerSourcePenalties no\n";
  }
  std::filesystem::remove(log_);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    setpgid(0, 0);
    // Its log goes to the file; the test's own output streams stay with the test, so a test that
    // crashes leaves ctest nothing to wait for.
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      for (int fd = 0; fd <= 2; ++fd) ::dup2(null_fd, fd);
      if (null_fd > 2) ::close(null_fd);
    }
    execl(program_.c_str(), program_.c_str(), "-D", "-e", "-f", config_.c_str(), "-E", log_.c_str(), (char*)nullptr);
    _exit(127);
  }
  pid_ = pid;
  // It rewrites its title, and with it what /proc shows of its arguments and environment: it and
  // the processes of its connections are marked as the tree below its id.
  server_guard_.emplace(ProgramEndGuard::Mark::Tree, ProgramEndGuard::process_value(pid));
  const std::string listening_line = "Server listening on 127.0.0.1 port " + std::to_string(port_) + ".";
  auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;  // it exited: most likely the port was taken
      server_guard_.reset();
      return false;
    }
    // Its own log line, not an answer on the port: a program that picked the same port free
    // before it was held may have bound it first (with address reuse, as sshd does), and this
    // test would then log in to a server it did not set up.
    if (read_file(log_).find(listening_line) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  return false;
}

Sshd::~Sshd() {
  stop();
  // The test's tmux server, when it started one, goes with it.
  if (std::filesystem::exists(tmux_tmpdir() / ("tmux-" + std::to_string(geteuid())))) {
    run_process(tmux_argv({"kill-server"}));
  }
  // So does whatever its sessions started and left running (a job, what a job left behind, a
  // process of its own session): each was started with this server's environment.
  end_processes([this] { return processes_with_environment("TMUX_TMPDIR=" + tmux_tmpdir().string()); });
}

std::vector<std::string> Sshd::tmux_argv(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"env", "TMUX_TMPDIR=" + tmux_tmpdir().string(), "tmux"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

void Sshd::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = waitpid(pid_, &status, WNOHANG) == pid_;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  server_guard_.reset();
}

int Sshd::signal_sessions(int sig) const {
  if (pid_ <= 0) return 0;
  // Parent of every process, from /proc/PID/stat ("pid (comm) state ppid ...").
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    children[ppid].push_back(static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> todo = children[pid_];
  int count = 0;
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : children[p]) todo.push_back(c);
    if (::kill(p, sig) == 0) ++count;
  }
  return count;
}

std::string Sshd::host_public_key() const {
  std::string line = read_file(host_key_.string() + ".pub");
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

std::string Sshd::known_hosts_line() const {
  std::string key = host_public_key();
  // Keep "type base64" only.
  auto first = key.find(' ');
  auto second = key.find(' ', first + 1);
  if (second != std::string::npos) key.resize(second);
  return "[" + host_ + "]:" + std::to_string(port_) + " " + key;
}

std::string Sshd::log() const { return read_file(log_); }

std::vector<std::string> Sshd::ssh_argv(const std::vector<std::string>& remote_command) const {
  std::vector<std::string> argv{"ssh", "-F", "/dev/null", "-p", std::to_string(port_), "-i", user_key_.string(),
                                "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
                                "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                "-o", "LogLevel=ERROR", "-l", user_, host_};
  argv.insert(argv.end(), remote_command.begin(), remote_command.end());
  return argv;
}

void Sshd::authorize(const std::string& public_key_line) const {
  std::ofstream f(authorized_keys_, std::ios::app);
  f << public_key_line << "\n";
}

}  // namespace pelk::test
