// A text that holds a secret typed or piped by the user: every buffer it ever used is
// overwritten with zero bytes over its whole capacity before it is released, growth included.
#pragma once

#include <cstddef>
#include <string_view>

namespace pelk {

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) { append(text); }
  ~SecretText();
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  void append(std::string_view bytes);
  // Drops the last `n` bytes (their memory is wiped at once).
  void drop_back(std::size_t n);
  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  void release();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Overwrites the bytes with zeros in a way the compiler does not drop.
void wipe_bytes(void* data, std::size_t size);

}  // namespace pelk
