#include "core/text/output_decoder.h"

#include <utility>

#include "core/text/utf8.h"

namespace pelk {
namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
// Most a UTF-16 mark may make the decoder hold before it judges what it has.
constexpr std::size_t kMarkSampleLimit = 65536;

bool could_still_be_mark(std::string_view head) {
  auto prefix_of = [&](std::string_view mark) { return head.size() < mark.size() && mark.starts_with(head); };
  return prefix_of(kUtf8Mark) || prefix_of("\xFF\xFE") || prefix_of("\xFE\xFF");
}

// After a UTF-16 mark, the held bytes are judged only once they end on a whole character: a writer
// may hand a UTF-16 text over in pieces of any size, and half a code unit says nothing yet.
bool utf16_sample_incomplete(std::string_view head) {
  if (!starts_with_utf16_mark(head) || head.size() >= kMarkSampleLimit) return false;
  std::string_view rest = head.substr(2);
  if (rest.empty() || rest.size() % 2 != 0) return true;
  const bool big_endian = head.starts_with("\xFE\xFF");
  auto last_high = static_cast<unsigned char>(rest[rest.size() - (big_endian ? 2 : 1)]);
  return last_high >= 0xD8 && last_high <= 0xDB;  // a high surrogate waits for its pair
}

// The held first bytes, once they can be judged: a UTF-8 mark is dropped; a UTF-16 mark switches
// the stream to UTF-16 only when what came after it reads as UTF-16 without loss. Otherwise the
// bytes stay UTF-8 (U+FFFD for what is malformed), the mark's two bytes included.
std::string judge_mark(OutputDecoder& d, std::string_view head, std::string& text) {
  d.mark_judged = true;
  if (head.starts_with(kUtf8Mark)) return std::string(head.substr(kUtf8Mark.size()));
  if (!starts_with_utf16_mark(head)) return std::string(head);
  const bool big_endian = head.starts_with("\xFE\xFF");
  if (auto utf16 = decode_utf16_lossless(head.substr(2), big_endian)) {
    const std::string_view label = big_endian ? "utf-16be" : "utf-16le";
    d.charset_decoder = CharsetDecoder(*lookup_encoding(label), false);
    d.detected_label = std::string(label);
    d.auto_detect = false;
    text += *utf16;
    return {};
  }
  d.utf16_mark_ignored = true;
  return std::string(head);
}

}  // namespace

OutputDecoder new_output_decoder(std::optional<std::string_view> label) {
  if (!label) return OutputDecoder{{}, CharsetDecoder(utf8_encoding(), false), std::nullopt, true};
  const Encoding* encoding = lookup_encoding(*label);
  return OutputDecoder{{}, CharsetDecoder(encoding ? *encoding : utf8_encoding()), std::nullopt, false, true};
}

std::string decode_terminal_chunk(OutputDecoder& d, std::string_view bytes) {
  std::string text;
  std::string held;
  if (!d.mark_judged) {
    d.head.append(bytes);
    if (could_still_be_mark(d.head) || utf16_sample_incomplete(d.head)) return text;
    held = judge_mark(d, std::exchange(d.head, {}), text);
    bytes = held;
    if (bytes.empty()) return text;
  }
  text.reserve(text.size() + bytes.size());
  d.charset_decoder.decode(bytes, text);
  if (d.auto_detect && text.find("\xEF\xBF\xBD") != std::string::npos &&
      bytes.find("\xEF\xBF\xBD") == std::string_view::npos) {
    if (auto gbk = try_decode_gbk(bytes)) {
      d.charset_decoder = CharsetDecoder(utf8_encoding(), false);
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
  // Valid UTF-8, the usual case, decodes to itself: the filter reads the bytes as they came,
  // without a decoded copy in between.
  if (d.mark_judged && d.charset_decoder.passes_valid_utf8_through() && utf8::is_valid(bytes)) {
    return filter_terminal_escapes(d, bytes);
  }
  return filter_terminal_escapes(d, decode_terminal_chunk(d, bytes));
}

std::string finish_output_decoder(OutputDecoder& d) {
  std::string tail;
  if (!d.mark_judged && !d.head.empty()) {
    std::string held = judge_mark(d, std::exchange(d.head, {}), tail);
    d.charset_decoder.decode(held, tail);
  }
  d.mark_judged = true;
  d.charset_decoder.finish(tail);
  return filter_terminal_escapes(d, tail);
}

}  // namespace pelk
