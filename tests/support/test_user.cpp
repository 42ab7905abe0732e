/*
 * Finds or creates a local login account, hands out its name and password, and separately installs
 * a sudoers rule for it. Account lookup, useradd, chpasswd and the password file all sit under one
 * exclusive flock, so of several processes starting together one does the work and the rest read
 * its stored result. The sudo grant takes no lock and relies on renaming a finished file into
 * place.
 */
#include "support/test_user.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace pelk::test {
namespace {

constexpr const char* kUser = "pelktest";
constexpr const char* kPasswordFile = "/var/tmp/pelk-test-user.pw";
constexpr const char* kLockFile = "/var/tmp/pelk-test-user.lock";

std::string random_password() {
  // Has no colon or newline, which delimit the "user:password" line chpasswd reads; the - 1 below
  // keeps the terminating NUL out of the draw.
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
    // A password stored for an earlier account of this name does not fit a new one; clearing it
    // forces a fresh one below.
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

bool grant_test_user_sudo() {
  if (::geteuid() != 0 || ::access("/etc/sudoers.d", W_OK) != 0) return false;
  const std::string path = "/etc/sudoers.d/pelk-test-user";
  const std::string text = fmt::format(
      "{0} ALL=(ALL:ALL) ALL\nDefaults:{0} lecture=never\n", kUser);
  if (read_file(path.c_str()) == text) return true;
  // A credential cached under an earlier grant would let a wrong password through. Only then: the
  // time stamps of a grant in force belong to tests running sudo at this moment.
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path("/run/sudo/ts") / kUser, ec);
  // The pid keeps processes apart, and sudo skips names with a dot in its include folder, so a
  // partly written rule is not read.
  const std::string temp = fmt::format("{}.{}.tmp", path, ::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0440);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::fsync(fd);
  ::close(fd);
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace pelk::test
