// The copy engine's path and pattern texts.
#include "engine/transfer/copy_paths.h"

#include <gtest/gtest.h>

namespace pelk::transfer {
namespace {

// These calls pass no PathRule. In this form base_name still splits at backslashes, so
// "C:\dir\f.txt" gives "f.txt". Trailing separators never yield an empty last segment: "a/b/" has
// parent "a" and base name "b", and "a//" joined with "x" gives "a/x" with one slash. A name
// without a folder has the parent ".", and joining onto "." adds no prefix, so splitting a bare
// name and joining it again gives the same name back.
TEST(CopyPaths, JoinParentBaseAndPart) {
  EXPECT_EQ(join_path("/", "x"), "/x");
  EXPECT_EQ(join_path(".", "x"), "x");
  EXPECT_EQ(join_path("a//", "x"), "a/x");
  EXPECT_EQ(parent_path("/a"), "/");
  EXPECT_EQ(parent_path("a"), ".");
  EXPECT_EQ(parent_path("a/b/"), "a");
  EXPECT_EQ(base_name("a/b/"), "b");
  EXPECT_EQ(base_name("C:\\dir\\f.txt"), "f.txt");
  // The partial file lies in the destination's own folder, with a dot in front and the suffix
  // behind, so the last step of a copy is a rename inside one folder.
  EXPECT_EQ(part_path("/srv/a.txt"), "/srv/.a.txt.pelk-part");
  EXPECT_EQ(part_path("a.txt"), ".a.txt.pelk-part");
  // An empty path and "~" both become ".", and "~/x" loses its "~/", because no shell expands a
  // tilde here; the relative path that remains is left to the host to resolve.
  EXPECT_EQ(remote_open_path(""), ".");
  EXPECT_EQ(remote_open_path("~"), ".");
  EXPECT_EQ(remote_open_path("~/x"), "x");
  EXPECT_TRUE(is_contents_only("app/."));
  EXPECT_FALSE(is_contents_only("app/.x"));
  // The closing "." goes together with the separator before it, except where that separator is the
  // root itself: "/." stays "/" and "C:\." stays "C:\", while "C:\app\." becomes "C:\app". A path
  // without the closing dot comes back as it was.
  const std::pair<const char*, const char*> folders[] = {{"app/.", "app"}, {"/.", "/"},         {".", "."},
                                                          {"C:\\.", "C:\\"}, {"C:\\app\\.", "C:\\app"}, {"app", "app"}};
  for (const auto& [given, folder] : folders) EXPECT_EQ(contents_folder(given), folder) << given;
  // Doubled slashes, "." segments and a trailing slash drop out, and what would become empty turns
  // into ".". A dot that begins a longer name is kept, as in "/a/.b".
  const std::pair<const char*, const char*> spellings[] = {{"/a//b/./c/", "/a/b/c"}, {"a/.", "a"}, {"/.", "/"},
                                                            {"./", "."},           {"", "."},    {"/a/.b", "/a/.b"}};
  for (const auto& [given, plain] : spellings) EXPECT_EQ(plain_path(given), plain) << given;
}

// A partial file's name fits wherever its destination's name fits (255 bytes), stays the same
// for the same destination (a copy run again resumes it), and ends in the suffix listings skip.
TEST(CopyPaths, APartialNameFitsBesideTheLongestName) {
  // Two bytes in UTF-8: 0xC3 leads and 0xA9 continues it. A cut between them would leave half a
  // character at the end of the partial name.
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string name;
    bool shortened;
  };
  // The leading dot and ".pelk-part" take 11 bytes, so 244 is the longest name that fits whole
  // (244 + 11 = 255) and 245 is the first that must be shortened. The last row is 199 + 2 + 54 =
  // 255 bytes long.
  const Case cases[] = {
      {std::string(244, 'a'), false},  // ".{244}.pelk-part" is 255 bytes
      {std::string(245, 'a'), true},
      {std::string(255, 'b'), true},
      {std::string(199, 'c') + e_acute + std::string(54, 'c'), true},  // a cut would split the e-acute
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    const std::string part = part_path("/srv/" + c.name);
    ASSERT_TRUE(part.starts_with("/srv/.")) << part;
    // Drops the five bytes of "/srv/", since the 255-byte limit counts for one name and not for
    // the whole path.
    const std::string name = part.substr(5);
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(name.ends_with(".pelk-part"));
    EXPECT_EQ(part_path("/srv/" + c.name), part);
    if (!c.shortened) {
      EXPECT_EQ(name, "." + c.name + ".pelk-part");
      continue;
    }
    // A '~' ends the kept start of a shortened name. None of the names in the table holds one, so
    // the first '~' found is that mark.
    EXPECT_NE(name.find('~'), std::string::npos) << name;
    // Only whole characters of the destination's name are kept.
    const std::string kept = name.substr(1, name.find('~') - 1);
    EXPECT_TRUE(c.name.starts_with(kept));
    // Continuation bytes in UTF-8 have the form 10xxxxxx, so masking with 0xC0 gives 0x80 for
    // them. Had the cut split the e-acute, the first byte left out would be 0xA9, and 0xA9 & 0xC0
    // is 0x80.
    EXPECT_NE(static_cast<unsigned char>(c.name[kept.size()]) & 0xC0, 0x80);
  }
  // Two long names with the same start get partial files of their own.
  EXPECT_NE(part_path(std::string(250, 'x') + "1"), part_path(std::string(250, 'x') + "2"));
}

TEST(CopyPaths, OnlyPlainSegmentsMayComeFromAListing) {
  struct Case {
    std::string name;
    bool plain;
  };
  // A listed name gets joined to a folder, so one holding a slash, or equal to "..", could lead
  // out of that folder. The length given with "a\0b" keeps the NUL inside the string; without it
  // the text would end at "a" and count as plain. "..a" shows that leading dots alone do no harm.
  const Case cases[] = {{"a.txt", true}, {"..", false}, {".", false},     {"", false},
                        {"a/b", false},  {"/etc", false}, {std::string("a\0b", 3), false}, {"..a", true}};
  for (const auto& c : cases) EXPECT_EQ(is_plain_segment(c.name), c.plain) << c.name;
}

// This machine's side of a Windows build: both separators split, a backslash joins, a drive root
// stays whole, and only names Windows can hold as one file are plain.
TEST(CopyPaths, WindowsRulesForTheLocalSide) {
  constexpr auto W = PathRule::Windows;
  struct Joined {
    std::string base, name, out;
  };
  // Trailing separators of the base are cut and one backslash is put in, while separators inside
  // the base stay as written: "C:/work//" gives "C:/work\a". A bare "C:" also gets the backslash,
  // because "C:a" on Windows means a file in the drive's current folder, not in its root.
  const Joined joins[] = {
      {"C:\\work", "a.txt", "C:\\work\\a.txt"}, {"C:\\work\\", "a", "C:\\work\\a"}, {"C:/work//", "a", "C:/work\\a"},
      {"C:\\", "a", "C:\\a"},                   {"C:", "a", "C:\\a"},               {".", "a", "a"},
      {"\\\\srv\\share", "a", "\\\\srv\\share\\a"},
  };
  for (const auto& j : joins) EXPECT_EQ(join_path(W, j.base, j.name), j.out) << j.base;
  struct Parent {
    std::string path, parent;
  };
  // A root is its own parent, so climbing upward ends there instead of at an empty text. "C:x.txt"
  // has no separator, yet its drive must not be lost, so its parent is "C:" and not ".".
  const Parent parents[] = {
      {"C:\\work\\a.txt", "C:\\work"}, {"C:\\work\\out\\", "C:\\work"}, {"C:/work/a", "C:/work"}, {"C:\\a", "C:\\"},
      {"C:\\", "C:\\"},                {"C:", "C:"},                    {"a.txt", "."},           {"\\a", "\\"},
      {"C:x.txt", "C:"},
  };
  for (const auto& p : parents) EXPECT_EQ(parent_path(W, p.path), p.parent) << p.path;
  EXPECT_EQ(part_path(W, "C:\\work\\a.txt"), "C:\\work\\.a.txt.pelk-part");
  EXPECT_EQ(part_path(W, "C:/work/a.txt"), "C:/work\\.a.txt.pelk-part");
  EXPECT_EQ(part_path(W, "C:\\a.txt"), "C:\\.a.txt.pelk-part");
  EXPECT_EQ(part_path(W, "a.txt"), ".a.txt.pelk-part");
  // The POSIX rule is unchanged by the Windows one: a backslash is part of a host's name.
  EXPECT_EQ(parent_path(PathRule::Posix, "/srv/a\\b"), "/srv");
  EXPECT_EQ(join_path(PathRule::Posix, "/srv/", "a\\b"), "/srv/a\\b");

  struct Name {
    std::string name;
    bool plain;
  };
  // Device names are refused in any letter case and also with an extension, since Windows takes
  // "nul.txt" for the device too; in "CON .x" the blank before the dot does not hide it. COM and
  // LPT count with a single digit, so "COM10" is an ordinary name, as is "CONSOLE", which merely
  // starts like a device. A closing dot or blank is refused because Windows drops it, and the file
  // would land under another name.
  const Name names[] = {
      {"a.txt", true},   {"a\\b", false},   {"a:b", false},      {"12:00.log", false}, {"a?", false},
      {"a*", false},     {"a|b", false},    {"\"q\"", false},    {"<a>", false},       {"tab\there", false},
      {"dot.", false},   {"blank ", false}, {"NUL", false},      {"nul.txt", false},   {"Com1", false},
      {"LPT9.log", false}, {"CON .x", false}, {"CONSOLE", true}, {"COM10", true},      {"nullable", true},
      {"..", false},     {"a/b", false},    {".hidden", true},
  };
  for (const auto& n : names) {
    EXPECT_EQ(is_plain_segment(W, n.name), n.plain) << n.name;
    // Every name plain here is plain on a host.
    if (n.plain) {
      EXPECT_TRUE(is_plain_segment(PathRule::Posix, n.name)) << n.name;
    }
  }
  // The reverse does not hold: a host may have names that this side of a Windows build cannot
  // store.
  EXPECT_TRUE(is_plain_segment(PathRule::Posix, "a\\b:c?"));
}

TEST(CopyPaths, ExcludePatterns) {
  struct Case {
    std::string pattern;
    std::string rel;
    bool is_dir;
    bool excluded;
  };
  // A trailing slash limits a pattern to folders, and a leading one ties it to the top, so "/x"
  // misses "a/x". Without the leading slash a pattern may also match further down, as "build/out"
  // does in "p/build/out". A single star, a "?" and a class all stop at a slash, even a class that
  // lists it: "a[/]b" misses "a/b". Inside a class, a "]" in first place and a "-" in last place
  // stand for themselves.
  const Case cases[] = {
      {"dir/", "x/dir", true, true},    {"dir/", "dir", false, false}, {"/x", "x", false, true},
      {"/x", "a/x", false, false},      {"*.log", "a/b/c.log", false, true}, {"**/x", "x", false, true},
      {"**/x", "a/x", false, true},     {"a/*", "a/b", false, true},   {"a/*", "a/b/c", false, false},
      {"a/**", "a/b/c", false, true},   {"build/out", "p/build/out", true, true}, {"?", "/", false, false},
      {"[ab]/tmp", "a/tmp", true, true}, {"[ab]/tmp", "x/b/tmp", true, true}, {"[ab]/tmp", "c/tmp", true, false},
      {"*.[ch]", "src/x.c", false, true}, {"*.[ch]", "src/x.o", false, false}, {"v[0-9]", "v7", true, true},
      {"v[0-9]", "vx", true, false},    {"[!a]*", "abc", false, false}, {"[!a]*", "bcd", false, true},
      {"[^a]x", "bx", false, true},     {"[]]x", "]x", false, true},  {"a[/]b", "a/b", false, false},
      {"[a-]", "-", false, true},
      // The "/" right after "**" belongs to it: "**/x" is "**x", so a match need not start a segment,
      // and a pattern with an inner slash meets the same through its "**/" retry.
      {"**/x", "ax", false, true},      {"**/x", "a/bx", false, true}, {"**/x", "x/y", false, false},
      {"**/tmp", "a/tmp", true, true},  {"**/tmp", "atmp", true, true}, {"**/tmp", "tmpa", true, false},
      {"b/c", "ab/c", false, true},     {"b/c", "a/b/c", false, true}, {"b/c", "b/cd", false, false},
      {"a/**/b", "a/b", false, true},   {"a/**/b", "a/xb", false, true}, {"a/**/b", "a/x/y/b", false, true},
      {"a/**/b", "ab", false, false},   {"/**/x", "ax", false, true},  {"[ab]/tmp", "xb/tmp", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_excluded({c.pattern}, c.rel, c.is_dir), c.excluded) << c.pattern << " " << c.rel;
  }
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("", ""));
  EXPECT_FALSE(glob_match("?", "/"));
  // A "**" or "**/" that ends the pattern takes whatever is left, nothing included.
  const std::pair<std::string, std::string> rest_matches[] = {
      {"**", ""}, {"**/", ""}, {"a**/", "a"}, {"a**/", "a/b/c"}, {"**/**", "x/y"}, {"**/*", "x/y"},
  };
  for (const auto& [pattern, text] : rest_matches) EXPECT_TRUE(glob_match(pattern, text)) << pattern << " " << text;
  EXPECT_FALSE(glob_match("**/?", ""));
  EXPECT_FALSE(glob_match("**//", "a"));
  EXPECT_TRUE(glob_match("**//", "a/"));
}

TEST(CopyPaths, ExcludePatternsThatCannotBeReadAreRefused) {
  struct Case {
    std::string pattern;
    const char* error;  // nullptr: accepted
  };
  // In "[]" the "]" comes first and so is a member of the class, which leaves the class open. A
  // colon by itself is an ordinary member, so "[:;]" passes; it is the "[:" inside a class that is
  // refused.
  const Case cases[] = {
      {"[ab]/tmp", nullptr},
      {"[:;]", nullptr},
      {"*.log", nullptr},
      {"[ab", "--exclude '[ab': '[' opens a character class that is never closed with ']'"},
      {"x/[]", "never closed"},
      {"[[:alpha:]]*", "named character classes such as [:alpha:] are not supported"},
  };
  for (const auto& c : cases) {
    // A readable pattern goes first, so the check has to look beyond the first entry to find the
    // bad one.
    auto checked = check_exclude_patterns({"*.tmp", c.pattern});
    if (!c.error) {
      EXPECT_TRUE(checked) << c.pattern;
      continue;
    }
    ASSERT_FALSE(checked) << c.pattern;
    EXPECT_EQ(checked.error().code, ErrorCode::Usage);
    EXPECT_NE(checked.error().message.find(c.error), std::string::npos) << checked.error().message;
  }
}

TEST(CopyPaths, TreeDigestAndChangedList) {
  // sha256 of the empty text.
  EXPECT_EQ(tree_sha256({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  CopyResult result;
  // One line more than the 50 that are kept, so the rest is counted in changed_more and not lost
  // silently.
  std::vector<std::string> lines(51, "+ x");
  keep_first_changed(result, lines);
  EXPECT_EQ(result.changed.size(), 50u);
  EXPECT_EQ(result.changed_more, 1u);
}

}  // namespace
}  // namespace pelk::transfer

#include "engine/files/file_helpers.h"
#include "engine/transfer/copy_engine.h"
#include "engine/transfer/remote_hashes.h"

namespace pelk::transfer {
namespace {

TEST(CopyScripts, WireTextsAreExact) {
  // The host's shell runs these texts as they stand, so they are compared byte for byte: a changed
  // quote or a lost "--" could alter what happens to a file name with blanks or a leading dash.
  const std::string prelude(kHashPrelude);
  // The part name is cleared first and a link at the destination is never written through or
  // moved into (GNU mv -T, else the link removed first, a folder refused).
  const std::string replace_name =
      R"x(pelk_mv() { if mv -fT -- "$1" "$2" 2>/dev/null; then return 0; fi; if [ -L "$2" ]; then rm -f -- "$2" || return 1; elif [ -d "$2" ]; then echo "$2: is a directory" >&2; return 1; fi; mv -f -- "$1" "$2"; }; )x";
  // The partial file of the moment goes however the script ends, and before what it prints.
  const std::string loop_head =
      replace_name +
      R"x(w=; trap '' PIPE; trap '[ -z "$w" ] || rm -f -- "$w"' EXIT; trap 'exit 129' HUP; trap 'exit 130' INT; trap 'exit 143' TERM; )x"
      R"x(while IFS= read -r s && IFS= read -r d && IFS= read -r t && IFS= read -r m; do w=$t; rm -f -- "$t"; if [ -f "$d" ] && [ ! -L "$d" ]; then cp -p -- "$d" "$t" && { [ -z "$m" ] || chmod u+rw "$t"; } && cat -- "$s" > "$t" && touch -r "$s" "$t" && { [ -z "$m" ] || chmod "$m" "$t"; }; else cp -p -- "$s" "$t"; fi || { rm -f "$t"; echo "ERR $d"; continue; }; )x";
  // w is emptied once the rename has succeeded, so the EXIT trap has nothing left to remove. The
  // digest is taken from the destination after the move, so the OK line tells what really stands
  // there.
  const std::string loop_tail =
      R"x(if pelk_mv "$t" "$d"; then w=; printf 'OK %s %s\n' "$(h "$d")" "$d"; else rm -f -- "$t"; echo "ERR $d"; fi; done)x";
  EXPECT_EQ(same_host_copy_script(std::nullopt), prelude + loop_head + loop_tail);
  // The mode is written in octal and set on the partial file before the rename, so the destination
  // never appears with other bits. If chmod fails, the partial file goes, an ERR line names the
  // destination, and the loop takes the next file.
  EXPECT_EQ(same_host_copy_script(0644),
            prelude + loop_head + R"x(chmod 644 "$t" || { rm -f "$t"; echo "ERR $d"; continue; }; )x" + loop_tail);
  // With sha256sum present, names go through xargs in batches under a marker line; otherwise a
  // loop hashes one file at a time. Where the tool does not call itself GNU, names with a line
  // feed are skipped. The "x" printed after that line feed and then cut off is needed because
  // command substitution strips trailing line feeds.
  EXPECT_EQ(hash_files_script(),
            prelude +
                R"x(if command -v sha256sum >/dev/null 2>&1; then case "$(sha256sum --version </dev/null 2>/dev/null)" in *GNU*) PELK_NL= ;; *) PELK_NL=$(printf '\nx'); PELK_NL=${PELK_NL%x} ;; esac; export PELK_NL; echo '#sha256sum'; )x"
                R"x(xargs -0 sh -c 'for f do if [ -n "$PELK_NL" ]; then case $f in *"$PELK_NL"*) continue ;; esac; fi; [ -f "$f" ] && printf "%s\0" "$f"; done' sh | xargs -0 sha256sum --; )x"
                R"x(else tr '\0' '\n' | while IFS= read -r f; do [ -f "$f" ] && printf '%s %s\n' "$(h "$f")" "$f"; done; fi)x");
}

TEST(RemoteHashes, InputNamesEveryPathOnceEndedByNul) {
  // The lone "-" is sent as "./-", since sha256sum would read its standard input for "-". "-x"
  // needs no such change, as the script puts "--" before the names. The path with a NUL inside is
  // left out because NUL ends each name.
  const HashInput input = hash_files_input({"/a b", "-", "/x\ny", std::string("/nul\0here", 9), "/a b", "-x"});
  EXPECT_EQ(input.stdin_bytes, std::string("/a b\0./-\0/x\ny\0/a b\0-x\0", 22));
  ASSERT_EQ(input.by_name.size(), 4u);
  EXPECT_EQ(input.by_name.at("./-"), std::vector<std::string>{"-"});
  // A path given twice is sent twice and keeps both entries under its one name, so each request
  // can find its digest.
  EXPECT_EQ(input.by_name.at("/a b"), (std::vector<std::string>{"/a b", "/a b"}));
  EXPECT_TRUE(hash_files_input({}).stdin_bytes.empty());
}

TEST(RemoteHashes, OutputOfEitherFormLeadsBackToTheCallersPaths) {
  const std::string d1(64, 'a');
  const std::string d2 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const HashInput input =
      hash_files_input({"/t/a b", "/t/back\\slash", "/t/line\nfeed", "-", "/t/cr\r", "/t/c", "/t/ star", " lead"});
  using Table = std::map<std::string, std::string>;
  // The marker line decides how the rest is read. Without it, one blank parts digest and name, and
  // a CR before the line feed is dropped. With it, the separator is two characters, a blank and
  // then a blank or a star, so in three blanks the third belongs to " lead". A backslash before
  // the digest says the name is escaped; an escape other than those for backslash and line feed
  // voids the line, as "\q" and "\r" show. Names nobody asked for are ignored.
  struct Case {
    std::string name;
    std::string output;
    Table expected;
  } cases[] = {
      {"per-file form", d1 + " /t/a b\n" + d2 + " /t/ star\n", {{"/t/a b", d1}, {"/t/ star", d2}}},
      {"per-file form, CR LF", d1 + " /t/c\r\n", {{"/t/c", d1}}},
      {"per-file form ignores other lines", "oops\n" + d1 + "  /t/a b\n" + d1 + " /t/unasked\n", {}},
      {"batched", "#sha256sum\n" + d1 + "  /t/a b\n" + d2 + " */t/c\n", {{"/t/a b", d1}, {"/t/c", d2}}},
      {"batched, leading blank kept", "#sha256sum\n" + d1 + "   lead\n" + d2 + "  /t/ star\n",
       {{" lead", d1}, {"/t/ star", d2}}},
      {"batched, escaped names",
       "#sha256sum\n\\" + d1 + "  /t/back\\\\slash\n\\" + d2 + "  /t/line\\nfeed\n",
       {{"/t/back\\slash", d1}, {"/t/line\nfeed", d2}}},
      {"batched, a name ending in CR", "#sha256sum\n\\" + d1 + "  /t/cr\\r\n" + d2 + "  /t/cr\r\n",
       {{"/t/cr\r", d2}}},
      {"batched, the lone dash", "#sha256sum\n" + d1 + "  ./-\n" + d2 + "  -\n", {{"-", d1}}},
      {"batched, bad escapes and digests", "#sha256sum\n\\" + d1 + "  /t/a b\\q\n" + std::string(64, 'G') +
                                               "  /t/c\n" + d1 + " /t/a b\n",
       {}},
      {"batched marker only", "#sha256sum\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hash_output(c.output, input), c.expected) << c.name;
}

TEST(CopyScripts, ModeTextIsOctal) {
  // The value is limited, not the number of digits: "00007777" passes and "10000" does not.
  // "37777777777" still fits 32 bits but is over the limit, while "77777777777" needs 33 bits and
  // must not wrap round into a valid mode. One plus sign is allowed, but digits have to follow it.
  struct Case {
    std::string text;
    std::optional<std::uint32_t> bits;  // none: refused
  } cases[] = {
      {"644", 0644u},         {"0644", 0644u},   {"+644", 0644u}, {"+0", 0u},      {"7777", 07777u},
      {"00007777", 07777u},   {"17777", std::nullopt}, {"10000", std::nullopt}, {"37777777777", std::nullopt},
      {"9", std::nullopt},    {"-644", std::nullopt}, {"+", std::nullopt}, {"++644", std::nullopt},
      {"", std::nullopt},     {"6 44", std::nullopt}, {"77777777777", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_copy_mode(c.text);
    if (!c.bits) {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().message, "invalid mode '" + c.text + "' (octal like 644)");
      continue;
    }
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.bits) << c.text;
  }
}

}  // namespace
}  // namespace pelk::transfer
