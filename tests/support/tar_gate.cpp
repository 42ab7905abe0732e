#include "support/tar_gate.h"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "support/openssh_word.h"
#include "support/wait.h"
#include "support/whole_file.h"

namespace pelk::test {

namespace fs = std::filesystem;

TarGate::TarGate(std::uintmax_t pass_bytes) {
  std::error_code ec;
  for (const char* candidate : {"/usr/bin/tar", "/bin/tar"}) {
    if (fs::exists(candidate, ec) && fs::exists("/bin/bash", ec)) {
      tar_ = candidate;
      break;
    }
  }
  fs::create_directories(dir_.path() / "bin");
  write_file_whole(dir_.path() / "round", "0\n");
  std::ofstream(dir_.path() / "open-0") << "";
  // The round a tar belongs to is read once, when it starts: a gate shut later never holds it.
  // The gate's folder gone (the test ended) lets it go too, and the wait is bounded (twice the hang
  // limit) so that a test that died with its gate shut leaves nothing waiting for good; a test gives
  // up on a hang long before.
  const auto polls = std::chrono::duration_cast<std::chrono::milliseconds>(2 * kHangLimit).count() / 50;
  const std::string script = fmt::format(
      "#!/bin/bash\n"
      "set -o pipefail\n"
      "gate='{}'\n"
      "round=$(cat \"$gate/round\" 2>/dev/null || echo 0)\n"
      "hold() {{\n"
      "  head -c {} || exit\n"
      "  : > \"$gate/held-$round-$$\"\n"
      "  n=0\n"
      "  while [ -d \"$gate\" ] && [ ! -e \"$gate/open-$round\" ] && [ \"$n\" -lt {} ]; do sleep 0.05; n=$((n + 1)); done\n"
      "  exec cat\n"
      "}}\n"
      "case \" $* \" in\n"
      "  *' -c '*) '{}' \"$@\" | hold ;;\n"
      "  *' -x '*) hold | '{}' \"$@\" ;;\n"
      "  *) exec '{}' \"$@\" ;;\n"
      "esac\n",
      dir_.path().string(), pass_bytes, polls, tar_, tar_, tar_);
  const fs::path wrapper = dir_.path() / "bin" / "tar";
  std::ofstream(wrapper, std::ios::binary) << script;
  fs::permissions(wrapper, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
}

TarGate::~TarGate() { open(); }

std::string TarGate::path_line() const {
  return "SetEnv " + openssh_word(fmt::format("PATH={}:/usr/local/bin:/usr/bin:/bin", (dir_.path() / "bin").string()));
}

void TarGate::shut() {
  ++round_;
  write_file_whole(dir_.path() / "round", fmt::format("{}\n", round_));
}

std::size_t TarGate::held() const {
  const std::string prefix = fmt::format("held-{}-", round_);
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_.path(), ec)) {
    if (entry.path().filename().string().starts_with(prefix)) ++count;
  }
  return count;
}

void TarGate::open() { std::ofstream(dir_.path() / fmt::format("open-{}", round_)) << ""; }

}  // namespace pelk::test
