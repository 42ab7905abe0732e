#include "engine/engine_text.h"

#include <sodium.h>

#include "core/text/utf8.h"

namespace pelk {

std::optional<std::string> tagged_line_value(std::string_view text, std::string_view tag) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.size() >= tag.size() && line.starts_with(tag)) {
      std::string_view rest = utf8::trim_space(line.substr(tag.size()));
      if (rest.empty()) return std::nullopt;
      return std::string(rest);
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return std::nullopt;
}

Result<std::string> decode_base64_text(std::string_view text) {
  // Sized for the decoded bytes and not filled first: an exec's input can be a hundred megabytes,
  // and every page of fresh memory costs its first touch.
  // (g++ 12's resize_and_overwrite hands the operation the capacity, not the size asked for.)
  const std::size_t room = text.size() / 4 * 3 + 3;
  std::string out;
  bool ok = true;
  out.resize_and_overwrite(room, [&](char* data, std::size_t) {
    std::size_t length = 0;
    ok = sodium_base642bin(reinterpret_cast<unsigned char*>(data), room, text.data(), text.size(), nullptr, &length,
                           nullptr, sodium_base64_VARIANT_ORIGINAL) == 0;
    if (!ok) {
      sodium_memzero(data, room);
      return std::size_t{0};
    }
    return length;
  });
  if (!ok) return fail(ErrorCode::Usage, "not standard Base64 with padding");
  return out;
}

}  // namespace pelk
