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
  std::optional<std::string> detected_label;  // "gbk" or "utf-16le"/"utf-16be" once guessed
  bool auto_detect = false;                   // no encoding was named
  // Without a named encoding, the first bytes are held until they can no longer be the start of
  // a byte-order mark; then the mark (if any) is judged once.
  bool mark_judged = false;
  std::string head;
  bool utf16_mark_ignored = false;  // began with a UTF-16 mark but did not read as UTF-16
};

// With a label, decodes that encoding (UTF-8 when the label is unknown; a byte-order mark at the
// start overrides it); without one, UTF-8 with the per-chunk GBK fallback, and UTF-16 only when
// the stream starts with its mark and what follows it (held until it ends on a whole character, at
// most 64 KiB, or the stream ends) reads as UTF-16 without loss.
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
