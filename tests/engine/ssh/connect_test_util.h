// Shared set-up of the connect and login tests: a data folder, an in-memory keyring, a home
// folder of the test's own (no real ~/.ssh is read) and no agent unless a test starts one.
#pragma once

#include <memory>
#include <string>

#include "engine/ssh/connect.h"
#include "engine/ssh/ssh_test_util.h"
#include "support/fake_credential_store.h"
#include "support/program_end_guard.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace pelk::test {

struct ConnectFixture {
  TempDir tmp{"pelk-connect"};
  DataDir data{tmp.path() / "data"};
  std::filesystem::path home = tmp.path() / "home";
  std::unique_ptr<FakeCredentialStore> keyring = std::make_unique<FakeCredentialStore>();
  Config config;

  ConnectFixture() {
    std::filesystem::create_directories(data.keys_dir());
    std::filesystem::create_directories(home / ".ssh");
    // The server runs on this machine: a connect or login past the hang limit hangs.
    config.connect_timeout_secs = static_cast<std::uint64_t>(kHangLimit.count());
    config.keepalive_secs = 0;
  }

  SecretStore secrets() const {
    SecretStore s;
    s.dir = data;
    s.service = "pelk-test";
    s.backend = SecretBackend::Keyring;
    s.credentials = keyring.get();
    return s;
  }

  ConnectContext context(asio::io_context& io) const {
    ConnectContext ctx;
    ctx.data_dir = data;
    ctx.config = config;
    ctx.secrets = secrets();
    ctx.io = io.get_executor();
    ctx.agent_socket = std::string();
    ctx.home = home;
    ctx.tun_probe = [](std::uint16_t) -> asio::awaitable<bool> { co_return false; };
    return ctx;
  }

  // A saved host for the test server, logging in with the server's user key.
  static Host host_for(const Sshd& sshd, std::string alias = "web") {
    Host h;
    h.alias = std::move(alias);
    h.host = sshd.host();
    h.port = static_cast<std::uint16_t>(sshd.port());
    h.user = sshd.user();
    h.key = sshd.user_key().string();
    return h;
  }
};

}  // namespace pelk::test

namespace pelk::test {

// An ssh-agent of the test's own, holding the keys given to add().
class TestAgent {
 public:
  explicit TestAgent(const std::filesystem::path& folder);
  ~TestAgent();
  void add(const std::filesystem::path& key);
  const std::string& socket() const { return socket_; }

 private:
  std::string socket_;
  ProgramEndGuard end_guard_{ProgramEndGuard::Mark::Argument, socket_};
  pid_t pid_ = -1;
};

// Signs `key`.pub with the CA key for `principal`; returns the certificate's path.
std::filesystem::path sign_user_key(const std::filesystem::path& ca, const std::filesystem::path& key,
                                    const std::string& principal);

}  // namespace pelk::test
