// The cost of turning command output into text (charset decoding plus the terminal-escape
// filter) per byte: every byte of every exec, job and session output goes through it.
#include <benchmark/benchmark.h>

#include <string>

#include "core/text/output_decoder.h"

namespace {

std::string repeat_to(const std::string& unit, std::size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

constexpr std::size_t kChunk = 64 * 1024;  // about what a channel read hands over

void run_decoder(benchmark::State& state, const std::string& chunk) {
  for (auto _ : state) {
    pelk::OutputDecoder d = pelk::new_output_decoder(std::nullopt);
    std::size_t kept = 0;
    for (int i = 0; i < 16; ++i) kept += pelk::push_decoder_bytes(d, chunk).size();
    benchmark::DoNotOptimize(kept);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16 * static_cast<std::int64_t>(chunk.size()));
}

void BM_DecodeZeros(benchmark::State& state) { run_decoder(state, std::string(kChunk, '\0')); }
BENCHMARK(BM_DecodeZeros);

void BM_DecodeAsciiLines(benchmark::State& state) {
  run_decoder(state, repeat_to("2026-12-15 03:04:05 INFO request served in 12 ms path=/api/v1/items\n", kChunk));
}
BENCHMARK(BM_DecodeAsciiLines);

void BM_DecodeUtf8Lines(benchmark::State& state) {
  run_decoder(state, repeat_to("überprüfung läuft: 中文日志 ok — 5 Einträge\n", kChunk));
}
BENCHMARK(BM_DecodeUtf8Lines);

void BM_DecodeColouredLog(benchmark::State& state) {
  run_decoder(state, repeat_to("\x1B[32mINFO\x1B[0m  \x1B[1mbuild\x1B[0m step 3/7 compiled \x1B[33m12\x1B[0m files\r\n", kChunk));
}
BENCHMARK(BM_DecodeColouredLog);

}  // namespace

BENCHMARK_MAIN();
