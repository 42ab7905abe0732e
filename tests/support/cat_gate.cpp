/*
 * Writes a bash script named cat into a temporary folder and talks with it through small files
 * there. The round file gives it a round number and a byte count, held-N brings back its pid, and
 * open-N lets it end. For each round arm() has to run before the cat starts, then wait_held(),
 * then open().
 */
#include "support/cat_gate.h"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "support/openssh_word.h"
#include "support/process.h"
#include "support/wait.h"
#include "support/whole_file.h"

namespace pelk::test {

namespace fs = std::filesystem;

CatGate::CatGate() {
  std::error_code ec;
  for (const char* candidate : {"/usr/bin/cat", "/bin/cat"}) {
    if (fs::exists(candidate, ec) && fs::exists("/bin/bash", ec)) {
      cat_ = candidate;
      break;
    }
  }
  fs::create_directories(dir_.path() / "bin");
  // Round 0 means unarmed: the script then goes straight on to the system's cat.
  write_file_whole(dir_.path() / "round", "0 0\n");
  // The round and its byte count are read once, when the cat starts. The wait is bounded (twice
  // the hang limit) and ends when the gate's folder goes, so a test that died with its gate shut
  // leaves nothing waiting for good.
  const auto polls = std::chrono::duration_cast<std::chrono::milliseconds>(2 * kHangLimit).count() / 50;
  // Only a cat without arguments whose standard output resolves to a staging file is held. The pid
  // is written under a .new name and renamed, so held-N appears complete. Each poll sleeps 50 ms,
  // so a bound of 10 s would be 200 polls.
  const std::string script = fmt::format(
      "#!/bin/bash\n"
      "gate='{0}'\n"
      "if [ $# -eq 0 ] && [ -d \"$gate\" ]; then\n"
      "  case \"$(readlink /proc/$$/fd/1 2>/dev/null)\" in\n"
      "    *.pelk-tmp-*)\n"
      "      read -r round pass < \"$gate/round\"\n"
      "      if [ \"$round\" != 0 ] && [ ! -e \"$gate/open-$round\" ]; then\n"
      "        head -c \"$pass\"\n"
      "        echo $$ > \"$gate/held-$round.new\" && mv \"$gate/held-$round.new\" \"$gate/held-$round\"\n"
      "        n=0\n"
      "        while [ -d \"$gate\" ] && [ ! -e \"$gate/open-$round\" ] && [ \"$n\" -lt {1} ]; do sleep 0.05; "
      "n=$((n + 1)); done\n"
      "        exit 0\n"
      "      fi ;;\n"
      "  esac\n"
      "fi\n"
      "exec '{2}' \"$@\"\n",
      dir_.path().string(), polls, cat_);
  const fs::path wrapper = dir_.path() / "bin" / "cat";
  std::ofstream(wrapper, std::ios::binary) << script;
  fs::permissions(wrapper, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
}

// Runs before dir_ is destroyed, so the folder is still there to take the open file.
CatGate::~CatGate() { open(); }

std::string CatGate::path_entry() const {
  return openssh_word(fmt::format("PATH={}:/usr/local/bin:/usr/bin:/bin", (dir_.path() / "bin").string()));
}

void CatGate::arm(std::uintmax_t pass_bytes) {
  // A fresh number keeps held and open files of earlier rounds from matching this one.
  ++round_;
  write_file_whole(dir_.path() / "round", fmt::format("{} {}\n", round_, pass_bytes));
}

pid_t CatGate::wait_held() const {
  const fs::path held = dir_.path() / fmt::format("held-{}", round_);
  std::string text;
  wait_until([&] {
    text = read_file(held);
    // The closing newline shows that the whole pid was read.
    return !text.empty() && text.back() == '\n';
  });
  return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

void CatGate::open() { std::ofstream(dir_.path() / fmt::format("open-{}", round_)) << ""; }

}  // namespace pelk::test
