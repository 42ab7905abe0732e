// Windows file primitives: written in the Windows step (MoveFileExW, CreateFileW with
// CREATE_NEW, FlushFileBuffers, owner-only ACLs). Until then every call says so.
#include "platform/fs.h"

#include <windows.h>

#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "platform/not_yet.h"

namespace pelk {

std::filesystem::path atomic_temp_path(const std::filesystem::path& target) {
  static std::atomic<unsigned> counter{0};
  auto name = target.filename();
  name += fmt::format(".tmp{}.{}", ::GetCurrentProcessId(), counter.fetch_add(1));
  return target.parent_path() / name;
}

Result<void> write_file_atomically(const std::filesystem::path&, std::string_view, AtomicWriteOptions) {
  return fail(not_available_yet("atomic file replacement"));
}

Result<CreateResult> create_new_file(const std::filesystem::path&, std::string_view, int) {
  return fail(not_available_yet("owner-only file creation"));
}

Result<CreateResult> publish_new_file(const std::filesystem::path&, std::string_view) {
  return fail(not_available_yet("file publishing"));
}

Result<void> restrict_to_owner(const std::filesystem::path&) { return fail(not_available_yet("owner-only access")); }

Result<void> append_to_file(const std::filesystem::path&, std::string_view) {
  return fail(not_available_yet("appending to a file"));
}

Result<std::string> read_whole_file(const std::filesystem::path&) { return fail(not_available_yet("reading a file")); }

Result<std::string> read_file_start(const std::filesystem::path&, std::size_t) {
  return fail(not_available_yet("reading a file"));
}

Result<std::string> read_standard_input_start(std::size_t) {
  return fail(not_available_yet("reading standard input"));
}

void sync_folder(const std::filesystem::path&) {}

std::string system_error_text(int err) { return std::strerror(err); }

}  // namespace pelk
