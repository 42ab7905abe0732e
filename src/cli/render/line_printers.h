// The results whose text is one fixed line: a managed key removed, a secret stored or removed,
// and the skill files written for agent tools; and the note on a secret stored but not listed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace pelk {

// JSON: {"removed": name}; text: "key {name} removed".
void print_key_removed(bool json, std::string_view name);
// JSON: {"stored": name}; text: "secret {name} stored".
void print_secret_stored(bool json, std::string_view name);
// For standard error: "warning: {what} is stored, but its name is not listed: {cause}" and the
// cause's hint, when put_secret stored a secret whose name the index did not take.
std::string unlisted_secret_note(std::string_view what, const Error& index_error);
// The same for a secret delete_secret removed whose name the index still lists: "warning: {what}
// is removed, but its name is still listed: {cause}".
std::string still_listed_secret_note(std::string_view what, const Error& index_error);
// JSON: {"removed": name}; text: "secret {name} removed".
void print_secret_removed(bool json, std::string_view name);
// JSON: {"installed": [paths]}; text: "skill installed: {path}" per path, nothing for none.
void print_skill_installed(bool json, const std::vector<std::string>& paths);

}  // namespace pelk
