// The executable's entry: hands the arguments to the program's main.
#include "cli/program.h"

int main(int argc, char** argv) { return pelk::program_main(argc, argv); }
