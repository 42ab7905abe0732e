// A library loaded while the program runs (dlopen here, LoadLibrary on Windows), for the one
// feature that wants a library only when it is used: the update channel's HTTP client.
#pragma once

#include <string>

namespace pelk {

// The loaded library, kept until the process ends (its functions stay in use), or nullptr with
// the system's reason in `why`. `file` is the library's file name, looked up the system's way.
void* load_shared_library(const std::string& file, std::string* why = nullptr);

// The address of `name` in `library`, or nullptr when it has none.
void* shared_library_symbol(void* library, const char* name);

}  // namespace pelk
