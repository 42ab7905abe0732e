// pelk as another build: the same program under its own build stamp, so the tests can meet a
// daemon of another build without a second configure.
#include "cli/program.h"
#include "core/channel/build_version.h"

int main(int argc, char** argv) {
  pelk::set_build_stamp(PELK_OTHER_BUILD_STAMP);
  return pelk::program_main(argc, argv);
}
