// The Windows side of the PATH edit: the user's Path value in the registry, kept as written
// (its %NAME% references unexpanded, its type kept), and the machine's value read only.
#include "store/path_edit.h"

#ifdef _WIN32

#include <fmt/format.h>

#include "platform/path_text.h"
#include "platform/user_environment.h"
#include "store/path_entries.h"

namespace pelk {
namespace {

template <class Edit>
Result<void> edit_user_path(const PathPlaces& places, Edit edit) {
  auto edited = edit_registry_text(
      RegistryRoot::CurrentUser, kUserEnvironmentKey, places.user_value,
      [&](const std::optional<RegistryText>& value) -> std::optional<std::string> {
        const std::string current = value ? value->text : std::string();
        std::string next = edit(current);
        if (next == current) return std::nullopt;
        return next;
      });
  if (!edited) return edited;
  // Also when nothing changed: a shell that missed an earlier broadcast catches up.
  broadcast_environment_change();
  return {};
}

std::string expanded_or_empty(const Result<std::optional<RegistryText>>& value) {
  if (!value || !*value) return {};
  return expand_registry_text(**value);
}

}  // namespace

Result<PathPlaces> default_path_places() { return PathPlaces{}; }

Result<void> add_to_user_path(const std::filesystem::path& folder, const PathPlaces& places) {
  const std::string dir = path_utf8(folder);
  // Entries are split on every ';': such a folder would put two other folders on PATH.
  if (dir.find(kPathListSeparator) != std::string::npos) {
    return fail(ErrorCode::Io, fmt::format("cannot put {} on PATH: the folder name contains ';'", dir));
  }
  return edit_user_path(places, [&](const std::string& current) { return path_with_folder_first(current, dir); });
}

Result<void> remove_from_user_path(const std::filesystem::path& folder, const PathPlaces& places) {
  const std::string dir = path_utf8(folder);
  return edit_user_path(places, [&](const std::string& current) { return path_without_folder(current, dir); });
}

Result<PathStatus> locate_program_on_new_terminal_path(const std::filesystem::path& folder, const PathPlaces& places) {
  auto user_value = read_registry_text(RegistryRoot::CurrentUser, kUserEnvironmentKey, places.user_value);
  if (!user_value) return fail(user_value.error());
  const std::string user = expanded_or_empty(user_value);
  // The machine's value is only consulted: an unreadable one counts as empty.
  std::string system;
  if (places.read_system) system = expanded_or_empty(read_registry_text(RegistryRoot::LocalMachine, kSystemEnvironmentKey, "Path"));
  return path_status_of(user, system, path_utf8(folder));
}

}  // namespace pelk

#endif  // _WIN32
