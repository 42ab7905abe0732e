// A named pipe in the place of a file the program reads or appends to, with nobody at its other
// end: what must be refused at once, never waited on.
#pragma once

#include <filesystem>

namespace pelk::test {

// Puts a named pipe at `path`, removing what was there; false when that fails.
bool make_fifo(const std::filesystem::path& path);

}  // namespace pelk::test
