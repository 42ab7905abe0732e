/*
 * Keeps a growing byte buffer: release() and append() pass the old buffer's full capacity to
 * wipe_bytes before delete[], and a move hands over the pointer instead of copying the bytes.
 */
#include "platform/secret_text.h"

#include <sodium/utils.h>

#include <cstring>
#include <utility>

namespace pelk {

void wipe_bytes(void* data, std::size_t size) {
  if (data && size) ::sodium_memzero(data, size);
}

SecretText::~SecretText() { release(); }

SecretText::SecretText(SecretText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void SecretText::release() {
  wipe_bytes(data_, capacity_);
  delete[] data_;
  data_ = nullptr;
  size_ = capacity_ = 0;
}

void SecretText::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (size_ + bytes.size() > capacity_) {
    // Capacity starts at 64 and doubles: with 60 bytes held, adding 100 needs 160, so 64 becomes
    // 128, then 256.
    std::size_t capacity = capacity_ ? capacity_ : 64;
    while (capacity < size_ + bytes.size()) capacity *= 2;
    char* grown = new char[capacity];
    if (size_) std::memcpy(grown, data_, size_);
    wipe_bytes(data_, capacity_);
    delete[] data_;
    data_ = grown;
    capacity_ = capacity;
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void SecretText::drop_back(std::size_t n) {
  // Asking for more than is held empties the text; unclamped, the subtraction would wrap round.
  if (n > size_) n = size_;
  size_ -= n;
  wipe_bytes(data_ + size_, n);
}

}  // namespace pelk
