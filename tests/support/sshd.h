// A real OpenSSH sshd on 127.0.0.1 for tests: on a port it holds for its whole life, with throwaway
// host and user keys, its own config and authorized_keys; stopped when the object goes away. The
// program is the system's /usr/sbin/sshd unless PELK_TEST_SSHD names another (the build
// scripts/setup --test makes of a newer OpenSSH; CTest runs the remote suites once more with it).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/held_port.h"
#include "support/program_end_guard.h"
#include "support/temp_dir.h"

namespace pelk::test {

struct SshdOptions {
  std::vector<std::string> extra_config;   // sshd_config lines that win over the defaults (no Match blocks)
  int port = 0;                            // 0: a ReservedPort the server holds while it lives
  std::filesystem::path host_key;          // empty: generate an ed25519 host key
  std::string host_key_type = "ed25519";   // for a generated host key
  std::string user_key_type = "ed25519";   // for the generated user key
  std::filesystem::path program;           // empty: test_sshd_program()
};

// OpenSSH's release number, as `sshd -V` names it ("OpenSSH_9.2p1" is 9.2).
struct SshdVersion {
  int major = 0;
  int minor = 0;
  auto operator<=>(const SshdVersion&) const = default;
};

// The sshd the tests start: $PELK_TEST_SSHD when set, else /usr/sbin/sshd.
std::filesystem::path test_sshd_program();
// The release of an sshd program (asked once per program); {0, 0} when it cannot tell.
SshdVersion sshd_version(const std::filesystem::path& program);

class Sshd {
 public:
  // Starts sshd and waits until it answers with its banner; throws on failure
  // (a test without its server has nothing to test).
  static std::unique_ptr<Sshd> start(const SshdOptions& options = {});
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::filesystem::path& program() const { return program_; }
  SshdVersion version() const { return sshd_version(program_); }
  // The user's private key (no pass phrase), accepted by the server.
  const std::filesystem::path& user_key() const { return user_key_; }
  // The server's host key (private; the public half is host_key() + ".pub").
  const std::filesystem::path& host_key() const { return host_key_; }
  // The server's public host key line ("ssh-ed25519 AAAA... comment").
  std::string host_public_key() const;
  // A known_hosts line for this server ("[127.0.0.1]:PORT ssh-ed25519 AAAA...").
  std::string known_hosts_line() const;
  const std::filesystem::path& authorized_keys() const { return authorized_keys_; }
  const std::filesystem::path& log_file() const { return log_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // The sessions this server starts find tmux's socket under this folder (TMUX_TMPDIR), so each
  // test has its own tmux server: tests running side by side never share one (tmux 3.3's server
  // can crash when a session closes while another client is attaching), and a test never touches
  // the tmux of the person running it.
  std::filesystem::path tmux_tmpdir() const { return dir() / "tmux"; }
  // The argv of a local tmux command that reaches this server's tmux.
  std::vector<std::string> tmux_argv(const std::vector<std::string>& args) const;
  std::string log() const;

  // Arguments for the system ssh client that log in to this server without touching ~/.ssh.
  std::vector<std::string> ssh_argv(const std::vector<std::string>& remote_command) const;

  // Adds a public key line to authorized_keys.
  void authorize(const std::string& public_key_line) const;

  void stop();
  bool running() const { return pid_ > 0; }
  // Sends `sig` to every process the server started for its connections (not to the
  // listener): SIGKILL drops every connection, SIGSTOP makes them hang without closing.
  // Returns how many processes got it.
  int signal_sessions(int sig) const;

 private:
  Sshd() = default;
  bool launch(const SshdOptions& options);

  TempDir dir_{"pelk-sshd"};
  // What its sessions leave running (a tmux server, a job) carries their TMUX_TMPDIR.
  ProgramEndGuard sessions_guard_{ProgramEndGuard::Mark::Environment, "TMUX_TMPDIR=" + tmux_tmpdir().string()};
  std::optional<ProgramEndGuard> server_guard_;  // while it runs
  std::string host_ = "127.0.0.1";
  std::optional<ReservedPort> reserved_;  // still held once stopped: the port then refuses
  int port_ = 0;
  std::string user_;
  pid_t pid_ = -1;
  std::filesystem::path program_;
  std::filesystem::path user_key_, host_key_, authorized_keys_, config_, log_;
};

// Generates a key pair with ssh-keygen; returns the private key path (public is + ".pub").
std::filesystem::path generate_key(const std::filesystem::path& path, const std::string& type = "ed25519",
                                   const std::string& passphrase = "", const std::string& comment = "pelk-test");

}  // namespace pelk::test
