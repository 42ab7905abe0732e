// The text pipeline for what a server prints: the host's character set decoded chunk by chunk,
// escapes filtered as they stream, line edits resolved, finished text cleaned, names escaped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/output_decoder.h"
#include "core/text/terminal_text.h"
#include "fuzz_input.h"

namespace {

constexpr std::string_view kLabels[] = {"utf-8", "latin1", "gbk", "shift_jis", "utf-16le", "windows-1252", "euc-kr", "x"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pelk::fuzz::FuzzInput input(data, size);
  const std::uint8_t road = input.byte();
  const std::uint8_t seed = input.byte();
  const std::string_view text = input.rest();
  switch (road % 4) {
    case 0: {
      std::optional<std::string_view> label;
      if (seed & 8) label = kLabels[seed % 8];
      auto decoder = pelk::new_output_decoder(label);
      std::string shown;
      for (std::string_view chunk : pelk::fuzz::split_chunks(text, seed)) {
        shown += pelk::filter_terminal_escapes(decoder, pelk::decode_terminal_chunk(decoder, chunk));
      }
      shown += pelk::finish_output_decoder(decoder);
      (void)pelk::apply_terminal_line_edits(shown);
      break;
    }
    case 1: {
      pelk::EscapeFilter filter;
      std::string out;
      for (std::string_view chunk : pelk::fuzz::split_chunks(text, seed)) pelk::filter_terminal_escapes_into(filter, chunk, out);
      (void)pelk::apply_terminal_line_edits(out);
      break;
    }
    case 2: (void)pelk::clean_terminal_text(text); break;
    default: (void)pelk::escape_controls(text); break;
  }
  return 0;
}
