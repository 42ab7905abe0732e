// Moving a program file within its folder for the updater: a rename written through to the disk,
// optionally over an existing file. On Windows a file another process holds open refuses for a
// moment (sharing, lock, access denied): `busy` says so, and the caller may try again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pelk {

struct FileMoveFailure {
  bool busy = false;
  std::string text;  // the system's text
};

// Without `replace` an existing `to` makes it fail and both files stay.
std::optional<FileMoveFailure> move_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                         bool replace);

}  // namespace pelk
