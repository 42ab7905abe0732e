/*
 * Encodes and decodes the length-prefixed values of the SSH wire format, and wipes secret buffers.
 * The writer builds strings and mpints from u32 and raw, while the reader moves one position
 * forward through input it only borrows, so returned spans and views last no longer than that
 * input.
 */
#include "engine/ssh/ssh_wire.h"

#include <sodium.h>

namespace pelk {

// sodium_memzero is used because a compiler may drop a plain memset on memory about to be freed.
void SecretBytes::wipe() {
  if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
}

void SshWriter::u32(std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(value >> shift));
}

void SshWriter::raw(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

void SshWriter::string(std::span<const std::uint8_t> bytes) {
  u32(static_cast<std::uint32_t>(bytes.size()));
  raw(bytes);
}

void SshWriter::string(std::string_view text) { string(as_bytes(text)); }

void SshWriter::mpint(std::span<const std::uint8_t> magnitude) {
  std::size_t first = 0;
  while (first < magnitude.size() && magnitude[first] == 0) ++first;
  auto digits = magnitude.subspan(first);
  const bool pad = !digits.empty() && (digits[0] & 0x80) != 0;
  // The length counts the padding byte: 00 00 80 is written as 00 00 00 02 00 80.
  u32(static_cast<std::uint32_t>(digits.size() + (pad ? 1 : 0)));
  if (pad) out_.push_back(0);
  raw(digits);
}

std::optional<std::uint32_t> SshReader::u32() {
  // pos_ never passes the end, so this subtraction cannot wrap.
  if (in_.size() - pos_ < 4) return std::nullopt;
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | in_[pos_++];
  return value;
}

std::optional<std::span<const std::uint8_t>> SshReader::string() {
  const std::size_t start = pos_;
  auto length = u32();
  if (!length || in_.size() - pos_ < *length) {
    // Gives back the four length bytes too, so a failed read consumes nothing.
    pos_ = start;
    return std::nullopt;
  }
  auto bytes = in_.subspan(pos_, *length);
  pos_ += *length;
  return bytes;
}

std::optional<std::string_view> SshReader::text() {
  auto bytes = string();
  if (!bytes) return std::nullopt;
  return as_text(*bytes);
}

}  // namespace pelk
