// Environment variables as UTF-8 text. On Windows the narrow environment is in the ANSI code
// page, which cannot hold every folder name (C:\Users\Jürgen on a Chinese system), so the wide
// one is read there.
#pragma once

#include <optional>
#include <string>

namespace pelk {

// The variable's value; none when it is not set.
std::optional<std::string> environment_text(const char* name);

}  // namespace pelk
