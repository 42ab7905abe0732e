/*
 * Runs OpenSSH's command-line tools to give tests a private agent and signed user certificates.
 * The constructor starts ssh-agent on a socket in the given folder and keeps its pid, add()
 * reaches it through that socket, and the destructor ends it. A tool that exits non-zero becomes
 * an exception carrying its error output.
 */
#include "engine/ssh/connect_test_util.h"

#include <signal.h>
#include <sys/wait.h>

#include "support/process.h"

namespace pelk::test {

TestAgent::TestAgent(const std::filesystem::path& folder) : socket_((folder / "agent.sock").string()) {
  std::filesystem::create_directories(folder);
  auto started = run_process({"ssh-agent", "-s", "-a", socket_});
  if (started.exit_code != 0) throw std::runtime_error("ssh-agent did not start: " + started.err);
  auto at = started.out.find("SSH_AGENT_PID=");
  if (at == std::string::npos) throw std::runtime_error("ssh-agent gave no pid");
  // Skips the 14 characters of "SSH_AGENT_PID="; stoi stops at the first non-digit, so
  // "SSH_AGENT_PID=4242; export" gives 4242.
  pid_ = std::stoi(started.out.substr(at + 14));
}

TestAgent::~TestAgent() {
  if (pid_ <= 0) return;
  // Gone before the test's folder is: it removes its socket as it ends.
  ::kill(pid_, SIGTERM);
  wait_until([&] { return !process_runs(pid_); });
}

void TestAgent::add(const std::filesystem::path& key) {
  auto added = run_process({"ssh-add", key.string()}, {.env = {{"SSH_AUTH_SOCK", socket_}}});
  if (added.exit_code != 0) throw std::runtime_error("ssh-add failed: " + added.err);
}

std::filesystem::path sign_user_key(const std::filesystem::path& ca, const std::filesystem::path& key,
                                    const std::string& principal) {
  auto signed_key = run_process(
      {"ssh-keygen", "-q", "-s", ca.string(), "-I", "pelk-test", "-n", principal, "-V", "-5m:+1h", key.string() + ".pub"});
  if (signed_key.exit_code != 0) throw std::runtime_error("ssh-keygen -s failed: " + signed_key.err);
  // ssh-keygen puts the certificate beside the public key: signing "id.pub" writes "id-cert.pub".
  return key.string() + "-cert.pub";
}

}  // namespace pelk::test
