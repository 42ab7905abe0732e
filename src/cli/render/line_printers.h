// The results whose text is one fixed line: a host saved without a connection test, a managed
// key removed, and the skill files written for agent tools.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/host.h"

namespace pelk {

// JSON: the host record; text: "added host {alias}".
void print_host_added(bool json, const Host& host);
// JSON: {"removed": name}; text: "key {name} removed".
void print_key_removed(bool json, std::string_view name);
// JSON: {"installed": [paths]}; text: "skill installed: {path}" per path, nothing for none.
void print_skill_installed(bool json, const std::vector<std::string>& paths);

}  // namespace pelk
