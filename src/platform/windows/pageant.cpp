/*
 * Reaches a running Pageant by two routes. For the pipe route it only computes a name, from the
 * user's name and a hash, which has to match the one Pageant computed for itself. For the window
 * route it does the whole exchange: it finds the window, puts the request in a shared block named
 * after the calling thread, sends that name, and reads the answer from the same block.
 */
#include "platform/windows/pageant.h"

#define SECURITY_WIN32
#include <windows.h>
#include <dpapi.h>
#include <sddl.h>
#include <secext.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <sodium.h>

#include "platform/windows/unique_handle.h"
#include "platform/windows/owner_security.h"
#include "platform/windows/wide_text.h"

namespace pelk::win {
namespace {

// The user's principal name (user@domain) where the account has one, else the plain logon name.
std::string pageant_user_name() {
  using GetUserNameExAFn = BOOLEAN(WINAPI*)(EXTENDED_NAME_FORMAT, LPSTR, PULONG);
  if (HMODULE secur32 = ::LoadLibraryW(L"secur32.dll")) {
    auto get = reinterpret_cast<GetUserNameExAFn>(reinterpret_cast<void*>(::GetProcAddress(secur32, "GetUserNameExA")));
    ULONG size = 0;
    // Without a buffer the call fails but reports the size needed; a size still zero leads to the
    // logon name below.
    if (get) get(NameUserPrincipal, nullptr, &size);
    if (get && size > 0) {
      std::string name(size, '\0');
      if (get(NameUserPrincipal, name.data(), &size)) {
        // The sizing call counts the terminating zero and the successful one does not: 10, then 9
        // for "user@corp".
        name.resize(size);
        ::FreeLibrary(secur32);
        return name;
      }
    }
    ::FreeLibrary(secur32);
  }
  char buf[257];
  DWORD size = sizeof buf;
  // This count includes the terminating zero: a three-letter name reports 4, and 3 are kept.
  if (::GetUserNameA(buf, &size) && size > 0) return std::string(buf, size - 1);
  return {};
}

// "Pageant" and its zero take 8 bytes; (8 + 15) / 16 gives one block, so 16 bytes are protected
// and hashed. A 16-letter word would need two blocks.
std::string obfuscated(std::string_view word) {
  // Padded with zeros to whole protection blocks, the terminating zero included.
  const std::size_t blocks = (word.size() + 1 + CRYPTPROTECTMEMORY_BLOCK_SIZE - 1) / CRYPTPROTECTMEMORY_BLOCK_SIZE;
  std::vector<unsigned char> data(blocks * CRYPTPROTECTMEMORY_BLOCK_SIZE, 0);
  std::memcpy(data.data(), word.data(), word.size());
  ::CryptProtectMemory(data.data(), static_cast<DWORD>(data.size()), CRYPTPROTECTMEMORY_CROSS_PROCESS);
  // Hashed as an SSH string: a 32-bit big-endian length, then the bytes.
  const auto n = static_cast<std::uint32_t>(data.size());
  const unsigned char length[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                   static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, length, sizeof length);
  crypto_hash_sha256_update(&state, data.data(), data.size());
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

// "O:{sid}D:P(A;;GA;;;{sid})": Pageant answers only a block that its own user owns.
Result<SecurityDescriptor> own_user_descriptor() {
  // The owner is spelled out in the text because a token's default owner can be a group, such as
  // the administrators when elevated.
  const auto sid = current_user_sid();
  if (!sid) return fail(sid.error());
  return SecurityDescriptor::from_sddl(fmt::format("O:{0}D:P(A;;GA;;;{0})", *sid));
}

}  // namespace

std::string pageant_pipe_name() {
  return fmt::format(R"(\\.\pipe\pageant.{}.{})", pageant_user_name(), obfuscated("Pageant"));
}

Result<std::vector<std::uint8_t>> pageant_window_request(std::span<const std::uint8_t> framed) {
  HWND window = ::FindWindowW(kPageantWindowClass, kPageantWindowClass);
  if (!window) return fail(ErrorCode::Io, "Pageant is not running");
  // The block has a fixed size, so this check has to come before the copy into it; exactly 8192
  // bytes still fit.
  if (framed.size() > kPageantMaxMessage) return fail(ErrorCode::Io, "the request is too long for Pageant");

  // The thread's id keeps requests from two threads in separate blocks: thread 0x1234 uses
  // "PageantRequest00001234".
  const auto name = fmt::format("PageantRequest{:08x}", ::GetCurrentThreadId());
  const auto descriptor = own_user_descriptor();
  if (!descriptor) return fail(ErrorCode::Io, "Pageant: " + descriptor.error().message);
  // Only points into `descriptor`, which must stay alive until the mapping is made.
  SECURITY_ATTRIBUTES security = descriptor->attributes();
  UniqueHandle mapping(::CreateFileMappingW(INVALID_HANDLE_VALUE, &security, PAGE_READWRITE, 0,
                                            static_cast<DWORD>(kPageantMaxMessage), wide(name).c_str()));
  if (!mapping) return fail(ErrorCode::Io, "Pageant: " + last_error_text());
  auto* block = static_cast<std::uint8_t*>(::MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, 0));
  if (!block) return fail(ErrorCode::Io, "Pageant: " + last_error_text());
  // Declared after `mapping`, so the view is unmapped before the handle closes.
  std::unique_ptr<std::uint8_t, decltype(&::UnmapViewOfFile)> view(block, &::UnmapViewOfFile);
  std::memcpy(block, framed.data(), framed.size());

  COPYDATASTRUCT copy{};
  copy.dwData = kPageantCopyDataId;
  // 14 letters, 8 digits and the terminating zero: 23 bytes.
  copy.cbData = static_cast<DWORD>(name.size() + 1);
  copy.lpData = const_cast<char*>(name.c_str());
  // Returns only when the window has handled the message, so the name and the block outlive their
  // use and the answer is already in place.
  if (::SendMessageA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy)) == 0) {
    return fail(ErrorCode::Io, "Pageant refused the request");
  }
  const std::uint32_t length = (std::uint32_t{block[0]} << 24) | (std::uint32_t{block[1]} << 16) |
                               (std::uint32_t{block[2]} << 8) | std::uint32_t{block[3]};
  // The prefix does not count itself, so a body of at most 8188 bytes keeps the copy below inside
  // the block. A length of 5 returns 9 bytes.
  if (length == 0 || length > kPageantMaxMessage - 4) return fail(ErrorCode::Io, "Pageant gave an answer of a bad size");
  return std::vector<std::uint8_t>(block, block + 4 + length);
}

}  // namespace pelk::win
