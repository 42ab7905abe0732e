#include "support/sftp_stall.h"
#include "build_paths.h"

#include <fstream>

#include <fmt/format.h>

namespace pelk::test {
namespace {

namespace fs = std::filesystem;

fs::path first_existing(std::initializer_list<const char*> candidates) {
  for (const char* candidate : candidates) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate;
  }
  return {};
}

}  // namespace

StallingSftp::StallingSftp()
    : server_(first_existing({"/usr/lib/openssh/sftp-server", "/usr/libexec/openssh/sftp-server",
                              "/usr/libexec/sftp-server", "/usr/lib/ssh/sftp-server"})),
      python_(first_existing({"/usr/bin/python3", "/usr/local/bin/python3"})) {}

std::string StallingSftp::subsystem_line() const {
  return fmt::format("Subsystem sftp {} {}/tests/support/sftp_stall_proxy.py {} {}", python_.string(),
                     PELK_SOURCE_DIR, server_.string(), (dir_.path() / "rule").string());
}

void StallingSftp::arm(int type, int count) {
  std::error_code ec;
  fs::remove(dir_.path() / "silent", ec);
  // Written whole under another name first: a session starting meanwhile never reads half a rule.
  {
    std::ofstream(dir_.path() / "rule.new") << fmt::format("{} {} {}\n", type, count, (dir_.path() / "silent").string());
  }
  fs::rename(dir_.path() / "rule.new", dir_.path() / "rule");
}

bool StallingSftp::silent() const {
  std::error_code ec;
  return fs::exists(dir_.path() / "silent", ec);
}

}  // namespace pelk::test
