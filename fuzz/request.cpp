// The local channel's request, by each road it is read: the daemon's line reader (token prefix,
// size cap, UTF-8 check) then the envelope, a request text alone, and value trees as the MCP
// server builds them (whole request, exec arguments).
#include <cstdint>
#include <string>
#include <string_view>

#include "core/channel/envelope.h"
#include "core/channel/line_reader.h"
#include "core/json/parse.h"
#include "core/json/value.h"
#include "core/protocol/request_json.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pelk::fuzz::FuzzInput input(data, size);
  const std::uint8_t road = input.byte();
  const std::string_view text = input.rest();
  switch (road % 5) {
    case 0: {
      // As the daemon reads it: chunk by chunk, a small cap so the refusal is reached too.
      const std::uint8_t seed = input.byte();
      pelk::JsonLineReader reader(seed & 1 ? std::optional<std::string>(pelk::expected_token_prefix("t0k"))
                                           : std::nullopt,
                                  seed & 2 ? 64 : pelk::kMaxLineBytes);
      std::optional<pelk::Result<std::string>> line;
      for (std::string_view chunk : pelk::fuzz::split_chunks(input.rest(), seed)) {
        line = reader.feed(chunk);
        if (line) break;
      }
      if (!line) line = reader.finish();
      if (*line) {
        auto envelope = pelk::decode_envelope(**line);
        if (envelope) (void)pelk::encode_envelope(*envelope);
      }
      break;
    }
    case 1: {
      auto envelope = pelk::decode_envelope(text);
      if (envelope) {
        // What the daemon accepted, the client wrote: it must read back.
        auto again = pelk::decode_envelope(pelk::encode_envelope(*envelope));
        if (!again) __builtin_trap();
      } else {
        (void)pelk::bad_request_error(envelope.error());
      }
      break;
    }
    case 2: {
      auto request = pelk::request_from_json_text(text);
      if (request) (void)pelk::request_to_json_text(*request);
      break;
    }
    case 3: {
      auto value = pelk::parse_json_value(text);
      if (!value) break;
      auto request = pelk::deserialize_request_from_value(std::move(*value));
      if (request) (void)pelk::request_to_json_text(*request);
      break;
    }
    default: {
      auto value = pelk::parse_json_value(text);
      if (!value) break;
      auto params = pelk::deserialize_exec_params_from_value(std::move(*value));
      if (params) (void)pelk::exec_params_json_text(*params);
      else (void)pelk::invalid_tool_arguments_error("pelk_exec", params.error());
      break;
    }
  }
  return 0;
}
