#include "core/text/output_decoder.h"

namespace pelk {

OutputDecoder new_output_decoder(std::optional<std::string_view> label) {
  if (!label) return OutputDecoder{{}, CharsetDecoder(utf8_encoding()), std::nullopt, true};
  const Encoding* encoding = lookup_encoding(*label);
  return OutputDecoder{{}, CharsetDecoder(encoding ? *encoding : utf8_encoding()), std::nullopt, false};
}

std::string decode_terminal_chunk(OutputDecoder& d, std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  d.charset_decoder.decode(bytes, text);
  if (d.auto_detect && text.find("\xEF\xBF\xBD") != std::string::npos &&
      bytes.find("\xEF\xBF\xBD") == std::string_view::npos) {
    if (auto gbk = try_decode_gbk(bytes)) {
      d.charset_decoder = CharsetDecoder(utf8_encoding());
      if (!d.detected_label) d.detected_label = "gbk";
      return std::move(*gbk);
    }
  }
  return text;
}

std::string filter_terminal_escapes(OutputDecoder& d, std::string_view text) {
  std::string out;
  filter_terminal_escapes_into(d.escapes, text, out);
  return out;
}

std::string push_decoder_bytes(OutputDecoder& d, std::string_view bytes) {
  return filter_terminal_escapes(d, decode_terminal_chunk(d, bytes));
}

std::string finish_output_decoder(OutputDecoder& d) {
  std::string tail;
  d.charset_decoder.finish(tail);
  return filter_terminal_escapes(d, tail);
}

}  // namespace pelk
