#include "support/test_user.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "support/process.h"
#include "support/temp_dir.h"

namespace pelk::test {
namespace {

constexpr const char* kUser = "pelktest";
constexpr const char* kPasswordFile = "/var/tmp/pelk-test-user.pw";
constexpr const char* kLockFile = "/var/tmp/pelk-test-user.lock";

std::string random_password() {
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 24; ++i) out.push_back(kAlphabet[rd() % (sizeof kAlphabet - 1)]);
  return out;
}

}  // namespace

std::optional<TestUser> ensure_test_user() {
  if (::geteuid() != 0) return std::nullopt;
  int lock = ::open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return std::nullopt;
  ::flock(lock, LOCK_EX);
  std::optional<TestUser> out;
  std::string password = read_file(kPasswordFile);
  bool exists = ::getpwnam(kUser) != nullptr;
  if (!exists) {
    auto made = run_process({"useradd", "-m", "-s", "/bin/sh", kUser});
    exists = made.exit_code == 0;
    password.clear();
  }
  if (exists && password.empty()) {
    password = random_password();
    auto set = run_process({"chpasswd"}, {.stdin_text = std::string(kUser) + ":" + password + "\n"});
    if (set.exit_code == 0) {
      int fd = ::open(kPasswordFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        [[maybe_unused]] auto n = ::write(fd, password.data(), password.size());
        ::close(fd);
      }
    } else {
      password.clear();
    }
  }
  if (exists && !password.empty()) out = TestUser{kUser, password};
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return out;
}

}  // namespace pelk::test
