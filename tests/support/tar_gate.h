// A host's tar held partway, for an sshd of a test: the `tar` first on its sessions' PATH runs the
// system's tar but lets only the first bytes of each archive through (what `tar -c` writes, what
// `tar -x` reads) while the gate is shut. A copy cut off then is cut off partway however fast the
// machine runs it: the rest of its tree cannot have travelled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/temp_dir.h"

namespace pelk::test {

class TarGate {
 public:
  // Each archive passes `pass_bytes` before the gate holds it.
  explicit TarGate(std::uintmax_t pass_bytes);
  // Opens the gate: no tar it holds outlives the test.
  ~TarGate();
  TarGate(const TarGate&) = delete;
  TarGate& operator=(const TarGate&) = delete;

  // Whether this machine has the tar and bash the gate runs.
  bool available() const { return !tar_.empty(); }
  // The sshd_config line that puts the gate's tar first on the sessions' PATH
  // (SshdOptions::extra_config).
  std::string path_line() const;
  // The tars started from now on are held once they passed their bytes, until open().
  void shut();
  // Lets the tars held since the last shut() go on; tars started now pass freely.
  void open();
  // How many tars of the last shut() passed their bytes and are held (or were, until open()).
  std::size_t held() const;

 private:
  TempDir dir_{"pelk-tar-gate"};
  std::string tar_;
  int round_ = 0;
};

}  // namespace pelk::test
