#include "cli/program.h"

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "core/build_info.h"

namespace pelk {

int program_main(int argc, char** argv) {
  // Until the full command line lands, only the version request is answered.
  if (argc == 2 && (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "-V")) {
    fmt::print("{} {} (build {})\n", kProgramName, kProgramVersion, build_stamp_datetime());
    return 0;
  }
  std::fputs("usage: pelk --version\n", stderr);
  return 64;
}

}  // namespace pelk
