// An SFTP server that goes silent on cue, for an sshd of a test: sftp_stall_proxy.py (beside this
// file) in front of the system's sftp-server relays every request until the one it was armed for,
// then answers nothing more. A copy waiting on it shows what a stalled server does to a client.
#pragma once

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace pelk::test {

class StallingSftp {
 public:
  // Packet types a client sends.
  enum : int { kInit = 1, kOpen = 3, kRead = 5, kWrite = 6, kLstat = 7, kOpendir = 11, kReaddir = 12, kStat = 17 };

  StallingSftp();
  // Whether python3 and an sftp-server program are on this machine.
  bool available() const { return !server_.empty() && !python_.empty(); }
  // The sshd_config line that serves SFTP through the proxy (SshdOptions::extra_config).
  std::string subsystem_line() const;
  // The next SFTP session goes silent at the `count`-th packet of `type` its client sends.
  void arm(int type, int count);
  // Whether a session went silent as armed (the proxy marks it once it answers nothing more).
  bool silent() const;

 private:
  TempDir dir_{"pelk-sftp-stall"};
  std::filesystem::path server_;
  std::filesystem::path python_;
};

}  // namespace pelk::test
