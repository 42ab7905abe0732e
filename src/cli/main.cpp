// The executable's entry: fixes the build stamp, then hands the arguments to the program's main.
#include "cli/program.h"
#include "core/build_info.h"
#include "core/channel/build_version.h"

int main(int argc, char** argv) {
  pelk::set_build_stamp(pelk::build_stamp_seconds());
  return pelk::program_main(argc, argv);
}
