// Character sets named by WHATWG Encoding Standard labels ("gbk", "shift_jis", "utf-8", ...):
// label lookup, an incremental decoder with byte-order-mark sniffing, and the encoder back.
// glibc iconv supplies the tables.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pelk {

struct Encoding {
  enum class Kind { Utf8, Utf16Le, Utf16Be, Table, Replacement, UserDefined };
  std::string_view name;       // the standard's name, e.g. "GBK"
  Kind kind;
  const char* iconv_decode;    // Table only
  const char* iconv_encode;    // Table only
};

// Looks a label up, ignoring ASCII case and surrounding ASCII white space; none when unknown.
const Encoding* lookup_encoding(std::string_view label);
const Encoding& utf8_encoding();
const Encoding& gbk_encoding();

// Decodes one stream chunk by chunk: malformed input becomes U+FFFD, a sequence cut at the end
// of a chunk waits for the next one. A byte-order mark at the start of the stream picks UTF-8,
// UTF-16LE or UTF-16BE over the given encoding and is dropped.
class CharsetDecoder {
 public:
  // `sniff_bom` off decodes exactly the given encoding, a leading mark included.
  explicit CharsetDecoder(const Encoding& encoding, bool sniff_bom = true);
  ~CharsetDecoder();
  CharsetDecoder(CharsetDecoder&&) noexcept;
  CharsetDecoder& operator=(CharsetDecoder&&) noexcept;

  // Appends the text of `bytes` to `out`.
  void decode(std::string_view bytes, std::string& out);
  // Ends the stream: what is still held becomes U+FFFD.
  void finish(std::string& out);
  const Encoding& encoding() const { return *encoding_; }
  // Whether valid UTF-8 given now would come out unchanged: UTF-8 decoding, the byte-order mark
  // settled and no sequence held from the last chunk.
  bool passes_valid_utf8_through() const {
    return !sniffing_ && encoding_->kind == Encoding::Kind::Utf8 && pending_.empty();
  }

 private:
  struct Table;
  void decode_body(std::string_view bytes, std::string& out);
  void switch_to(const Encoding& encoding);

  const Encoding* encoding_;
  bool sniffing_ = true;
  bool replacement_done_ = false;
  std::string head_;     // bytes held while the byte-order mark is undecided
  std::string pending_;  // an incomplete sequence at the end of the last chunk
  std::unique_ptr<Table> table_;
};

// Decodes `bytes` as GBK with no repair: none when the bytes are pure ASCII, hold a NUL byte or
// are not well-formed GBK.
std::optional<std::string> try_decode_gbk(std::string_view bytes);

// `bytes` (what follows a UTF-16 byte-order mark) read as UTF-16, only when that loses nothing:
// whole code units, every surrogate paired, at least one character, and none that is unassigned,
// a noncharacter, NUL or another control that text does not hold. None otherwise: a stream that
// merely starts with the bytes FF FE (binary data, or a printf of them) is no UTF-16 text.
std::optional<std::string> decode_utf16_lossless(std::string_view bytes, bool big_endian);

// Whether `bytes` begins with a UTF-16 byte-order mark (FF FE or FE FF).
bool starts_with_utf16_mark(std::string_view bytes);

struct DecodedOutput {
  std::string text;
  std::optional<std::string> detected_label;  // "gbk" when the GBK fallback was taken
  bool utf16_mark_ignored = false;            // began like UTF-16 but was kept as UTF-8
};

// Decodes a whole block. With a known label, a leading byte-order mark overrides it; without
// one (or with an unknown one) valid UTF-8 is taken as is, else GBK when it reads as GBK, else
// UTF-8 with U+FFFD for what is malformed.
DecodedOutput decode_output_bytes(std::string_view bytes, std::optional<std::string_view> label);

// Encodes UTF-8 text into `encoding`; characters it cannot hold become "&#N;". UTF-8, UTF-16 and
// the replacement encoding give the text's UTF-8 bytes unchanged.
std::string encode_text(std::string_view text, const Encoding& encoding);

}  // namespace pelk
