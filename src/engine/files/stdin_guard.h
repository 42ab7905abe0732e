// The guard of every remote script that takes content on standard input and then puts it under a
// name: a cut channel (a client, daemon or server process killed, a dropped connection) looks to
// `cat` like an ordinary end of input, so the script is told how many bytes and which SHA-256 it
// is to get, and keeps only a file that has both.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pelk {

// What the content sent on standard input must come to on the host.
struct StdinExpect {
  std::uint64_t bytes = 0;
  std::string sha256;  // lower-case hex
};

StdinExpect stdin_expect_of(std::string_view content);

// Exit status of a guarded script whose content did not arrive whole; standard error then holds
// "PELK_SHORT {got} {expected}" (too few or too many bytes) or "PELK_DAMAGED {sha256}".
inline constexpr std::uint32_t kStdinGuardStatus = 6;

// Shell text that stores standard input in `file` (a quoted shell word, expanded at run time),
// then removes it and exits kStdinGuardStatus unless it holds exactly the expected bytes. Needs the
// `h` of kHashPrelude defined first. The file is removed before anything is printed: a script whose
// channel is gone may die of the first write to it (unless it set exit_traps, files/script_exit.h).
std::string take_guarded_stdin(std::string_view file, const StdinExpect& expect);

// What the host said when it refused the content, as "content arrived incomplete (got N of M
// bytes)" or "content arrived damaged (sha256 ...)"; empty when standard error holds no marker.
std::string stdin_guard_detail(std::string_view stderr_text);

}  // namespace pelk
