// The readers of what an SFTP server sends, on whole, cut and lying packets: framing, VERSION,
// STATUS, ATTRS, HANDLE, NAME, DATA and the limits reply.
#include "engine/files/sftp_replies.h"

#include <gtest/gtest.h>

namespace pelk::sftp {
namespace {

// Builds a 32-bit number the way the wire carries it, high byte first: the shift runs 24, 16, 8,
// 0, so 261 (0x105) comes out as the bytes 00 00 01 05. The mask keeps one byte before the cast to
// char.
std::string u32(std::uint32_t v) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
  return out;
}
// High word first, then the low word, which the cast to 32 bits cuts out of v: 256 becomes 00 00
// 00 00 00 00 01 00.
std::string u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v >> 32)) + u32(static_cast<std::uint32_t>(v)); }
// A counted string: four length bytes, then the bytes themselves with no terminator. str("ab") is
// six bytes, and a NUL inside s is counted like any other byte.
std::string str(std::string_view s) { return u32(static_cast<std::uint32_t>(s.size())) + std::string(s); }
// The length counts the type byte and the rest but not itself, hence the + 1: eight bytes of rest
// give a length of 9 and a packet of 13 bytes.
std::string packet(std::uint8_t type, std::string_view rest) {
  return u32(static_cast<std::uint32_t>(rest.size() + 1)) + static_cast<char>(type) + std::string(rest);
}
// Stands in for what split_reply would hand over, so each reader can be tried alone. The reply
// views the body instead of copying it, so the string behind it has to live for as long as the
// reply is read. No test here checks the id 7.
ReplyView reply(std::uint8_t type, std::string_view body) { return ReplyView{type, 7, body}; }

// The one text shared by the readers for bytes that cannot be parsed. read_first_name has a second
// one, "no file", for a reply whose count can be read but whose name cannot.
const std::string kMalformed = "malformed SFTP reply";

TEST(SftpReplies, FramesWholePacketsOnly) {
  const std::string one = packet(kStatus, u32(7) + u32(kStatusOk));
  // next_frame has three outcomes: an error (refused), success without a frame (more bytes are
  // needed), and success with a frame. Both of the first two rows of meaning have no frame, so
  // refused tells them apart.
  struct Case {
    const char* name;
    std::string buffered;
    bool refused;
    std::optional<std::string> frame;
  };
  // The expected frame starts at the type byte, after the four length bytes. With a second packet
  // begun behind the first, 13 + 6 bytes are buffered and the frame is still just the first
  // packet's 9. The cap is inclusive: kMaxPacket waits for its body, kMaxPacket + 1 is refused at
  // once.
  const Case cases[] = {
      {"nothing yet", "", false, std::nullopt},
      {"length cut", std::string("\0\0\0", 3), false, std::nullopt},
      {"body cut", one.substr(0, one.size() - 1), false, std::nullopt},
      {"whole", one, false, one.substr(4)},
      {"whole with the next one behind it", one + one.substr(0, 6), false, one.substr(4)},
      {"one byte", u32(1) + "x", false, std::string("x")},
      {"zero length", u32(0) + "x", true, std::nullopt},
      // The cap holds before the body comes: a lying length never makes the client wait for 4 GiB.
      {"past the cap, no body", u32(kMaxPacket + 1), true, std::nullopt},
      {"largest length", u32(0xffffffffu) + "abc", true, std::nullopt},
      {"at the cap, body still coming", u32(kMaxPacket) + "abc", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = next_frame(c.buffered);
    if (c.refused) {
      ASSERT_FALSE(frame);
      EXPECT_EQ(frame.error().code, ErrorCode::Remote);
      EXPECT_EQ(frame.error().message, kMalformed);
      continue;
    }
    ASSERT_TRUE(frame) << frame.error().message;
    // The outer result says whether the stream can go on, the inner optional whether a whole
    // packet is there. Waiting must not look like an error, or a reply that arrives in two reads
    // would end the session.
    ASSERT_EQ(frame->has_value(), c.frame.has_value());
    if (c.frame) {
      EXPECT_EQ(**frame, *c.frame);
      // Pointer equality rules out a copy. The frame therefore holds only while the buffer is left
      // alone: a caller has to finish with it before it erases or appends bytes.
      EXPECT_EQ((*frame)->data(), c.buffered.data() + 4) << "the frame is a view into the buffer";
    }
  }
}

TEST(SftpReplies, ReadsTheVersionAndItsExtensions) {
  // Type byte and version number, five bytes in all. This packet has no request id, which is why
  // it goes to read_version and not through split_reply.
  const std::string head = std::string(1, static_cast<char>(kVersion)) + u32(3);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::string packet;
    bool ok;
    Pairs extensions;
  };
  // The five bytes of head are required; what follows is read pair by pair until one does not fit.
  // Pairs read before that point are kept, so a damaged tail costs extensions but not the
  // connection. In the "version cut" row two of the four version bytes are left.
  const Case cases[] = {
      {"bare", head, true, {}},
      {"two pairs", head + str("limits@openssh.com") + str("1") + str("posix-rename@openssh.com") + str("1"), true,
       {{"limits@openssh.com", "1"}, {"posix-rename@openssh.com", "1"}}},
      {"a pair cut short ends the list", head + str("a") + str("1") + str("b"), true, {{"a", "1"}}},
      {"a name longer than the packet ends the list", head + u32(0xffffffffu) + "xy", true, {}},
      {"a stray byte ends the list", head + str("a") + str("1") + "z", true, {{"a", "1"}}},
      {"a NUL inside a name is kept", head + str(std::string("a\0b", 3)) + str(""), true,
       {{std::string("a\0b", 3), ""}}},
      {"empty", "", false, {}},
      {"version cut", head.substr(0, 3), false, {}},
      {"another type", std::string(1, static_cast<char>(kStatus)) + u32(3), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto version = read_version(c.packet);
    ASSERT_EQ(version.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(version.error().message, kMalformed);
      continue;
    }
    EXPECT_EQ(version->version, 3u);
    // Compares the pairs in the order they were sent, with their values.
    EXPECT_EQ(version->extensions, c.extensions);
  }
}

TEST(SftpReplies, SplitsTypeIdAndBody) {
  // Four different id bytes expose a wrong byte order, which would read 0x04030201. The body keeps
  // its own length prefix, since its layout depends on the type and is left to the next reader.
  auto whole = split_reply(std::string(1, static_cast<char>(kHandle)) + u32(0x01020304) + str("h"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->type, kHandle);
  EXPECT_EQ(whole->id, 0x01020304u);
  EXPECT_EQ(whole->body, str("h"));
  // Five bytes, type and id, are the least that splits. An empty body is accepted here and judged
  // later: read_status refuses it for want of a code.
  auto bare = split_reply(std::string(1, static_cast<char>(kStatus)) + u32(9));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->body.empty());
  // Sizes 0, 1 and 4, the last being one byte short of a full id. The explicit 4 is needed because
  // the literal holds NULs, at which a plain std::string would stop.
  for (std::string cut : {std::string(), std::string(1, static_cast<char>(kStatus)), std::string("\x65\0\0\0", 4)}) {
    SCOPED_TRACE(cut.size());
    auto refused = split_reply(cut);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kMalformed);
  }
}

TEST(SftpReplies, ReadsStatusCodeAndText) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::uint32_t> code;  // none: malformed
    std::string text;
  };
  // The text falls back to a name for the code when the message is absent, empty or longer than
  // the body: code 4 with a claimed 1000 bytes and four present gives "Failure", and the code
  // survives. Bytes after the message, such as the "en" here, do not matter. Less than four bytes
  // of code is malformed.
  const Case cases[] = {
      {"code alone", u32(kStatusNoSuchFile), kStatusNoSuchFile, "No such file"},
      {"code and message", u32(4) + str("disk full") + str("en"), 4u, "disk full"},
      {"empty message", u32(kStatusPermissionDenied) + str(""), kStatusPermissionDenied, "Permission denied"},
      {"message longer than the body", u32(4) + u32(1000) + "disk", 4u, "Failure"},
      {"unknown code", u32(77), 77u, "error"},
      {"end of file", u32(kStatusEof), kStatusEof, "Eof"},
      {"ok", u32(kStatusOk) + str("Success"), kStatusOk, "Success"},
      {"ok without a message", u32(kStatusOk), kStatusOk, "Ok"},
      {"no code", "", std::nullopt, kMalformed},
      {"code cut", std::string("\0\0\0", 3), std::nullopt, kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = read_status(c.body);
    ASSERT_EQ(status.has_value(), c.code.has_value());
    if (c.code) {
      EXPECT_EQ(status->code, *c.code);
      EXPECT_EQ(status->message, c.text);
    }
    // status_error yields an Error for any of these bodies, even one whose code is OK ("Success"),
    // so it cannot be used to ask whether a request worked; status_outcome does that.
    const Error error = status_error(c.body);
    EXPECT_EQ(error.code, ErrorCode::Remote);
    EXPECT_EQ(error.message, c.text);
    // A request answered by status alone succeeds on OK only; a body without a code is no OK.
    auto outcome = status_outcome(c.body);
    // An empty optional compared with kStatusOk is false, so the two malformed rows expect a
    // failure here too.
    ASSERT_EQ(outcome.has_value(), c.code == kStatusOk);
    if (!outcome) {
      EXPECT_EQ(outcome.error().code, ErrorCode::Remote);
      EXPECT_EQ(outcome.error().message, c.text);
    }
  }
}

TEST(SftpReplies, ReadsAttributesFieldByField) {
  // The fields follow the flags in a fixed order: size, uid, gid, permissions, atime, mtime, then
  // a count of extended pairs and the pairs, 46 bytes in all. Neighbouring fields differ (1000 and
  // 1001, 1 and 2), so a swapped pair would show.
  const std::string full = u32(kAttrSize | kAttrUidGid | kAttrPermissions | kAttrTimes | kAttrExtended) + u64(256) +
                           u32(1000) + u32(1001) + u32(0100644) + u32(1) + u32(2) + u32(1) + str("k") + str("v");
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  // Each cut row sets a flag and leaves out some of what it promises. The name length 0xfffffffc
  // is chosen for its sum: with its own four prefix bytes it makes 2^32, which is 0 in 32 bits, so
  // an end check done in that width would let it through.
  const Case cases[] = {
      {"every field", full, true},
      {"flags cut", std::string("\0\0", 2), false},
      {"size cut", u32(kAttrSize) + u32(0), false},
      {"gid missing", u32(kAttrUidGid) + u32(1), false},
      {"permissions missing", u32(kAttrPermissions), false},
      {"mtime missing", u32(kAttrTimes) + u32(1), false},
      {"extended count missing", u32(kAttrExtended), false},
      {"more extended pairs than bytes", u32(kAttrExtended) + u32(0xffffffffu) + str("k") + str("v"), false},
      {"extended value past the end", u32(kAttrExtended) + u32(1) + str("k") + u32(1000) + "v", false},
      {"extended name past the end", u32(kAttrExtended) + u32(1) + u32(0xfffffffcu), false},
      {"unknown flags carry nothing", u32(0x00f0), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // pos is read and moved by parse_attrs. It has to stop right behind the last field, extended
    // pairs included (46 for full), because in a NAME reply the next entry begins there.
    std::size_t pos = 0;
    auto attrs = parse_attrs(c.bytes, pos);
    ASSERT_EQ(attrs.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(attrs.error().message, kMalformed);
      continue;
    }
    EXPECT_EQ(pos, c.bytes.size());
  }
  auto attrs = read_attrs(reply(kAttrs, full));
  ASSERT_TRUE(attrs);
  EXPECT_EQ(attrs->size, 256u);
  EXPECT_EQ(attrs->uid, 1000u);
  EXPECT_EQ(attrs->gid, 1001u);
  EXPECT_EQ(attrs->permissions, 0100644u);
  EXPECT_EQ(attrs->atime, 1u);
  EXPECT_EQ(attrs->mtime, 2u);
  // With no flag set, the four flag bytes are the whole body and none of the six fields may come
  // out set.
  auto none = read_attrs(reply(kAttrs, u32(0)));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->size || none->uid || none->gid || none->permissions || none->atime || none->mtime);
  // The same bytes under another type are refused, although they would parse.
  EXPECT_FALSE(read_attrs(reply(kName, full)));
  EXPECT_FALSE(read_attrs(reply(kAttrs, "")));
}

TEST(SftpReplies, ReadsNameEntriesAsSentAndRefusesLyingCounts) {
  const std::string size5 = u32(kAttrSize) + u64(5);
  const std::string none = u32(0);
  struct Case {
    const char* name;
    ReplyView reply;
    std::vector<std::string> names;  // empty with ok false: malformed
    bool ok;
  };
  // A NAME body is a count, then name, long name and attributes for each entry. These bodies are
  // named locals because the table's replies only point at them. The last entry alone has a size,
  // so finding "la" and 5 there shows that the entries before it were stepped over exactly.
  const std::string dots = u32(3) + str(".") + str("l.") + none + str("..") + str("l..") + none + str("a") + str("la") + size5;
  // The length 7 is spelled out because the literal alone would end at its NUL, leaving "a".
  const std::string nul = u32(1) + str(std::string("a\0/../b", 7)) + str("l") + none;
  const std::string controls = u32(1) + str("\x1b]0;x\x07\r\n\x7f") + str("l") + none;
  const std::string lying = u32(1000) + str("a") + str("la") + size5;
  // Over four billion entries claimed, one present. A reader that reserved room from the count
  // would ask for all that memory before noticing.
  const std::string huge = u32(0xffffffffu) + str("a") + str("la") + none;
  const std::string name_past_end = u32(1) + u32(0xfffffff0u) + "a";
  const std::string longname_past_end = u32(1) + str("a") + u32(50) + "short";
  const std::string attrs_cut = u32(1) + str("a") + str("la") + u32(kAttrSize) + u32(0);
  const std::string none_at_all = u32(0);
  // It is all or nothing: when a later entry is missing, the ones already read are not returned. A
  // count of 0 is a success with an empty list, where read_first_name reports "no file".
  const Case cases[] = {
      {"dot entries are the caller's to drop", reply(kName, dots), {".", "..", "a"}, true},
      // A name is kept whole, NUL and all: cut at the NUL it would pass a check its full bytes fail.
      {"a NUL inside a name", reply(kName, nul), {std::string("a\0/../b", 7)}, true},
      {"control bytes in a name", reply(kName, controls), {"\x1b]0;x\x07\r\n\x7f"}, true},
      {"a count larger than the entries", reply(kName, lying), {}, false},
      {"the largest count", reply(kName, huge), {}, false},
      {"a name past the packet end", reply(kName, name_past_end), {}, false},
      {"a long name past the packet end", reply(kName, longname_past_end), {}, false},
      {"attributes cut", reply(kName, attrs_cut), {}, false},
      {"no entries", reply(kName, none_at_all), {}, true},
      {"count cut", reply(kName, std::string_view("\0\0", 2)), {}, false},
      {"another type", reply(kAttrs, dots), {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = read_names(c.reply);
    ASSERT_EQ(entries.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(entries.error().message, kMalformed);
      continue;
    }
    std::vector<std::string> names;
    for (const NameEntry& entry : *entries) names.push_back(entry.name);
    EXPECT_EQ(names, c.names);
  }
  auto dotted = read_names(reply(kName, dots));
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->back().longname, "la");
  EXPECT_EQ(dotted->back().attrs.size, 5u);
}

TEST(SftpReplies, ReadsTheFirstName) {
  struct Case {
    const char* name;
    ReplyView reply;
    std::string expected;  // the name, or the error's text
    bool ok;
  };
  const std::string one = u32(1) + str("/home/u") + str("") + u32(0);
  const std::string zero = u32(0);
  const std::string cut = u32(1) + u32(100) + "/ho";
  const std::string with_nul = u32(1) + str(std::string("/a\0b", 4));
  // Count and name, with nothing behind them. read_first_name stops after the first name, so
  // neither a long name nor attributes are required, unlike in read_names.
  const std::string bare = u32(1) + str("x");
  // Two kinds of failure: a missing count or a wrong type is malformed, while a readable count
  // without a readable name is "no file". In the cut row 100 bytes are promised and three are
  // there.
  const Case cases[] = {
      {"one name", reply(kName, one), "/home/u", true},
      {"no attributes after the name", reply(kName, bare), "x", true},
      {"a NUL is kept", reply(kName, with_nul), std::string("/a\0b", 4), true},
      {"no names", reply(kName, zero), "no file", false},
      {"name past the end", reply(kName, cut), "no file", false},
      {"count cut", reply(kName, std::string_view("\0", 1)), kMalformed, false},
      {"another type", reply(kHandle, one), kMalformed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto name = read_first_name(c.reply);
    ASSERT_EQ(name.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*name, c.expected);
    } else {
      EXPECT_EQ(name.error().message, c.expected);
    }
  }
}

TEST(SftpReplies, ReadsHandlesDataAndLimits) {
  struct Case {
    const char* name;
    ReplyView reply;
    std::optional<std::string> handle;
  };
  // A handle is opaque bytes, so a NUL and a control byte have to come back unchanged.
  const std::string handle = str(std::string_view("h\0\x01", 3));
  const std::string cut = u32(9) + "abc";
  const Case handles[] = {
      {"a handle", reply(kHandle, handle), std::string("h\0\x01", 3)},
      {"empty", reply(kHandle, str("")), std::string()},
      {"cut", reply(kHandle, cut), std::nullopt},
      {"no length", reply(kHandle, ""), std::nullopt},
      {"another type", reply(kStatus, handle), std::nullopt},
  };
  for (const Case& c : handles) {
    SCOPED_TRACE(c.name);
    auto read = read_handle(c.reply);
    ASSERT_EQ(read.has_value(), c.handle.has_value());
    if (c.handle) {
      EXPECT_EQ(*read, *c.handle);
    }
  }

  struct DataCase {
    const char* name;
    std::string body;
    std::uint32_t length;
    std::optional<std::string> data;
  };
  // Two separate limits, each tried where the other cannot help. "abcd" is complete but exceeds
  // the 3 asked for. A claimed 10 with three bytes present is within the 100 asked for, so just
  // the packet's end can refuse it; the largest length is also asked for in full for the same
  // reason.
  const DataCase data[] = {
      {"what was asked", str("abc"), 3, std::string("abc")},
      {"less than asked", str("ab"), 3, std::string("ab")},
      {"nothing", str(""), 3, std::string()},
      {"more than asked", str("abcd"), 3, std::nullopt},
      {"a length past the packet end", u32(10) + "abc", 100, std::nullopt},
      {"the largest length", u32(0xffffffffu) + "abc", 0xffffffffu, std::nullopt},
      {"no length", "ab", 3, std::nullopt},
  };
  for (const DataCase& c : data) {
    SCOPED_TRACE(c.name);
    // The reply views c.body, which outlives the loop's pass, so the pointer check below compares
    // against the same bytes.
    auto read = read_data(reply(kData, c.body), c.length);
    ASSERT_EQ(read.has_value(), c.data.has_value());
    if (!c.data) {
      EXPECT_EQ(read.error().message, kMalformed);
      continue;
    }
    EXPECT_EQ(*read, *c.data);
    EXPECT_EQ(read->data(), c.body.data() + 4) << "the data is a view into the body";
  }
  EXPECT_FALSE(read_data(reply(kStatus, str("abc")), 3));

  // Four 64-bit numbers in the order packet, read, write, open handles. The 0 is passed on as
  // sent; the reader gives it no meaning. One byte less than these 32 is refused.
  const std::string limits = u64(262144) + u64(261120) + u64(261120) + u64(0);
  auto read = read_limits(reply(kExtendedReply, limits));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->max_packet, 262144u);
  EXPECT_EQ(read->max_read, 261120u);
  EXPECT_EQ(read->max_write, 261120u);
  EXPECT_EQ(read->max_open_handles, 0u);
  EXPECT_FALSE(read_limits(reply(kExtendedReply, std::string_view(limits).substr(0, limits.size() - 1))));
  EXPECT_FALSE(read_limits(reply(kStatus, limits)));
}

// The statvfs extension's eleven fields: the space a user may write is counted in fragments (in
// blocks when a server gives no fragment size), never past what 64 bits hold.
TEST(SftpReplies, ReadsFileSystemSpace) {
  // Blocks free (700) and blocks available (600) differ, as do the three file counts, so taking
  // the neighbouring field would change a result: the space must come from 600 and the files from
  // 10.
  const auto fields = [](std::uint64_t bsize, std::uint64_t frsize, std::uint64_t avail) {
    return u64(bsize) + u64(frsize) + u64(1000) + u64(700) + u64(avail) + u64(50) + u64(20) + u64(10) + u64(7) +
           u64(0) + u64(255);
  };
  struct Case {
    const char* name;
    ReplyView reply;
    std::optional<std::uint64_t> bytes;
  };
  // 600 fragments of 1024 are 614400 bytes; counted in 4096-byte blocks they would come out four
  // times too large.
  const std::string plain = fields(4096, 1024, 600);
  const std::string no_fragment = fields(4096, 0, 3);
  // UINT64_MAX / 2 is 2^63 - 1, and times 4096 that is far beyond 64 bits. A wrapped product would
  // be 2^64 - 4096, so the exact comparison with UINT64_MAX tells clamping from wrapping.
  const std::string huge = fields(4096, 4096, UINT64_MAX / 2);
  const Case cases[] = {
      {"fragments", reply(kExtendedReply, plain), 600u * 1024},
      {"no fragment size", reply(kExtendedReply, no_fragment), 3u * 4096},
      {"more than 64 bits hold", reply(kExtendedReply, huge), UINT64_MAX},
      {"cut", reply(kExtendedReply, std::string_view(plain).substr(0, plain.size() - 1)), std::nullopt},
      {"another type", reply(kStatus, plain), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_fs_space(c.reply);
    ASSERT_EQ(read.has_value(), c.bytes.has_value());
    if (!c.bytes) {
      EXPECT_EQ(read.error().message, kMalformed);
      continue;
    }
    EXPECT_EQ(read->bytes_available(), *c.bytes);
    EXPECT_EQ(read->files_available, 10u);
  }
}

}  // namespace
}  // namespace pelk::sftp
