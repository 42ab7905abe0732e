// The user's PATH edit: puts the program's folder on the PATH of new terminals, takes it off,
// and tells which `pelk` a new terminal would run. On Windows the user's Path value in the
// registry (HKEY_CURRENT_USER\Environment) is edited, the machine's only read, and the change
// is broadcast. Elsewhere the user's own entries live in one marked block of ~/.profile that
// puts them before the PATH the terminal already has; nothing else in the file is touched, and
// the file keeps its access mode.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace pelk {

// Where the edit happens and what it is measured against.
#ifdef _WIN32
struct PathPlaces {
  std::string user_value = "Path";  // the value under HKEY_CURRENT_USER\Environment
  bool read_system = true;          // the machine's Path counts (tests leave it out)
};
#else
struct PathPlaces {
  std::filesystem::path profile;  // the login script holding the block (~/.profile)
  std::string system_path;        // the PATH a new terminal has before the block adds to it
};
#endif

// Windows: the user's and the machine's Path values. Elsewhere: ~/.profile of $HOME (else the
// account's home folder) and this process's PATH; IO "no home dir" when no home folder is known.
Result<PathPlaces> default_path_places();

struct PathStatus {
  bool on_user_path = false;    // an entry of the block names the folder
  bool on_system_path = false;  // an entry of the system PATH names the folder
  std::optional<std::filesystem::path> new_terminals_run;  // the `pelk` a new terminal runs
  std::optional<std::string> unclosed_quote;               // the piece where a quote never closes
};

// Which entries a new terminal searches first: Windows puts the machine's Path before the user's;
// the login-script block puts its folders before the PATH the terminal had.
enum class PathOrder { SystemFirst, UserFirst };

// The status of `folder` against the user's and the system's PATH texts (already expanded).
PathStatus path_status_of(std::string_view user, std::string_view system, std::string_view folder,
                          PathOrder order = PathOrder::SystemFirst);

// Makes `folder` the first of the block's entries, dropping every other entry naming it.
Result<void> add_to_user_path(const std::filesystem::path& folder, const PathPlaces& places);
// Drops every entry of the block naming `folder`; the block goes when nothing is left in it.
Result<void> remove_from_user_path(const std::filesystem::path& folder, const PathPlaces& places);
Result<PathStatus> locate_program_on_new_terminal_path(const std::filesystem::path& folder, const PathPlaces& places);

#ifndef _WIN32
// The block's entries as one PATH text; none when the file or the block does not exist. IO
// "read PATH from {}: {}" when the file cannot be read or the block is damaged.
Result<std::optional<std::string>> read_user_path_value(const std::filesystem::path& profile);
#endif

}  // namespace pelk
