#include "platform/stream_file.h"

#include <utility>

#include "platform/not_yet.h"

namespace pelk {

// No file is ever opened here yet, so there is no handle to release.
StreamFile::StreamFile(StreamFile&& other) noexcept : native_(std::exchange(other.native_, -1)) {}

StreamFile& StreamFile::operator=(StreamFile&& other) noexcept {
  native_ = std::exchange(other.native_, -1);
  return *this;
}

StreamFile::~StreamFile() = default;

Result<StreamFile> StreamFile::open_read(const std::filesystem::path&) {
  return fail(not_available_yet("reading a file for a copy"));
}

Result<StreamFile> StreamFile::create(const std::filesystem::path&, std::uint32_t) {
  return fail(not_available_yet("writing a file for a copy"));
}

Result<StreamFile> StreamFile::open_write(const std::filesystem::path&) {
  return fail(not_available_yet("writing a file for a copy"));
}

Result<void> StreamFile::seek(std::uint64_t) { return fail(not_available_yet("seeking in a file")); }

Result<std::string> StreamFile::read_some(std::size_t) { return fail(not_available_yet("reading a file")); }

Result<void> StreamFile::write_all(std::string_view) { return fail(not_available_yet("writing a file")); }

Result<void> StreamFile::set_mode(std::uint32_t) { return fail(not_available_yet("setting permission bits")); }

Result<void> StreamFile::set_times(std::int64_t) { return fail(not_available_yet("setting file times")); }

Result<void> StreamFile::sync() { return fail(not_available_yet("flushing a file")); }

Result<void> StreamFile::close() {
  native_ = -1;
  return {};
}

}  // namespace pelk
