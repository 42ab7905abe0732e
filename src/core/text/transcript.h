// The readable view of a session transcript: terminal edits resolved, the command wrapper and
// its markers hidden, events shown as notes, repeats collapsed; and the lookup of a session's
// transcript file when the daemon cannot name it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelk {

// The most recently written "{stem}.log" in `sessions_dir` whose stem is `name`, starts with
// `name` and "-", or has `name` after its first "-"; none when nothing matches or the folder
// cannot be listed.
std::optional<std::filesystem::path> list_session_dirs(const std::filesystem::path& sessions_dir,
                                                       std::string_view name);

// The view lines (without line ends) of a raw transcript.
std::vector<std::string> render_transcript(std::string_view raw);

}  // namespace pelk
