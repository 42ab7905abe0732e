#include "engine/files/stdin_guard.h"

#include <fmt/format.h>

#include "core/text/utf8.h"
#include "engine/files/file_helpers.h"

namespace pelk {

StdinExpect stdin_expect_of(std::string_view content) { return {content.size(), sha256_hex(content)}; }

std::string take_guarded_stdin(std::string_view file, const StdinExpect& expect) {
  // The length is checked on every host; the digest where the host has a hasher (`h` prints nothing
  // where it has none: only the length guards the content there).
  return fmt::format(
      "cat > {0} || {{ rm -f {0}; exit 1; }}; pelk_got=$(wc -c < {0} | tr -d ' '); if [ \"$pelk_got\" != {1} ]; "
      "then rm -f {0}; echo \"PELK_SHORT $pelk_got {1}\" >&2; exit {3}; fi; pelk_sum=$(h {0}); if [ -n "
      "\"$pelk_sum\" ] && [ \"$pelk_sum\" != {2} ]; then rm -f {0}; echo \"PELK_DAMAGED $pelk_sum\" >&2; exit {3}; "
      "fi; ",
      file, expect.bytes, expect.sha256, kStdinGuardStatus);
}

std::string stdin_guard_detail(std::string_view stderr_text) {
  if (auto short_line = line_value(stderr_text, "PELK_SHORT ")) {
    const std::string_view short_by = utf8::trim_space(*short_line);
    const std::size_t blank = short_by.find(' ');
    if (blank != std::string_view::npos) {
      return fmt::format("content arrived incomplete (got {} of {} bytes)", short_by.substr(0, blank),
                         utf8::trim_space(short_by.substr(blank + 1)));
    }
  }
  if (auto damaged = line_value(stderr_text, "PELK_DAMAGED ")) {
    return fmt::format("content arrived damaged (sha256 {})", utf8::trim_space(*damaged));
  }
  return {};
}

}  // namespace pelk
