// Text scanned eight bytes at a time: one unaligned load and the per-byte masks the word tests use.
#pragma once

#include <cstdint>
#include <cstring>

namespace pelk {

inline constexpr std::uint64_t kByteOnes = 0x0101010101010101ULL;   // 0x01 in every byte
inline constexpr std::uint64_t kByteHighs = 0x8080808080808080ULL;  // the high bit of every byte

// The 8 bytes at `p`, in memory order, whatever their alignment.
inline std::uint64_t load_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

}  // namespace pelk
