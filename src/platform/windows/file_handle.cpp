// Windows files (CreateFileW, ReadFile with an OVERLAPPED offset, LockFileEx) come with the
// Windows step.
#include "platform/file_handle.h"

#include "platform/not_yet.h"

namespace pelk {

void FileHandle::close() { native_ = -1; }

Result<FileHandle> FileHandle::open(const std::filesystem::path&, const FileOpenMode&) {
  return fail(not_available_yet("opening a file"));
}

Result<void> FileHandle::write_all(std::string_view) { return fail(not_available_yet("writing a file")); }

Result<void> FileHandle::write_at(std::string_view, std::uint64_t) { return fail(not_available_yet("writing a file")); }

Result<void> FileHandle::resize(std::uint64_t) { return fail(not_available_yet("resizing a file")); }

Result<FileStatus> FileHandle::status() const { return fail(not_available_yet("examining an open file")); }

Result<std::size_t> FileHandle::read_at(char*, std::size_t, std::uint64_t) {
  return fail(not_available_yet("reading a file"));
}

Result<void> FileHandle::read_exact_at(char*, std::size_t, std::uint64_t) {
  return fail(not_available_yet("reading a file"));
}

Result<std::uint64_t> FileHandle::size() const { return fail(not_available_yet("the size of an open file")); }

Result<void> FileHandle::sync() { return fail(not_available_yet("flushing a file")); }

Result<bool> FileHandle::try_lock() { return fail(not_available_yet("file locking")); }

}  // namespace pelk
