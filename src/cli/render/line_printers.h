// The results whose text is one fixed line: a managed key removed, a secret stored or removed,
// and the skill files written for agent tools.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelk {

// JSON: {"removed": name}; text: "key {name} removed".
void print_key_removed(bool json, std::string_view name);
// JSON: {"stored": name}; text: "secret {name} stored".
void print_secret_stored(bool json, std::string_view name);
// JSON: {"removed": name}; text: "secret {name} removed".
void print_secret_removed(bool json, std::string_view name);
// JSON: {"installed": [paths]}; text: "skill installed: {path}" per path, nothing for none.
void print_skill_installed(bool json, const std::vector<std::string>& paths);

}  // namespace pelk
