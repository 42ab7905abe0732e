// hosts.toml: the saved hosts as an array of tables `hosts`, read field by field and written
// in the system's exact layout. No locking here; rewrites go through the host store.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "store/host.h"

namespace pelk {

// The hosts of the file in file order. A missing file is an empty list; a file that exists but
// cannot be examined or read (or is not UTF-8) is IO "read {path}: {system text}"; bad TOML or a
// bad record is IO "{path}: {reader text}" and nothing is returned.
Result<std::vector<Host>> load_hosts_file(const std::filesystem::path& path);
// The same from text already read; `origin` (the path) begins the error.
Result<std::vector<Host>> read_hosts_toml(std::string_view text, std::string_view origin);

// The whole text of hosts.toml for `hosts` in the given order ("hosts = []\n" for none). Fails
// only with the writer's "an error occurred when writing a value".
Result<std::string> write_hosts_toml(const std::vector<Host>& hosts);

}  // namespace pelk
