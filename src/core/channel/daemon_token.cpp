/*
 * Reads the token file up to a fixed size bound and rejects text that is not UTF-8 before trimming
 * it.
 */
#include "core/channel/daemon_token.h"

#include "core/file_bounds.h"
#include "core/text/utf8.h"
#include "platform/fs.h"

namespace pelk {

std::optional<std::string> read_daemon_token(const std::filesystem::path& token_path) {
  auto text = read_bounded_file(token_path, kDaemonTokenBound);
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  return std::string(utf8::trim_space(*text));
}

}  // namespace pelk
