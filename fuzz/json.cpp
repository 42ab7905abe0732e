// The strict JSON reader, on any bytes: it answers a value or an error, and a value it accepted
// writes out as text it reads back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json/parse.h"
#include "core/json/value.h"
#include "core/json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = pelk::parse_json_value(text);
  if (!value) {
    (void)value.error().text();
    return 0;
  }
  const std::string written = pelk::json_to_compact_text(*value);
  auto again = pelk::parse_json_value(written);
  if (!again || pelk::json_to_compact_text(*again) != written) std::abort();
  return 0;
}
