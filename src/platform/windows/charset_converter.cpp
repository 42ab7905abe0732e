// The Windows tables: code pages through MultiByteToWideChar and WideCharToMultiByte, one
// character at a time so that a malformed or cut sequence stops the conversion exactly where it
// starts, as the callers expect. UTF-16 is converted here directly; so are the three ISO 8859
// parts Windows has no code page for, and ISO-2022-JP, whose escape states are kept here over
// the system's EUC-JP table (not every Windows has the ISO-2022-JP code pages).
#include "platform/charset_converter.h"

#include <windows.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <optional>

#include "core/text/utf8.h"
#include "platform/windows/utf16_text.h"
#include "platform/windows/wide_text.h"

namespace pelk {
namespace {

constexpr UINT kUtf8 = CP_UTF8;
// This page serves both EUC-JP itself and ISO-2022-JP, whose double-byte characters are converted
// through it after their high bits are set or cleared.
constexpr UINT kEucJp = 20932;
constexpr UINT kGb18030 = 54936;
constexpr UINT kGbk = 936;

// ISO 8859 bytes 0xA0..0xFF; below them the parts agree with ISO 8859-1.
using HighHalf = std::array<char16_t, 96>;
// Indexed by the byte minus 0xA0: byte 0xBD is entry 29, U+2015. The order of the entries is
// therefore the encoding itself, and decoding and encoding both read it.
constexpr HighHalf kIso8859_10 = {
    0x00A0, 0x0104, 0x0112, 0x0122, 0x012A, 0x0128, 0x0136, 0x00A7,
    0x013B, 0x0110, 0x0160, 0x0166, 0x017D, 0x00AD, 0x016A, 0x014A,
    0x00B0, 0x0105, 0x0113, 0x0123, 0x012B, 0x0129, 0x0137, 0x00B7,
    0x013C, 0x0111, 0x0161, 0x0167, 0x017E, 0x2015, 0x016B, 0x014B,
    0x0100, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x012E,
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x0116, 0x00CD, 0x00CE, 0x00CF,
    0x00D0, 0x0145, 0x014C, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x0168,
    0x00D8, 0x0172, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,
    0x0101, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x012F,
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x0117, 0x00ED, 0x00EE, 0x00EF,
    0x00F0, 0x0146, 0x014D, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x0169,
    0x00F8, 0x0173, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x0138,
};
constexpr HighHalf kIso8859_14 = {
    0x00A0, 0x1E02, 0x1E03, 0x00A3, 0x010A, 0x010B, 0x1E0A, 0x00A7,
    0x1E80, 0x00A9, 0x1E82, 0x1E0B, 0x1EF2, 0x00AD, 0x00AE, 0x0178,
    0x1E1E, 0x1E1F, 0x0120, 0x0121, 0x1E40, 0x1E41, 0x00B6, 0x1E56,
    0x1E81, 0x1E57, 0x1E83, 0x1E60, 0x1EF3, 0x1E84, 0x1E85, 0x1E61,
    0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0174, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x1E6A,
    0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x0176, 0x00DF,
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,
    0x0175, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x1E6B,
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x0177, 0x00FF,
};
// Byte 0xA4 is entry 4, U+20AC, where ISO 8859-1 has U+00A4.
constexpr HighHalf kIso8859_16 = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7,
    0x0161, 0x00A9, 0x0218, 0x00AB, 0x0179, 0x00AD, 0x017A, 0x017B,
    0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C,
    0x00C0, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0106, 0x00C6, 0x00C7,
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A,
    0x0170, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x0118, 0x021A, 0x00DF,
    0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,
    0x0111, 0x0144, 0x00F2, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x015B,
    0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,
};

// Chooses the routine that converts a charset. CodePage and Iso2022Jp need a code page number,
// HighHalfTable needs a table, and the UTF-16 schemes need neither.
enum class Scheme { Utf8, Utf16Le, Utf16Be, CodePage, HighHalfTable, Iso2022Jp };

// A charset name resolved for this system. The table points at one of the constants above, so a
// converter may keep it for as long as it lives; it is set only for HighHalfTable.
struct Charset {
  Scheme scheme = Scheme::CodePage;
  UINT code_page = 0;
  const HighHalf* table = nullptr;
};

struct Named {
  const char* name;
  Scheme scheme;
  std::initializer_list<UINT> code_pages;  // the first one this system has is used
  const HighHalf* table;
};

// The table names the encoding layer asks for.
const Named kCharsets[] = {
    {"UTF-8", Scheme::Utf8, {}, nullptr},
    {"UTF-16LE", Scheme::Utf16Le, {}, nullptr},
    {"UTF-16BE", Scheme::Utf16Be, {}, nullptr},
    {"ISO-8859-10", Scheme::HighHalfTable, {}, &kIso8859_10},
    {"ISO-8859-14", Scheme::HighHalfTable, {}, &kIso8859_14},
    {"ISO-8859-16", Scheme::HighHalfTable, {}, &kIso8859_16},
    {"ISO-2022-JP", Scheme::Iso2022Jp, {kEucJp}, nullptr},
    {"IBM866", Scheme::CodePage, {866}, nullptr},
    {"ISO-8859-2", Scheme::CodePage, {28592}, nullptr},
    {"ISO-8859-3", Scheme::CodePage, {28593}, nullptr},
    {"ISO-8859-4", Scheme::CodePage, {28594}, nullptr},
    {"ISO-8859-5", Scheme::CodePage, {28595}, nullptr},
    {"ISO-8859-6", Scheme::CodePage, {28596}, nullptr},
    {"ISO-8859-7", Scheme::CodePage, {28597}, nullptr},
    {"ISO-8859-8", Scheme::CodePage, {28598}, nullptr},
    {"ISO-8859-13", Scheme::CodePage, {28603}, nullptr},
    {"ISO-8859-15", Scheme::CodePage, {28605}, nullptr},
    {"KOI8-R", Scheme::CodePage, {20866}, nullptr},
    {"KOI8-RU", Scheme::CodePage, {21866}, nullptr},
    {"MACINTOSH", Scheme::CodePage, {10000}, nullptr},
    {"CP874", Scheme::CodePage, {874}, nullptr},
    {"CP1250", Scheme::CodePage, {1250}, nullptr},
    {"CP1251", Scheme::CodePage, {1251}, nullptr},
    {"CP1252", Scheme::CodePage, {1252}, nullptr},
    {"CP1253", Scheme::CodePage, {1253}, nullptr},
    {"CP1254", Scheme::CodePage, {1254}, nullptr},
    {"CP1255", Scheme::CodePage, {1255}, nullptr},
    {"CP1256", Scheme::CodePage, {1256}, nullptr},
    {"CP1257", Scheme::CodePage, {1257}, nullptr},
    {"CP1258", Scheme::CodePage, {1258}, nullptr},
    {"MAC-CYRILLIC", Scheme::CodePage, {10007}, nullptr},
    // Without the GB18030 code page, its two-byte part (GBK) still reads.
    {"GB18030", Scheme::CodePage, {kGb18030, kGbk}, nullptr},
    {"GBK", Scheme::CodePage, {kGbk}, nullptr},
    {"BIG5-HKSCS", Scheme::CodePage, {950}, nullptr},
    {"EUC-JP", Scheme::CodePage, {kEucJp}, nullptr},
    {"WINDOWS-31J", Scheme::CodePage, {932}, nullptr},
    {"CP949", Scheme::CodePage, {949}, nullptr},
};

// The name must match exactly, case included. GB18030 tries page 54936 first and then 936; the
// page found here also decides how sequence_length measures characters later.
std::optional<Charset> charset_of(const char* name) {
  for (const auto& c : kCharsets) {
    if (std::strcmp(c.name, name) != 0) continue;
    // An empty list means the scheme needs nothing from the system, so the charset is available on
    // every Windows.
    if (c.code_pages.size() == 0) return Charset{c.scheme, 0, c.table};
    for (UINT cp : c.code_pages) {
      if (::IsValidCodePage(cp)) return Charset{c.scheme, cp, c.table};
    }
    // The name is known but none of its pages is installed. The caller gets the same answer as for
    // an unknown name.
    return std::nullopt;
  }
  return std::nullopt;
}

// Where the next character of a multi-byte code page ends: its length, 0 when the bytes left are
// too few, or -1 when they cannot start one.
int sequence_length(UINT cp, std::string_view in) {
  // The input must not be empty; decode_code_page checks that before each call.
  auto b0 = static_cast<unsigned char>(in[0]);
  // GB18030 characters take one, two or four bytes, which a plain lead-byte test cannot tell
  // apart, so they are measured here.
  if (cp == kGb18030) {
    if (b0 < 0x80) return 1;
    if (b0 == 0x80 || b0 == 0xFF) return -1;
    if (in.size() < 2) return 0;
    auto b1 = static_cast<unsigned char>(in[1]);
    // A second byte from 0x30 to 0x39 marks the four-byte form: 81 30 81 30 gives 4, and its first
    // three bytes alone give 0. With 81 40 the length is 2. The remaining bytes are not checked
    // here; a bad one makes decode_one fail.
    if (b1 >= 0x30 && b1 <= 0x39) return in.size() < 4 ? 0 : 4;
    return 2;
  }
  // A lead byte without its partner is cut, not wrong. Single-byte pages such as 1252 have no lead
  // bytes, so each of their bytes is a character.
  if (::IsDBCSLeadByteEx(cp, b0)) return in.size() < 2 ? 0 : 2;
  return 1;
}

// One character of a code page as UTF-8; false when the bytes are not one.
bool decode_one(UINT cp, const char* bytes, int len, std::string& out) {
  // One character may need two units, a surrogate pair, as those outside the basic plane do in
  // GB18030.
  wchar_t units[4];
  // Without MB_ERR_INVALID_CHARS the system would replace or drop bad bytes and report success,
  // and malformed input would go unnoticed.
  int n = ::MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, bytes, len, units, 4);
  if (n <= 0) return false;
  out += win::narrow(std::wstring_view(units, static_cast<std::size_t>(n)));
  return true;
}

// A character is removed from the input only once it has been written. On Incomplete or Malformed
// the input therefore begins at the offending sequence and the output holds everything before it.
// In page 932, "A" followed by a lone 0x82 writes "A", leaves 0x82 and returns Incomplete.
ConvertOutcome decode_code_page(UINT cp, std::string_view& in, std::string& out) {
  while (!in.empty()) {
    int len = sequence_length(cp, in);
    if (len == 0) return ConvertOutcome::Incomplete;
    if (len < 0 || !decode_one(cp, in.data(), len, out)) return ConvertOutcome::Malformed;
    in.remove_prefix(static_cast<std::size_t>(len));
  }
  return ConvertOutcome::Done;
}

// Needs at least two bytes. The bytes 41 00 are 0x0041 in little-endian order and 0x4100 in
// big-endian order.
char16_t utf16_unit(Scheme scheme, std::string_view in) {
  auto a = static_cast<unsigned char>(in[0]);
  auto b = static_cast<unsigned char>(in[1]);
  return scheme == Scheme::Utf16Le ? static_cast<char16_t>(a | (b << 8)) : static_cast<char16_t>((a << 8) | b);
}

ConvertOutcome decode_utf16(Scheme scheme, std::string_view& in, std::string& out) {
  while (!in.empty()) {
    if (in.size() < 2) return ConvertOutcome::Incomplete;
    char16_t unit = utf16_unit(scheme, in);
    // A low surrogate is valid only after a high one, and that case is consumed as a pair below.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return ConvertOutcome::Malformed;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // The other half may still arrive, so the high surrogate stays in the input to be read again
      // together with it.
      if (in.size() < 4) return ConvertOutcome::Incomplete;
      char16_t low = utf16_unit(scheme, in.substr(2));
      if (low < 0xDC00 || low > 0xDFFF) return ConvertOutcome::Malformed;
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      utf8::append(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (low - 0xDC00));
      in.remove_prefix(4);
      continue;
    }
    utf8::append(out, unit);
    in.remove_prefix(2);
  }
  return ConvertOutcome::Done;
}

// This cannot fail: all 256 byte values have a character, either the byte's own value below 0xA0
// or a table entry.
ConvertOutcome decode_high_half(const HighHalf& table, std::string_view& in, std::string& out) {
  for (; !in.empty(); in.remove_prefix(1)) {
    auto b = static_cast<unsigned char>(in[0]);
    utf8::append(out, b < 0xA0 ? char32_t(b) : char32_t(table[b - 0xA0]));
  }
  return ConvertOutcome::Done;
}

// One code point of UTF-8 input in a code page; nothing when the code page cannot hold it.
std::optional<std::string> encode_one(UINT cp, char32_t c) {
  // wchar_t has 16 bits on Windows, so a code point from 0x10000 up is split into two surrogates:
  // 0x1F600 becomes D83D DE00.
  wchar_t units[2];
  int n = 1;
  if (c >= 0x10000) {
    units[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
    units[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    n = 2;
  } else {
    units[0] = static_cast<wchar_t>(c);
  }
  char bytes[16];
  BOOL substituted = FALSE;
  // GB18030 takes no flags and cannot report a substitution (it holds every character anyway).
  int m = cp == kGb18030 ? ::WideCharToMultiByte(cp, 0, units, n, bytes, sizeof bytes, nullptr, nullptr)
                         : ::WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, units, n, bytes, sizeof bytes, nullptr,
                                                 &substituted);
  // WC_NO_BEST_FIT_CHARS keeps the system from choosing a lookalike; it writes the default
  // character instead and sets the flag. Treating that as failure keeps a stray "?" from passing
  // as converted text.
  if (m <= 0 || substituted) return std::nullopt;
  return std::string(bytes, static_cast<std::size_t>(m));
}

// The inverse of utf16_unit: 0x0041 is written as 41 00 in little-endian order and 00 41 in
// big-endian order.
void put_utf16(Scheme scheme, char16_t unit, std::string& out) {
  const char hi = static_cast<char>(unit >> 8);
  const char lo = static_cast<char>(unit & 0xFF);
  out += scheme == Scheme::Utf16Le ? lo : hi;
  out += scheme == Scheme::Utf16Le ? hi : lo;
}

// Converts in one direction, fixed at construction, between UTF-8 and one charset. Only
// ISO-2022-JP carries state from one convert call to the next, so its text must go through the
// same object in order, with finish called after the last piece when encoding.
class Converter final : public CharsetConverter {
 public:
  Converter(Charset charset, bool decoding) : charset_(charset), decoding_(decoding) {}

  // When encoding, Malformed covers both broken UTF-8 and a valid character the charset cannot
  // hold. In either case the input is left starting at that character.
  ConvertOutcome convert(std::string_view& in, std::string& out) override {
    if (decoding_) return decode(in, out);
    while (!in.empty()) {
      char32_t c = 0;
      int len = utf8_sequence(in, c);
      if (len == 0) return ConvertOutcome::Incomplete;
      if (len < 0 || !encode(c, out)) return ConvertOutcome::Malformed;
      in.remove_prefix(static_cast<std::size_t>(len));
    }
    return ConvertOutcome::Done;
  }

  // Back to ASCII, the state in which ISO-2022-JP text begins, without writing an escape.
  void reset() override { jis_ = false; }

  // Encoded ISO-2022-JP text has to end in ASCII, so the closing escape is written if the last
  // character was a double-byte one. A second call adds nothing.
  void finish(std::string& out) override {
    if (jis_) out += "\x1B(B";
    jis_ = false;
  }

 private:
  ConvertOutcome decode(std::string_view& in, std::string& out) {
    switch (charset_.scheme) {
      case Scheme::Utf8: return decode_code_page(kUtf8, in, out);
      case Scheme::Utf16Le:
      case Scheme::Utf16Be: return decode_utf16(charset_.scheme, in, out);
      case Scheme::HighHalfTable: return decode_high_half(*charset_.table, in, out);
      case Scheme::Iso2022Jp: return decode_iso2022jp(in, out);
      case Scheme::CodePage: break;
    }
    return decode_code_page(charset_.code_page, in, out);
  }

  // Appends one character. On false nothing has been written and the shift state is unchanged, so
  // the caller can substitute something else and go on.
  bool encode(char32_t c, std::string& out) {
    switch (charset_.scheme) {
      case Scheme::Utf8: utf8::append(out, c); return true;
      case Scheme::Utf16Le:
      case Scheme::Utf16Be:
        if (c >= 0x10000) {
          put_utf16(charset_.scheme, static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)), out);
          put_utf16(charset_.scheme, static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)), out);
        } else {
          put_utf16(charset_.scheme, static_cast<char16_t>(c), out);
        }
        return true;
      case Scheme::HighHalfTable: return encode_high_half(c, out);
      case Scheme::Iso2022Jp: return encode_iso2022jp(c, out);
      case Scheme::CodePage: break;
    }
    auto bytes = encode_one(charset_.code_page, c);
    if (!bytes) return false;
    out += *bytes;
    return true;
  }

  bool encode_high_half(char32_t c, std::string& out) const {
    if (c < 0xA0) {
      out += static_cast<char>(c);
      return true;
    }
    // Searches the table backwards, from character to byte: U+20AC is entry 4 of ISO-8859-16 and
    // becomes 0xA4.
    for (std::size_t i = 0; i < charset_.table->size(); ++i) {
      if ((*charset_.table)[i] == c) {
        out += static_cast<char>(0xA0 + i);
        return true;
      }
    }
    return false;
  }

  // ASCII (ESC ( B, or JIS-Roman ESC ( J read as ASCII) and JIS X 0208 (ESC $ @ or ESC $ B), whose
  // byte pairs are EUC-JP's with the high bits cleared.
  ConvertOutcome decode_iso2022jp(std::string_view& in, std::string& out) {
    // The shift state survives between calls, so a piece of input may begin in the middle of a
    // double-byte run.
    while (!in.empty()) {
      auto b = static_cast<unsigned char>(in[0]);
      if (b == 0x1B) {
        // All the escapes read here are three bytes long. A shorter rest is left in place until
        // more arrives, even if its second byte already fits none of them.
        if (in.size() < 3) return ConvertOutcome::Incomplete;
        std::string_view esc = in.substr(0, 3);
        if (esc == "\x1B(B" || esc == "\x1B(J") {
          jis_ = false;
        } else if (esc == "\x1B$@" || esc == "\x1B$B") {
          jis_ = true;
        } else {
          return ConvertOutcome::Malformed;
        }
        in.remove_prefix(3);
        continue;
      }
      // ISO-2022-JP is a seven-bit encoding, so a high byte is wrong in either state.
      if (b >= 0x80) return ConvertOutcome::Malformed;
      // Control characters, space and DEL stand for themselves even in a double-byte run, and they
      // do not end it: after a newline the state is still JIS X 0208.
      if (!jis_ || b < 0x21 || b == 0x7F) {
        out += static_cast<char>(b);
        in.remove_prefix(1);
        continue;
      }
      if (in.size() < 2) return ConvertOutcome::Incomplete;
      auto b1 = static_cast<unsigned char>(in[1]);
      if (b1 < 0x21 || b1 > 0x7E) return ConvertOutcome::Malformed;
      // The pair 24 22 becomes A4 A2, which EUC-JP reads as U+3042.
      const char euc[2] = {static_cast<char>(b | 0x80), static_cast<char>(b1 | 0x80)};
      if (!decode_one(charset_.code_page, euc, 2, out)) return ConvertOutcome::Malformed;
      in.remove_prefix(2);
    }
    return ConvertOutcome::Done;
  }

  bool encode_iso2022jp(char32_t c, std::string& out) {
    if (c < 0x80) {
      // A literal escape character would be taken for the start of a shift sequence when the text
      // is read back.
      if (c == 0x1B) return false;
      if (jis_) out += "\x1B(B";
      jis_ = false;
      out += static_cast<char>(c);
      return true;
    }
    auto euc = encode_one(charset_.code_page, c);
    // Only JIS X 0208 pairs; EUC-JP's half-width kana (0x8E) and JIS X 0212 (0x8F) have no
    // place in ISO-2022-JP.
    if (!euc || euc->size() != 2 || static_cast<unsigned char>((*euc)[0]) < 0xA1 ||
        static_cast<unsigned char>((*euc)[1]) < 0xA1) {
      return false;
    }
    // The escape is written only on a change of state, and only after the character is known to be
    // encodable. "A" and then U+3042 give 41, 1B 24 42, 24 22, and finish adds 1B 28 42.
    if (!jis_) out += "\x1B$B";
    jis_ = true;
    out += static_cast<char>((*euc)[0] & 0x7F);
    out += static_cast<char>((*euc)[1] & 0x7F);
    return true;
  }

  // The side that is not UTF-8, whichever the direction.
  Charset charset_;
  bool decoding_;
  bool jis_ = false;  // ISO-2022-JP: in JIS X 0208, not ASCII
};

}  // namespace

std::unique_ptr<CharsetConverter> CharsetConverter::open(const char* to, const char* from) {
  // Only conversions to or from UTF-8 are asked for.
  const bool decoding = std::strcmp(to, "UTF-8") == 0;
  // Neither side is UTF-8, so there is no single charset to look up.
  if (!decoding && std::strcmp(from, "UTF-8") != 0) return nullptr;
  auto charset = charset_of(decoding ? from : to);
  // A null result means the name is not in the table or this system lacks its code page; callers
  // must check for it before converting.
  if (!charset) return nullptr;
  return std::make_unique<Converter>(*charset, decoding);
}

}  // namespace pelk
