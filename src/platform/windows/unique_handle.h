// A kernel handle owned by one object and closed with it. Both "no handle" values Windows uses
// (null and INVALID_HANDLE_VALUE) are kept as null, so a test of the handle is one test.
#pragma once

#include <windows.h>

#include <utility>

namespace pelk::win {

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(normal(h)) {}
  UniqueHandle(UniqueHandle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.h_, nullptr));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  // Closes now; false when the close failed (the last write of some file systems).
  bool reset(HANDLE h = nullptr) {
    bool ok = true;
    if (h_) ok = ::CloseHandle(h_) != 0;
    h_ = normal(h);
    return ok;
  }

 private:
  static HANDLE normal(HANDLE h) { return h == INVALID_HANDLE_VALUE ? nullptr : h; }
  HANDLE h_ = nullptr;
};

}  // namespace pelk::win
