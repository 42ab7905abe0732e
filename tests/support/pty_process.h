// A child program whose standard input, output and error are the slave side of a new
// pseudo-terminal, which is also its controlling terminal (so /dev/tty reaches it, as a person's
// terminal would). The test keeps the master: it reads what the terminal shows and types into it.
// A child still running when the object goes is killed.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pelk::test {

class PtyProcess {
 public:
  // `env` is set on top of this process's environment; `unset_env` names are removed from it.
  PtyProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::vector<std::string>& unset_env = {});
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // Reads what the terminal shows until `text` appears; false once the hang limit has passed.
  bool wait_for(const std::string& text);
  void type(std::string_view keys);
  // The wait status once the child has ended (-1 when it outlived the hang limit), with everything
  // it showed read.
  int wait_exit();
  // The exit code as run_process reports it: the status, 128+N for signal N, -1 for a hang.
  int wait_exit_code();

  termios modes() const;
  const std::string& screen() const { return screen_; }

 private:
  bool read_some(int timeout_ms);

  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string screen_;
};

}  // namespace pelk::test
