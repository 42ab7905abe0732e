#include "platform/program_image.h"

#include <cstdint>

namespace pelk {
namespace {

constexpr std::uint16_t kMachineAmd64 = 0x8664;
constexpr std::uint16_t kOptionalMagicPe32Plus = 0x20b;

std::uint32_t little_endian(const unsigned char* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Fills `size` bytes from `offset`; false when the file ends sooner.
Result<bool> read_fully(FileHandle& file, unsigned char* out, std::size_t size, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < size) {
    auto n = file.read_at(reinterpret_cast<char*>(out) + got, size - got, offset + got);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return false;
    got += *n;
  }
  return true;
}

}  // namespace

Result<bool> is_native_64bit_program(FileHandle& file) {
  // The DOS header: "MZ", and at 0x3c where the PE header starts.
  unsigned char dos[64];
  auto ok = read_fully(file, dos, sizeof dos, 0);
  if (!ok || !*ok) return ok;
  if (dos[0] != 'M' || dos[1] != 'Z') return false;
  std::uint32_t pe_at = little_endian(dos + 0x3c, 4);
  // "PE\0\0", the file header (machine first, 20 bytes), then the optional header's magic.
  unsigned char pe[4 + 20 + 2];
  ok = read_fully(file, pe, sizeof pe, pe_at);
  if (!ok || !*ok) return ok;
  if (pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0) return false;
  return little_endian(pe + 4, 2) == kMachineAmd64 && little_endian(pe + 24, 2) == kOptionalMagicPe32Plus;
}

}  // namespace pelk
