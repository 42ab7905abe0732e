// A non-root account for tests that log in with a password (password and keyboard-interactive
// authentication). Made once per machine when the tests run as root; other runs skip those
// tests. Its password is random, kept in a root-only file beside the lock that serialises its
// creation among test processes.
#pragma once

#include <optional>
#include <string>

namespace pelk::test {

struct TestUser {
  std::string name;
  std::string password;
};

// The account, created (with a home folder) and given its password when missing; none when
// this process is not root or the account cannot be made.
std::optional<TestUser> ensure_test_user();

// Lets the account run anything through sudo with its own password; when the grant is made (not
// when it is already there) it forgets any credential sudo cached for it. sudo keeps its stock time
// stamps (without a terminal, one per parent process), so the remote command must validate and run
// `sudo -n` from the same shell, as on a stock host. False when the grant cannot be made.
bool grant_test_user_sudo();

}  // namespace pelk::test
