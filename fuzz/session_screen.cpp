// A session's terminal output as the reader hands it over: decoding, prompt marks, the libvterm
// screen, full-screen tracking, the transcript; sizes and chunking chosen by the input.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/session/output_state.h"
#include "engine/session/pipeline.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pelk::fuzz::FuzzInput input(data, size);
  // Sessions keep 5 to 500 rows and 20 to 1000 columns (libvterm 0.1.4 itself faults on one column).
  const std::uint16_t rows = static_cast<std::uint16_t>(input.byte() % 60 + 5);
  const std::uint16_t cols = static_cast<std::uint16_t>(input.byte() % 200 + 20);
  const std::uint8_t seed = input.byte();
  std::optional<std::string> encoding;
  if (seed & 0x80) encoding = seed & 0x40 ? "latin1" : "gbk";
  pelk::SessionOutputState state(rows, cols, encoding);
  state.known_secrets.push_back("hunter2");
  state.longest_secret = 7;
  // Reads hand the pipeline up to kilobytes at once; tiny pieces test sequences cut anywhere.
  const std::size_t scale = seed & 0x10 ? 1 : 64;
  for (std::string_view chunk : pelk::fuzz::split_chunks(input.rest(), seed, scale)) {
    (void)pelk::process_session_output(state, chunk);
  }
  if (seed & 0x20) state.emulator.resize(static_cast<std::uint16_t>(cols % 40 + 5), static_cast<std::uint16_t>(rows + 20));
  for (std::uint16_t r = 0; r < state.emulator.rows(); ++r) (void)state.emulator.row_text(r);
  (void)state.emulator.scrollback_tail(5);
  (void)pelk::count_recent_redraws(state, false);
  return 0;
}
