#include "support/sftp_stall.h"
#include "build_paths.h"

#include <fstream>

#include <fmt/format.h>

#include "core/text/shell_quote.h"
#include "support/openssh_word.h"
#include "support/sshd.h"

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

// One word of a Subsystem command: from 9.5 on sshd hands a quoted word to the shell quoted again,
// while older ones join the bare words, so that the shell's own quotes have to be inside.
std::string subsystem_word(const std::string& word) {
  return openssh_word(sshd_version(test_sshd_program()) >= SshdVersion{9, 5} ? word : shell_quote(word));
}

}  // namespace

StallingSftp::StallingSftp()
    : server_(first_existing({"/usr/lib/openssh/sftp-server", "/usr/libexec/openssh/sftp-server",
                              "/usr/libexec/sftp-server", "/usr/lib/ssh/sftp-server"})),
      python_(first_existing({"/usr/bin/python3", "/usr/local/bin/python3"})) {}

std::string StallingSftp::subsystem_line() const {
  return fmt::format("Subsystem sftp {} {} {} {}", subsystem_word(python_.string()),
                     subsystem_word(std::string(PELK_SOURCE_DIR) + "/tests/support/sftp_stall_proxy.py"),
                     subsystem_word(server_.string()), subsystem_word((dir_.path() / "rule").string()));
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
