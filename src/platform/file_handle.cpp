// What every system's FileHandle shares: ownership moves, and closing at the end.
#include "platform/file_handle.h"

#include <utility>

namespace pelk {

FileHandle::FileHandle(FileHandle&& other) noexcept : native_(std::exchange(other.native_, -1)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    close();
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}

FileHandle::~FileHandle() { close(); }

}  // namespace pelk
