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
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    sodium_memzero(out.data(), out.size());
    return fail(ErrorCode::Usage, "not standard Base64 with padding");
  }
  out.resize(length);
  return out;
}

}  // namespace pelk
