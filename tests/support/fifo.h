// A named pipe in the place of a file a program appends to: the program's open for writing waits
// until the test reads the pipe, so the test decides when that write can happen.
#pragma once

#include <filesystem>
#include <string>

namespace pelk::test {

// Puts a named pipe at `path`, removing what was there; false when that fails.
bool make_fifo(const std::filesystem::path& path);

// Reads the pipe at `path` up to and including the first newline: what a writer sent, or what
// came before the hang limit passed without the line ending.
std::string read_fifo_line(const std::filesystem::path& path);

}  // namespace pelk::test
