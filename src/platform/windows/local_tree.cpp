#include "platform/local_tree.h"

#include "platform/not_yet.h"

namespace pelk {

Result<LocalEntry> local_entry(const std::filesystem::path&, bool) { return fail(not_available_yet("examining a file")); }

Result<std::vector<std::string>> local_folder_names(const std::filesystem::path&) {
  return fail(not_available_yet("listing a folder"));
}

Result<std::filesystem::path> local_real_path(const std::filesystem::path&) {
  return fail(not_available_yet("resolving a path"));
}

Result<std::string> local_read_link(const std::filesystem::path&) {
  return fail(not_available_yet("reading a symbolic link"));
}

Result<void> local_make_folder(const std::filesystem::path&, std::uint32_t) {
  return fail(not_available_yet("creating a folder"));
}

Result<void> local_remove_file(const std::filesystem::path&) { return fail(not_available_yet("removing a file")); }

Result<void> local_rename(const std::filesystem::path&, const std::filesystem::path&) {
  return fail(not_available_yet("renaming a file"));
}

Result<void> local_set_mode(const std::filesystem::path&, std::uint32_t) {
  return fail(not_available_yet("setting permission bits"));
}

Result<void> local_set_times(const std::filesystem::path&, std::int64_t) {
  return fail(not_available_yet("setting file times"));
}

}  // namespace pelk
