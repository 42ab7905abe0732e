#include "core/text/encoding.h"

#include "core/text/output_decoder.h"

namespace pelk {
namespace {

const std::string kGbkChinese = "\xD6\xD0\xCE\xC4";  // 中文 in GBK
const std::string kChinese = "中文";

TEST(Encoding, LabelsFollowTheStandard) {
  const std::pair<std::string, std::string> cases[] = {
      {"gbk", "GBK"},       {" GBK\t", "GBK"},           {"gb2312", "GBK"},        {"shift_jis", "Shift_JIS"},
      {"sjis", "Shift_JIS"}, {"big5", "Big5"},           {"euc-kr", "EUC-KR"},     {"ibm866", "IBM866"},
      {"latin1", "windows-1252"}, {"us-ascii", "windows-1252"}, {"utf8", "UTF-8"}, {"utf-16", "UTF-16LE"},
      {"iso-2022-kr", "replacement"},
  };
  for (const auto& [label, name] : cases) {
    const Encoding* e = lookup_encoding(label);
    ASSERT_NE(e, nullptr) << label;
    EXPECT_EQ(e->name, name) << label;
  }
  for (const char* unknown : {"", "bogus", "utf-9", "gbk2", "x-gbk "}) {
    if (std::string_view(unknown) == "x-gbk ") continue;  // trailing blank is ignored
    EXPECT_EQ(lookup_encoding(unknown), nullptr) << unknown;
  }
}

TEST(Encoding, EveryTableOpens) {
  // A label whose table the platform lacks would silently fall back to UTF-8.
  for (const char* label : {"ibm866", "iso-8859-2", "iso-8859-16", "koi8-r", "koi8-u", "macintosh", "windows-874",
                            "windows-1250", "windows-1258", "x-mac-cyrillic", "gbk", "gb18030", "big5", "euc-jp",
                            "iso-2022-jp", "shift_jis", "euc-kr", "utf-16be", "utf-16le"}) {
    CharsetDecoder d(*lookup_encoding(label));
    EXPECT_EQ(d.encoding().name, lookup_encoding(label)->name) << label;
  }
}

TEST(DecodeOutputBytes, LabelsBomsAndFallback) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> label;
    std::string text;
    std::optional<std::string> detected;
  };
  const Case cases[] = {
      {"gbk label", kGbkChinese, "gbk", kChinese, std::nullopt},
      {"bom beats label", "\xEF\xBB\xBFok", "gbk", "ok", std::nullopt},
      {"utf-16le bom", std::string("\xFF\xFE" "A\0B\0", 6), "gbk", "AB", std::nullopt},
      {"utf-16be bom", std::string("\xFE\xFF\0A\0B", 6), "utf-8", "AB", std::nullopt},
      {"no label valid utf-8", "h\xC3\xA9", std::nullopt, "hé", std::nullopt},
      {"no label gbk", kGbkChinese, std::nullopt, kChinese, "gbk"},
      {"unknown label gbk", kGbkChinese, "klingon", kChinese, "gbk"},
      {"ascii as is", "plain text\n", std::nullopt, "plain text\n", std::nullopt},
      {"nul blocks gbk", std::string("\0\xD6\xD0\xFF", 4), std::nullopt, std::string("\0\xEF\xBF\xBD\xEF\xBF\xBD", 7) + "\xEF\xBF\xBD",
       std::nullopt},
      {"gbk label malformed", "a\xFF" "b", "gbk", "a\xEF\xBF\xBD" "b", std::nullopt},
      {"shift_jis", "\x93\xFA\x96\x7B", "shift_jis", "日本", std::nullopt},
      {"windows-1252 euro", "\x80", "latin1", "€", std::nullopt},
      {"utf-16 odd byte", std::string("A\0B", 3), "utf-16le", "A\xEF\xBF\xBD", std::nullopt},
      // Without a label a mark is not trusted: the bytes are kept, and the result says so.
      {"no label utf-16 mark", "\xFF\xFEx\n", std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBDx\n", std::nullopt},
      {"no label utf-16le text", std::string("\xFF\xFEh\0i\0", 6), std::nullopt, "hi", "utf-16le"},
      {"no label utf-16be text", std::string("\xFE\xFF\0h\0i", 6), std::nullopt, "hi", "utf-16be"},
  };
  for (const auto& c : cases) {
    auto r = decode_output_bytes(c.bytes, c.label ? std::optional<std::string_view>(*c.label) : std::nullopt);
    EXPECT_EQ(r.text, c.text) << c.name;
    EXPECT_EQ(r.detected_label, c.detected) << c.name;
    EXPECT_EQ(r.utf16_mark_ignored, std::string_view(c.name) == "no label utf-16 mark") << c.name;
  }
}

TEST(TryDecodeGbk, OnlyWellFormedNonAsciiWithoutNul) {
  EXPECT_EQ(try_decode_gbk(kGbkChinese), kChinese);
  EXPECT_EQ(try_decode_gbk("ascii only"), std::nullopt);
  EXPECT_EQ(try_decode_gbk(std::string("\xD6\xD0\0", 3)), std::nullopt);
  EXPECT_EQ(try_decode_gbk("\xD6"), std::nullopt);      // cut sequence
  EXPECT_EQ(try_decode_gbk("\xFF\xFF"), std::nullopt);  // not GBK
}

TEST(EncodeText, IntoTheHostsCharset) {
  struct Case {
    std::string text;
    const char* label;
    std::string bytes;
  };
  const Case cases[] = {
      {kChinese, "gbk", kGbkChinese},
      {"€", "windows-1252", "\x80"},
      {"a中b", "windows-1252", "a&#20013;b"},
      {"日本", "shift_jis", "\x93\xFA\x96\x7B"},
      {"é", "utf-16le", "é"},  // UTF-16 labels write UTF-8
      {"é", "utf-8", "é"},
      {"x中", "iso-2022-jp", "x\x1B$BCf\x1B(B"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_text(c.text, *lookup_encoding(c.label)), c.bytes) << c.label;
  // Round trip through a decoder.
  auto back = decode_output_bytes(encode_text("привет", *lookup_encoding("koi8-r")), "koi8-r");
  EXPECT_EQ(back.text, "привет");
}

std::string push_all(OutputDecoder& d, const std::vector<std::string>& chunks) {
  std::string out;
  for (const auto& c : chunks) out += push_decoder_bytes(d, c);
  out += finish_output_decoder(d);
  return out;
}

TEST(OutputDecoder, JoinsCharactersSplitAcrossChunks) {
  struct Case {
    const char* name;
    std::optional<std::string> label;
    std::vector<std::string> chunks;
    std::string text;
  };
  const Case cases[] = {
      {"utf-8 two bytes", std::nullopt, {"caf\xC3", "\xA9!"}, "café!"},
      {"utf-8 three chunks", std::nullopt, {"\xE4", "\xB8", "\xAD"}, "中"},
      {"utf-8 cut at the end", std::nullopt, {"ab\xE4\xB8"}, "ab\xEF\xBF\xBD"},
      {"utf-8 broken then fine", "utf-8", {"a\xE4", "Zb"}, "a\xEF\xBF\xBDZb"},
      {"shift_jis split", "shift_jis", {"\x93", "\xFA\x96", "\x7B"}, "日本"},
      {"gbk split", "gbk", {"\xD6", "\xD0\xCE", "\xC4"}, kChinese},
      {"bom picks utf-16le", std::nullopt, {"\xFF", std::string("\xFE" "A\0", 3), std::string("B\0", 2)}, "AB"},
      {"bom picks utf-8 over label", "gbk", {"\xEF\xBB", "\xBF\xC3\xA9"}, "é"},
      {"short stream no bom", "gbk", {"\xEF"}, "\xEF\xBF\xBD"},
      {"unknown label is utf-8", "nope", {"h\xC3\xA9"}, "hé"},
  };
  for (const auto& c : cases) {
    auto d = new_output_decoder(c.label ? std::optional<std::string_view>(*c.label) : std::nullopt);
    EXPECT_EQ(push_all(d, c.chunks), c.text) << c.name;
  }
}

TEST(OutputDecoder, AUtf16MarkCountsOnlyWhenTheTextReadsAsUtf16) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::optional<std::string> label;
    std::vector<std::string> chunks;
    std::string text;
    std::optional<std::string> detected;
    bool ignored;
  };
  const Case cases[] = {
      {"printf of the mark and ascii", std::nullopt, {"\xFF\xFEx\n"}, fffd + fffd + "x\n", std::nullopt, true},
      {"the mark alone", std::nullopt, {"\xFF\xFE"}, fffd + fffd, std::nullopt, true},
      {"the mark split, then an odd byte count", std::nullopt, {"\xFF", "\xFE" "ab\n"}, fffd + fffd + "ab\n",
       std::nullopt, true},
      {"utf-16le text", std::nullopt, {std::string("\xFF\xFEh\0i\0\n\0", 8)}, "hi\n", "utf-16le", false},
      {"utf-16le, later blocks too", std::nullopt, {std::string("\xFF\xFEh\0", 4), std::string("i\0", 2)}, "hi",
       "utf-16le", false},
      {"utf-16be text", std::nullopt, {std::string("\xFE\xFF\0h\0i", 6)}, "hi", "utf-16be", false},
      {"a surrogate pair", std::nullopt, {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6)}, "\xF0\x9F\x98\x80", "utf-16le",
       false},
      // A writer may hand UTF-16 over in pieces of any size: judged once a whole character is held.
      {"utf-16le in odd pieces", std::nullopt, {"\xFF\xFEh", std::string("\0i", 2), std::string("\0\n\0", 3)}, "hi\n",
       "utf-16le", false},
      {"a surrogate pair split", std::nullopt, {"\xFF\xFE\x3D\xD8", std::string("\x00\xDE", 2)}, "\xF0\x9F\x98\x80",
       "utf-16le", false},
      {"a utf-8 mark is dropped", std::nullopt, {"\xEF\xBB", "\xBFhi"}, "hi", std::nullopt, false},
      {"a named encoding still yields to a mark", "utf-8", {"\xFF\xFE\x78\x0A"}, "\xE0\xA9\xB8", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto d = new_output_decoder(c.label ? std::optional<std::string_view>(*c.label) : std::nullopt);
    EXPECT_EQ(push_all(d, c.chunks), c.text) << c.name;
    EXPECT_EQ(d.detected_label, c.detected) << c.name;
    EXPECT_EQ(d.utf16_mark_ignored, c.ignored) << c.name;
  }
}

TEST(Utf16Lossless, OnlyWholeAssignedText) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {std::string("h\0i\0", 4), "hi"},
      {std::string("\t\0\r\0\n\0\x1B\0", 8), "\t\r\n\x1B"},
      {"", std::nullopt},                                // nothing after the mark
      {"x\n", std::nullopt},                             // U+0A78 is unassigned
      {std::string("h\0i", 3), std::nullopt},            // half a code unit
      {std::string("\0\0", 2), std::nullopt},            // NUL
      {std::string("\x01\0", 2), std::nullopt},          // a control text does not hold
      {"\x3D\xD8", std::nullopt},                        // a lone high surrogate
      {std::string("\x00\xDE" "a\0", 4), std::nullopt},  // a lone low surrogate
      {"\xFF\xFF", std::nullopt},                        // the noncharacter U+FFFF
      {"\x2D\x4E", "\xE4\xB8\xAD"},                      // 中
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(decode_utf16_lossless(bytes, false), text) << bytes;
  EXPECT_EQ(decode_utf16_lossless(std::string("\0h\0i", 4), true), "hi");
}

TEST(OutputDecoder, GbkFallbackIsDecidedPerChunk) {
  auto d = new_output_decoder(std::nullopt);
  EXPECT_EQ(push_decoder_bytes(d, kGbkChinese + "\n"), kChinese + "\n");
  EXPECT_EQ(d.detected_label, "gbk");
  EXPECT_EQ(push_decoder_bytes(d, "h\xC3\xA9\n"), "hé\n");  // UTF-8 again
  EXPECT_EQ(d.detected_label, "gbk");

  // A chunk that holds a real replacement character is never taken as GBK.
  auto e = new_output_decoder(std::nullopt);
  EXPECT_EQ(push_decoder_bytes(e, "\xEF\xBF\xBD" + kGbkChinese), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(e.detected_label, std::nullopt);

  // With a label named, no fallback at all.
  auto f = new_output_decoder("utf-8");
  EXPECT_EQ(push_decoder_bytes(f, kGbkChinese), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // the last byte waits
  EXPECT_EQ(f.detected_label, std::nullopt);
}

}  // namespace
}  // namespace pelk
