// remotes.toml: the sibling tool's object-storage remotes, carried over verbatim. Read field by
// field (unknown keys are dropped) and written in the same layout as hosts.toml.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "store/remote.h"

namespace pelk {

// The remotes of the file in file order; the same rules as load_hosts_file.
Result<std::vector<Remote>> load_remotes_file(const std::filesystem::path& path);
Result<std::vector<Remote>> read_remotes_toml(std::string_view text, std::string_view origin);

// The whole text of remotes.toml ("remotes = []\n" for none).
Result<std::string> write_remotes_toml(const std::vector<Remote>& remotes);

}  // namespace pelk
