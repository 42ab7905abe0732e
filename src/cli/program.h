// The program's main: parse the command line, run the command, print, exit.
#pragma once

namespace pelk {

int program_main(int argc, char** argv);

}  // namespace pelk
