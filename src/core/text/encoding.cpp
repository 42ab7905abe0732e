/*
 * Converts between UTF-8 and the character sets of the Encoding Standard, found by label. Rows of
 * kEncodings give the kind that steers a conversion and the names the platform converter is opened
 * with. CharsetDecoder takes a stream in chunks: decode holds back a possible byte order mark in
 * head_ and a cut-off character in pending_, and finish must come last to settle both.
 * decode_output_bytes reads a complete text, by its label or by trying UTF-8, marked UTF-16 and
 * GBK in turn. encode_text goes the other way.
 */
#include "core/text/encoding.h"

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "core/text/ascii_case.h"
#include "core/text/fixed_regex.h"
#include "core/text/utf8.h"
#include "platform/charset_converter.h"
#include "platform/thread_owned.h"

namespace pelk {
namespace {

using Kind = Encoding::Kind;

// The columns are the name, the kind, and the converter's name for decoding and for encoding.
// kLabels and the constants below refer to rows by number, so a row put in the middle would shift
// the meaning of those after it. Some rows use a wider table than their name says, such as CP949
// for EUC-KR. The UTF-16 rows have no encoding name because encode_text leaves their text in
// UTF-8.
const Encoding kEncodings[] = {
    {"UTF-8", Kind::Utf8, nullptr, nullptr},                    // 0
    {"IBM866", Kind::Table, "IBM866", "IBM866"},                // 1
    {"ISO-8859-2", Kind::Table, "ISO-8859-2", "ISO-8859-2"},    // 2
    {"ISO-8859-3", Kind::Table, "ISO-8859-3", "ISO-8859-3"},    // 3
    {"ISO-8859-4", Kind::Table, "ISO-8859-4", "ISO-8859-4"},    // 4
    {"ISO-8859-5", Kind::Table, "ISO-8859-5", "ISO-8859-5"},    // 5
    {"ISO-8859-6", Kind::Table, "ISO-8859-6", "ISO-8859-6"},    // 6
    {"ISO-8859-7", Kind::Table, "ISO-8859-7", "ISO-8859-7"},    // 7
    {"ISO-8859-8", Kind::Table, "ISO-8859-8", "ISO-8859-8"},    // 8
    {"ISO-8859-8-I", Kind::Table, "ISO-8859-8", "ISO-8859-8"},  // 9
    {"ISO-8859-10", Kind::Table, "ISO-8859-10", "ISO-8859-10"}, // 10
    {"ISO-8859-13", Kind::Table, "ISO-8859-13", "ISO-8859-13"}, // 11
    {"ISO-8859-14", Kind::Table, "ISO-8859-14", "ISO-8859-14"}, // 12
    {"ISO-8859-15", Kind::Table, "ISO-8859-15", "ISO-8859-15"}, // 13
    {"ISO-8859-16", Kind::Table, "ISO-8859-16", "ISO-8859-16"}, // 14
    {"KOI8-R", Kind::Table, "KOI8-R", "KOI8-R"},                // 15
    {"KOI8-U", Kind::Table, "KOI8-RU", "KOI8-RU"},              // 16
    {"macintosh", Kind::Table, "MACINTOSH", "MACINTOSH"},       // 17
    {"windows-874", Kind::Table, "CP874", "CP874"},             // 18
    {"windows-1250", Kind::Table, "CP1250", "CP1250"},          // 19
    {"windows-1251", Kind::Table, "CP1251", "CP1251"},          // 20
    {"windows-1252", Kind::Table, "CP1252", "CP1252"},          // 21
    {"windows-1253", Kind::Table, "CP1253", "CP1253"},          // 22
    {"windows-1254", Kind::Table, "CP1254", "CP1254"},          // 23
    {"windows-1255", Kind::Table, "CP1255", "CP1255"},          // 24
    {"windows-1256", Kind::Table, "CP1256", "CP1256"},          // 25
    {"windows-1257", Kind::Table, "CP1257", "CP1257"},          // 26
    {"windows-1258", Kind::Table, "CP1258", "CP1258"},          // 27
    {"x-mac-cyrillic", Kind::Table, "MAC-CYRILLIC", "MAC-CYRILLIC"},  // 28
    // The standard decodes GBK as gb18030 and encodes it without the four-byte forms.
    {"GBK", Kind::Table, "GB18030", "GBK"},                     // 29
    {"gb18030", Kind::Table, "GB18030", "GB18030"},             // 30
    {"Big5", Kind::Table, "BIG5-HKSCS", "BIG5-HKSCS"},          // 31
    {"EUC-JP", Kind::Table, "EUC-JP", "EUC-JP"},                // 32
    {"ISO-2022-JP", Kind::Table, "ISO-2022-JP", "ISO-2022-JP"}, // 33
    {"Shift_JIS", Kind::Table, "WINDOWS-31J", "WINDOWS-31J"},   // 34
    {"EUC-KR", Kind::Table, "CP949", "CP949"},                  // 35
    {"replacement", Kind::Replacement, nullptr, nullptr},       // 36
    {"UTF-16BE", Kind::Utf16Be, "UTF-16BE", nullptr},           // 37
    {"UTF-16LE", Kind::Utf16Le, "UTF-16LE", nullptr},           // 38
    {"x-user-defined", Kind::UserDefined, nullptr, nullptr},    // 39
};

// Pairs a spelling with a row number of kEncodings. lookup_encoding lowers its input first, so an
// entry with a capital letter would never be found.
struct Label {
  std::string_view label;
  int encoding;
};

// Every label of the Encoding Standard, lower case.
const Label kLabels[] = {
    {"unicode-1-1-utf-8", 0}, {"unicode11utf8", 0}, {"unicode20utf8", 0}, {"utf-8", 0}, {"utf8", 0},
    {"x-unicode20utf8", 0},
    {"866", 1}, {"cp866", 1}, {"csibm866", 1}, {"ibm866", 1},
    {"csisolatin2", 2}, {"iso-8859-2", 2}, {"iso-ir-101", 2}, {"iso8859-2", 2}, {"iso88592", 2},
    {"iso_8859-2", 2}, {"iso_8859-2:1987", 2}, {"l2", 2}, {"latin2", 2},
    {"csisolatin3", 3}, {"iso-8859-3", 3}, {"iso-ir-109", 3}, {"iso8859-3", 3}, {"iso88593", 3},
    {"iso_8859-3", 3}, {"iso_8859-3:1988", 3}, {"l3", 3}, {"latin3", 3},
    {"csisolatin4", 4}, {"iso-8859-4", 4}, {"iso-ir-110", 4}, {"iso8859-4", 4}, {"iso88594", 4},
    {"iso_8859-4", 4}, {"iso_8859-4:1988", 4}, {"l4", 4}, {"latin4", 4},
    {"csisolatincyrillic", 5}, {"cyrillic", 5}, {"iso-8859-5", 5}, {"iso-ir-144", 5}, {"iso8859-5", 5},
    {"iso88595", 5}, {"iso_8859-5", 5}, {"iso_8859-5:1988", 5},
    {"arabic", 6}, {"asmo-708", 6}, {"csiso88596e", 6}, {"csiso88596i", 6}, {"csisolatinarabic", 6},
    {"ecma-114", 6}, {"iso-8859-6", 6}, {"iso-8859-6-e", 6}, {"iso-8859-6-i", 6}, {"iso-ir-127", 6},
    {"iso8859-6", 6}, {"iso88596", 6}, {"iso_8859-6", 6}, {"iso_8859-6:1987", 6},
    {"csisolatingreek", 7}, {"ecma-118", 7}, {"elot_928", 7}, {"greek", 7}, {"greek8", 7}, {"iso-8859-7", 7},
    {"iso-ir-126", 7}, {"iso8859-7", 7}, {"iso88597", 7}, {"iso_8859-7", 7}, {"iso_8859-7:1987", 7},
    {"sun_eu_greek", 7},
    {"csiso88598e", 8}, {"csisolatinhebrew", 8}, {"hebrew", 8}, {"iso-8859-8", 8}, {"iso-8859-8-e", 8},
    {"iso-ir-138", 8}, {"iso8859-8", 8}, {"iso88598", 8}, {"iso_8859-8", 8}, {"iso_8859-8:1988", 8},
    {"visual", 8},
    {"csiso88598i", 9}, {"iso-8859-8-i", 9}, {"logical", 9},
    {"csisolatin6", 10}, {"iso-8859-10", 10}, {"iso-ir-157", 10}, {"iso8859-10", 10}, {"iso885910", 10},
    {"l6", 10}, {"latin6", 10},
    {"iso-8859-13", 11}, {"iso8859-13", 11}, {"iso885913", 11},
    {"iso-8859-14", 12}, {"iso8859-14", 12}, {"iso885914", 12},
    {"csisolatin9", 13}, {"iso-8859-15", 13}, {"iso8859-15", 13}, {"iso885915", 13}, {"iso_8859-15", 13},
    {"l9", 13},
    {"iso-8859-16", 14},
    {"cskoi8r", 15}, {"koi", 15}, {"koi8", 15}, {"koi8-r", 15}, {"koi8_r", 15},
    {"koi8-ru", 16}, {"koi8-u", 16},
    {"csmacintosh", 17}, {"mac", 17}, {"macintosh", 17}, {"x-mac-roman", 17},
    {"dos-874", 18}, {"iso-8859-11", 18}, {"iso8859-11", 18}, {"iso885911", 18}, {"tis-620", 18},
    {"windows-874", 18},
    {"cp1250", 19}, {"windows-1250", 19}, {"x-cp1250", 19},
    {"cp1251", 20}, {"windows-1251", 20}, {"x-cp1251", 20},
    {"ansi_x3.4-1968", 21}, {"ascii", 21}, {"cp1252", 21}, {"cp819", 21}, {"csisolatin1", 21}, {"ibm819", 21},
    {"iso-8859-1", 21}, {"iso-ir-100", 21}, {"iso8859-1", 21}, {"iso88591", 21}, {"iso_8859-1", 21},
    {"iso_8859-1:1987", 21}, {"l1", 21}, {"latin1", 21}, {"us-ascii", 21}, {"windows-1252", 21},
    {"x-cp1252", 21},
    {"cp1253", 22}, {"windows-1253", 22}, {"x-cp1253", 22},
    {"cp1254", 23}, {"csisolatin5", 23}, {"iso-8859-9", 23}, {"iso-ir-148", 23}, {"iso8859-9", 23},
    {"iso88599", 23}, {"iso_8859-9", 23}, {"iso_8859-9:1989", 23}, {"l5", 23}, {"latin5", 23},
    {"windows-1254", 23}, {"x-cp1254", 23},
    {"cp1255", 24}, {"windows-1255", 24}, {"x-cp1255", 24},
    {"cp1256", 25}, {"windows-1256", 25}, {"x-cp1256", 25},
    {"cp1257", 26}, {"windows-1257", 26}, {"x-cp1257", 26},
    {"cp1258", 27}, {"windows-1258", 27}, {"x-cp1258", 27},
    {"x-mac-cyrillic", 28}, {"x-mac-ukrainian", 28},
    {"chinese", 29}, {"csgb2312", 29}, {"csiso58gb231280", 29}, {"gb2312", 29}, {"gb_2312", 29},
    {"gb_2312-80", 29}, {"gbk", 29}, {"iso-ir-58", 29}, {"x-gbk", 29},
    {"gb18030", 30},
    {"big5", 31}, {"big5-hkscs", 31}, {"cn-big5", 31}, {"csbig5", 31}, {"x-x-big5", 31},
    {"cseucpkdfmtjapanese", 32}, {"euc-jp", 32}, {"x-euc-jp", 32},
    {"csiso2022jp", 33}, {"iso-2022-jp", 33},
    {"csshiftjis", 34}, {"ms932", 34}, {"ms_kanji", 34}, {"shift-jis", 34}, {"shift_jis", 34}, {"sjis", 34},
    {"windows-31j", 34}, {"x-sjis", 34},
    {"cseuckr", 35}, {"csksc56011987", 35}, {"euc-kr", 35}, {"iso-ir-149", 35}, {"korean", 35},
    {"ks_c_5601-1987", 35}, {"ks_c_5601-1989", 35}, {"ksc5601", 35}, {"ksc_5601", 35}, {"windows-949", 35},
    {"csiso2022kr", 36}, {"hz-gb-2312", 36}, {"iso-2022-cn", 36}, {"iso-2022-cn-ext", 36}, {"iso-2022-kr", 36},
    {"replacement", 36},
    {"unicodefffe", 37}, {"utf-16be", 37},
    {"csunicode", 38}, {"iso-10646-ucs-2", 38}, {"ucs-2", 38}, {"unicode", 38}, {"unicodefeff", 38},
    {"utf-16", 38}, {"utf-16le", 38},
    {"x-user-defined", 39},
};

// Row numbers in kEncodings for the encodings picked without a label; they must follow that
// table's order.
constexpr int kUtf8 = 0, kGbk = 29, kUtf16Be = 37, kUtf16Le = 38;
constexpr std::string_view kFffd = "\xEF\xBF\xBD";

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Converters are costly to open, so each thread keeps the ones it has used (none: the system
// lacks that table).
CharsetConverter* cached_converter(const char* to, const char* from) {
  // The names are kept and compared as pointers, so they must outlive the cache, as string
  // literals do. Equal text at another address merely opens one more converter.
  struct Entry {
    const char* to;
    const char* from;
    std::unique_ptr<CharsetConverter> converter;
  };
  static ThreadOwned<std::vector<Entry>> caches;
  std::vector<Entry>& cache = caches.get();
  for (auto& e : cache) {
    if (e.to == to && e.from == from) {
      // An earlier user may have stopped in the middle of a text, as try_decode_gbk does on a bad
      // byte, so its state is cleared.
      if (e.converter) e.converter->reset();
      return e.converter.get();
    }
  }
  // A failed open is stored too, as a null converter, so it is not tried again on each call. The
  // returned pointer survives growth of the vector because the converter is held through a
  // unique_ptr.
  cache.push_back({to, from, CharsetConverter::open(to, from)});
  return cache.back().converter.get();
}

using Outcome = ConvertOutcome;

bool is_gb18030_decoder(const char* name) { return name && std::strcmp(name, "GB18030") == 0; }

}  // namespace

const Encoding* lookup_encoding(std::string_view label) {
  while (!label.empty() && is_ascii_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_space(label.back())) label.remove_suffix(1);
  // The longest label has 19 characters, so anything over 24 cannot match, and the buffer below is
  // large enough for the rest.
  if (label.empty() || label.size() > 24) return nullptr;
  char lower[24];
  for (std::size_t i = 0; i < label.size(); ++i) {
    lower[i] = ascii_lower(label[i]);
  }
  std::string_view key(lower, label.size());
  for (const auto& l : kLabels) {
    if (l.label == key) return &kEncodings[l.encoding];
  }
  return nullptr;
}

const Encoding& utf8_encoding() { return kEncodings[kUtf8]; }
const Encoding& gbk_encoding() { return kEncodings[kGbk]; }

// The decoder opens a converter of its own and not a cached one, because its state must last
// between decode calls while other text may be converted on the same thread.
struct CharsetDecoder::Table {
  std::unique_ptr<CharsetConverter> converter;
};

CharsetDecoder::CharsetDecoder(const Encoding& encoding, bool sniff_bom) : encoding_(&encoding), sniffing_(sniff_bom) {
  switch_to(encoding);
}
CharsetDecoder::~CharsetDecoder() = default;
CharsetDecoder::CharsetDecoder(CharsetDecoder&&) noexcept = default;
CharsetDecoder& CharsetDecoder::operator=(CharsetDecoder&&) noexcept = default;

// Runs from the constructor, and again when a byte order mark overrules the encoding given there.
void CharsetDecoder::switch_to(const Encoding& encoding) {
  encoding_ = &encoding;
  table_.reset();
  if (encoding.iconv_decode) {
    table_ = std::make_unique<Table>();
    table_->converter = CharsetConverter::open("UTF-8", encoding.iconv_decode);
    // decode_body uses table_ without a test for the converter kinds, so table_ and encoding_ have
    // to change together.
    if (!table_->converter) {
      // The platform lacks this table: reading the bytes as UTF-8 loses the least.
      table_.reset();
      encoding_ = &kEncodings[kUtf8];
    }
  }
}

// While sniffing, bytes gather in head_ until they match a byte order mark or no longer can. A
// first chunk EF is held; a second one, BB BF 41, completes the UTF-8 mark, so three bytes are
// dropped and the letter A is decoded. Without a mark the gathered bytes are decoded from the
// first one on, in the constructor's encoding.
void CharsetDecoder::decode(std::string_view bytes, std::string& out) {
  if (!sniffing_) return decode_body(bytes, out);
  head_.append(bytes);
  auto starts = [&](std::string_view bom) { return std::string_view(head_).starts_with(bom); };
  auto could_be = [&](std::string_view bom) { return head_.size() < bom.size() && bom.starts_with(head_); };
  std::size_t drop = 0;
  if (starts("\xEF\xBB\xBF")) {
    switch_to(kEncodings[kUtf8]);
    drop = 3;
  } else if (starts("\xFF\xFE")) {
    switch_to(kEncodings[kUtf16Le]);
    drop = 2;
  } else if (starts("\xFE\xFF")) {
    switch_to(kEncodings[kUtf16Be]);
    drop = 2;
  } else if (could_be("\xEF\xBB\xBF") || could_be("\xFF\xFE") || could_be("\xFE\xFF")) {
    return;  // undecided until more bytes arrive
  }
  // The choice is final: later chunks go straight to decode_body.
  sniffing_ = false;
  std::string rest = std::move(head_);
  head_.clear();
  decode_body(std::string_view(rest).substr(drop), out);
}

void CharsetDecoder::decode_body(std::string_view bytes, std::string& out) {
  switch (encoding_->kind) {
    case Kind::Utf8:
      utf8::decode_lossy_into(bytes, pending_, out);
      return;
    case Kind::Replacement:
      // One U+FFFD stands for the whole stream, however many chunks arrive.
      if (!bytes.empty() && !replacement_done_) {
        out += kFffd;
        replacement_done_ = true;
      }
      return;
    case Kind::UserDefined:
      for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        // Bytes 0x80 to 0xFF become U+F780 to U+F7FF, the range encode_text maps back.
        utf8::append(out, b < 0x80 ? char32_t(b) : char32_t(0xF780 + b - 0x80));
      }
      return;
    case Kind::Table:
    case Kind::Utf16Le:
    case Kind::Utf16Be:
      break;
  }
  std::string joined;
  // `in` views either the caller's bytes or `joined`, which puts the held bytes in front of them:
  // in UTF-16LE a chunk ending in 41 and the next starting with 00 give one A. `joined` must
  // therefore outlive the loop.
  std::string_view in = bytes;
  if (!pending_.empty()) {
    joined = std::move(pending_);
    joined.append(bytes);
    in = joined;
  }
  pending_.clear();
  const bool utf16 = encoding_->kind != Kind::Table;
  while (!in.empty()) {
    // convert moves `in` past what it has read, so after an outcome other than Done `in` starts at
    // the bytes that stopped it. An incomplete character waits for the next chunk; a malformed one
    // is replaced and the loop goes on behind it.
    Outcome o = table_->converter->convert(in, out);
    if (o == Outcome::Done) break;
    if (o == Outcome::Incomplete) {
      pending_.assign(in);
      break;
    }
    // The standard reads a lone 0x80 as the euro sign in GBK and gb18030.
    if (!utf16 && in[0] == '\x80' && is_gb18030_decoder(encoding_->iconv_decode)) {
      out += "\xE2\x82\xAC";
    } else {
      out += kFffd;
    }
    // A malformed UTF-16 code unit is two bytes; other tables resume at the next byte.
    std::size_t skip = utf16 ? std::min<std::size_t>(2, in.size()) : 1;
    in.remove_prefix(skip);
  }
}

void CharsetDecoder::finish(std::string& out) {
  // The stream ended while its start could still have become a mark, so those bytes are data: a
  // lone EF in windows-1252 is the letter U+00EF. This must precede the test of pending_, because
  // decoding them can leave a cut-off character there.
  if (sniffing_) {
    sniffing_ = false;
    std::string rest = std::move(head_);
    head_.clear();
    decode_body(rest, out);
  }
  if (!pending_.empty()) {
    out += kFffd;
    pending_.clear();
  }
  if (table_) table_->converter->reset();
}

// Stricter than CharsetDecoder, since here GBK is only a guess: a malformed or cut-off character
// gives none instead of U+FFFD, except a lone 0x80, read as the euro sign. A NUL is refused, and
// so are bytes that are all below 0x80, which are no evidence for GBK.
std::optional<std::string> try_decode_gbk(std::string_view bytes) {
  bool high = false;
  for (char c : bytes) {
    if (c == '\0') return std::nullopt;
    high |= static_cast<unsigned char>(c) >= 0x80;
  }
  if (!high) return std::nullopt;
  CharsetConverter* cd = cached_converter("UTF-8", "GB18030");
  if (!cd) return std::nullopt;
  std::string out;
  // A two-byte character usually takes three bytes in UTF-8, hence half as much again.
  out.reserve(bytes.size() * 3 / 2 + 16);
  std::string_view in = bytes;
  while (!in.empty()) {
    Outcome o = cd->convert(in, out);
    if (o == Outcome::Done) break;
    if (o == Outcome::Incomplete || in[0] != '\x80') return std::nullopt;
    out += "\xE2\x82\xAC";
    in.remove_prefix(1);
  }
  return out;
}

DecodedOutput decode_output_bytes(std::string_view bytes, std::optional<std::string_view> label) {
  // An unknown label counts as no label, and the bytes are then judged by themselves.
  const Encoding* encoding = label ? lookup_encoding(*label) : nullptr;
  if (encoding) {
    // A byte order mark overrules the label: bytes labelled gbk that begin with FF FE are read as
    // UTF-16LE. It is removed here, which is why the decoder below is built without sniffing.
    if (bytes.size() >= 3 && bytes.starts_with("\xEF\xBB\xBF")) {
      encoding = &kEncodings[kUtf8];
      bytes.remove_prefix(3);
    } else if (bytes.size() >= 2 && bytes.starts_with("\xFF\xFE")) {
      encoding = &kEncodings[kUtf16Le];
      bytes.remove_prefix(2);
    } else if (bytes.size() >= 2 && bytes.starts_with("\xFE\xFF")) {
      encoding = &kEncodings[kUtf16Be];
      bytes.remove_prefix(2);
    }
    DecodedOutput result;
    if (encoding->kind == Kind::Utf8) {
      result.text = utf8::to_valid_lossy(bytes);
      return result;
    }
    CharsetDecoder decoder(*encoding, false);
    result.text.reserve(bytes.size());
    decoder.decode(bytes, result.text);
    decoder.finish(result.text);
    return result;
  }
  // UTF-8 must be tried before GBK. The bytes E4 BD A0 E5 A5 BD are two Chinese characters in
  // UTF-8 but also three valid GBK pairs, so the other order would garble them.
  if (utf8::is_valid(bytes)) return {std::string(bytes), std::nullopt};
  // As the streaming decoder judges it: a UTF-16 mark counts only when the rest reads without loss.
  if (starts_with_utf16_mark(bytes)) {
    const bool big_endian = bytes.starts_with("\xFE\xFF");
    if (auto utf16 = decode_utf16_lossless(bytes.substr(2), big_endian)) {
      return {std::move(*utf16), std::string(big_endian ? "utf-16be" : "utf-16le")};
    }
  }
  if (auto gbk = try_decode_gbk(bytes)) return {std::move(*gbk), std::string("gbk")};
  // A UTF-16 mark gets this far only when the rest did not read as UTF-16; the last member tells
  // the caller so.
  return {utf8::to_valid_lossy(bytes), std::nullopt, starts_with_utf16_mark(bytes)};
}

bool starts_with_utf16_mark(std::string_view bytes) {
  return bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF");
}

// Takes the bytes behind the mark. Empty or odd-sized input and unpaired surrogates give none,
// never a replacement character.
std::optional<std::string> decode_utf16_lossless(std::string_view bytes, bool big_endian) {
  if (bytes.empty() || bytes.size() % 2 != 0) return std::nullopt;
  auto unit = [&](std::size_t i) -> char32_t {
    auto hi = static_cast<unsigned char>(bytes[big_endian ? i : i + 1]);
    auto lo = static_cast<unsigned char>(bytes[big_endian ? i + 1 : i]);
    return static_cast<char32_t>((hi << 8) | lo);
  };
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t c = unit(i);
    if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 3 >= bytes.size()) return std::nullopt;
      char32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of i
      // then skips the low half.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    utf8::append(out, c);
  }
  // Unassigned code points and noncharacters (general category Cn), and the controls that do not
  // occur in text: what a misread stream of other bytes is made of.
  static const Regex kNotText =
      compile_fixed_regex("[\\p{Cn}\\x{0}-\\x{6}\\x{E}-\\x{1A}\\x{1C}-\\x{1F}\\x{7F}]");
  // BEL to CR and ESC pass, so terminal output with escape sequences still counts as text, while a
  // single NUL or DEL refuses the whole.
  if (kNotText.is_match(out)) return std::nullopt;
  return out;
}

// Expects UTF-8. A character the target lacks becomes a decimal character reference: U+1F600 in
// windows-1252 is written with the number 128512.
std::string encode_text(std::string_view text, const Encoding& encoding) {
  auto reference = [](std::string& out, char32_t c) {
    out += "&#";
    out += std::to_string(static_cast<std::uint32_t>(c));
    out += ';';
  };
  if (encoding.kind == Kind::UserDefined) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
      char32_t c = utf8::next(text, pos);
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else if (c >= 0xF780 && c <= 0xF7FF) {
        out += static_cast<char>(c - 0xF780 + 0x80);
      } else {
        reference(out, c);
      }
    }
    return out;
  }
  // The UTF-16 and replacement kinds serve decoding only, so their text stays UTF-8 here, as it
  // does below when the platform lacks the table.
  if (encoding.kind != Kind::Table) return std::string(text);
  CharsetConverter* cd = cached_converter(encoding.iconv_encode, "UTF-8");
  if (!cd) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::string_view in = text;
  // A stateful encoding returns to ASCII before a character reference is written.
  auto flush_state = [&] { cd->finish(out); };
  // convert stops at a character the target lacks. Each turn writes a reference for it and moves
  // behind it, until the rest converts or nothing is left.
  while (!in.empty() && cd->convert(in, out) != Outcome::Done) {
    flush_state();
    std::size_t pos = 0;
    reference(out, utf8::next(in, pos));
    in.remove_prefix(pos);
  }
  // Needed at the end as well: ISO-2022-JP text that stops in a Japanese set must shift back to
  // ASCII.
  flush_state();
  return out;
}

}  // namespace pelk
