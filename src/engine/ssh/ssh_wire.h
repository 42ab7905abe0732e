// The SSH wire encoding (RFC 4251 section 5) that key blobs and OpenSSH key files are made of:
// big-endian 32-bit integers, length-prefixed strings and multi-precision integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace pelk {

// Bytes that hold key material: wiped before their memory is released. Callers that grow one
// reserve its final size first, so no copy is left behind in a freed buffer.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t reserve) { bytes_.reserve(reserve); }
  SecretBytes(SecretBytes&& other) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    wipe();
    bytes_ = std::move(other.bytes_);
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  std::vector<std::uint8_t>& bytes() { return bytes_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::span<const std::uint8_t> view() const { return bytes_; }

 private:
  void wipe();
  std::vector<std::uint8_t> bytes_;
};

// Appends wire-encoded values to a byte vector it does not own.
class SshWriter {
 public:
  explicit SshWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  void u32(std::uint32_t value);
  void raw(std::span<const std::uint8_t> bytes);
  void string(std::span<const std::uint8_t> bytes);
  void string(std::string_view text);
  // An unsigned big-endian magnitude as an mpint: leading zeros dropped, one zero byte added
  // when the top bit is set, zero written as the empty string.
  void mpint(std::span<const std::uint8_t> magnitude);

 private:
  std::vector<std::uint8_t>& out_;
};

// Reads wire-encoded values; every read answers nothing once the input is short.
class SshReader {
 public:
  explicit SshReader(std::span<const std::uint8_t> in) : in_(in) {}

  std::optional<std::uint32_t> u32();
  std::optional<std::span<const std::uint8_t>> string();
  std::optional<std::string_view> text();
  std::span<const std::uint8_t> rest() const { return in_.subspan(pos_); }
  bool at_end() const { return pos_ == in_.size(); }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace pelk
