// The account this process runs as, from the system's user database: never from environment
// variables, which a caller may set to anything.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pelk {

// The login name of the effective user; none when the user database has no entry for it.
std::optional<std::string> account_name();

// The home folder the user database gives the effective user; none when it names none.
std::optional<std::filesystem::path> account_home();

}  // namespace pelk
