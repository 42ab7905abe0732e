// Small POSIX file-descriptor helpers shared by the log writers and the output saver.
#pragma once

#include <string_view>

namespace pelk {

// Writes all of `data`, retrying short and interrupted writes; false on any other failure.
bool write_all(int fd, std::string_view data);

}  // namespace pelk
