// The incremental decoder of one remote output stream: bytes in the host's character set (or
// UTF-8 with a GBK fallback when none is named) become UTF-8 text with escape sequences filtered.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/text/encoding.h"
#include "core/text/terminal_text.h"

namespace pelk {

struct OutputDecoder {
  EscapeFilter escapes;
  CharsetDecoder charset_decoder;
  std::optional<std::string> detected_label;  // "gbk" once the fallback has been taken
  bool auto_detect = false;                   // no encoding was named
};

// With a label, decodes that encoding (UTF-8 when the label is unknown); without one, UTF-8
// with the per-chunk GBK fallback.
OutputDecoder new_output_decoder(std::optional<std::string_view> label);

// decode_terminal_chunk, then filter_terminal_escapes.
std::string push_decoder_bytes(OutputDecoder& decoder, std::string_view bytes);
// Decodes one chunk without ending the stream. Without a named encoding, a chunk that is not
// UTF-8 but reads as GBK is taken as GBK; the next chunk is tried as UTF-8 again.
std::string decode_terminal_chunk(OutputDecoder& decoder, std::string_view bytes);
std::string filter_terminal_escapes(OutputDecoder& decoder, std::string_view text);
// Ends the stream; returns what the decoder still held, filtered.
std::string finish_output_decoder(OutputDecoder& decoder);

}  // namespace pelk
