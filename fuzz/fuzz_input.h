// What the fuzz targets share: a reader that spends the fuzzer's bytes on choices (a road, a size)
// before handing the rest to the reader under test as its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace pelk::fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  // One byte as a choice (0 once the input is spent).
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // Everything up to the first line feed (dropped), or all that is left.
  std::string_view line() {
    const std::size_t lf = rest_.find('\n');
    std::string_view head = rest_.substr(0, lf);
    rest_.remove_prefix(lf == std::string_view::npos ? rest_.size() : lf + 1);
    return head;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// The text cut into pieces at arbitrary places, as a stream arrives: piece sizes come from `seed`,
// 1 to 23 bytes times `scale`.
inline std::vector<std::string_view> split_chunks(std::string_view text, std::uint8_t seed, std::size_t scale = 1) {
  std::vector<std::string_view> chunks;
  std::size_t size = ((seed % 7) + 1) * scale;
  while (!text.empty()) {
    const std::size_t n = size < text.size() ? size : text.size();
    chunks.push_back(text.substr(0, n));
    text.remove_prefix(n);
    size = ((size / scale * 5 + seed) % 23 + 1) * scale;
  }
  return chunks;
}

}  // namespace pelk::fuzz
