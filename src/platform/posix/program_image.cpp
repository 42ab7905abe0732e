/*
 * Tells from the ELF header whether a file is a 64-bit program for the processor this code is
 * built for. A short or foreign file gives false; only a failed read is an error.
 */
#include "platform/program_image.h"

#include <elf.h>

#include <cstring>

namespace pelk {
namespace {

#if defined(__x86_64__)
constexpr std::uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t kMachine = EM_AARCH64;
#else
constexpr std::uint16_t kMachine = EM_NONE;
#endif

}  // namespace

Result<bool> is_native_64bit_program(FileHandle& file) {
  unsigned char h[64];
  std::size_t got = 0;
  while (got < sizeof h) {
    // A read may give fewer bytes than asked, so it continues from `got`.
    auto n = file.read_at(reinterpret_cast<char*>(h) + got, sizeof h - got, got);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  if (got < sizeof(Elf64_Ehdr)) return false;
  if (std::memcmp(h, ELFMAG, SELFMAG) != 0 || h[EI_CLASS] != ELFCLASS64) return false;
  Elf64_Ehdr eh;
  std::memcpy(&eh, h, sizeof eh);
  return eh.e_machine == kMachine;
}

}  // namespace pelk
