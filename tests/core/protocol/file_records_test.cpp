// File read, write, edit, entry and copy results: writers, readers and the listing's order.
#include "core/protocol/file_records.h"

#include "core/protocol/result_test_support.h"

namespace pelk {
namespace {

using test::expect_reads;
using test::expect_written_as;
using test::ReadCase;

// Each record is set against its full JSON text, so the order of the keys matters as well as their
// values. Reordering the fields in a writer breaks these cases even if no value changes.
TEST(FileRecords, ContentWriteAndEditWriters) {
  expect_written_as(FileContent{.path = "/e", .total_lines = 1, .start_line = 1, .end_line = 1, .bytes = 2,
                                .content = "     1\ta\n"},
                    R"({"path":"/e","total_lines":1,"start_line":1,"end_line":1,"bytes":2,"content":"     1\ta\n"})");
  // The four counters are not set here, yet they are written as 0, and the empty content is
  // written as "". The fields from sha256 to hint are different: they appear here because they are
  // set, and the case above, which leaves them unset, has no trace of them.
  expect_written_as(FileContent{.path = "/e", .content = "", .sha256 = "ab", .eol = "crlf", .no_final_newline = true,
                                .encoding = "gbk", .hint = "showing lines 1-1 of 9; continue with --offset 2"},
                    R"({"path":"/e","total_lines":0,"start_line":0,"end_line":0,"bytes":0,"content":"","sha256":"ab",)"
                    R"("eol":"crlf","no_final_newline":true,"encoding":"gbk","hint":"showing lines 1-1 of 9; continue with --offset 2"})");
  // An empty sha256 still gets its key in a write result, while an unset backup drops out
  // altogether.
  expect_written_as(WriteResult{.path = "/p", .bytes = 3, .sha256 = ""}, R"({"path":"/p","bytes":3,"sha256":""})");
  expect_written_as(WriteResult{.path = "/p", .bytes = 3, .sha256 = "s", .backup = "/b"},
                    R"({"path":"/p","bytes":3,"sha256":"s","backup":"/b"})");
  // In an edit result an unset sha256 is left out, unlike the empty one in the write result above.
  expect_written_as(EditResult{.path = "/p", .replacements = 1, .snippet = "x"},
                    R"({"path":"/p","replacements":1,"snippet":"x"})");
  // The note ends in a closing parenthesis right before a quote, which would end a plain raw
  // string early, hence the J delimiter on the last literal.
  expect_written_as(EditResult{.path = "/p", .replacements = 2, .backup = "/b", .snippet = "x", .sha256 = "s",
                               .note = "matched with CRLF line endings (the file uses CRLF)", .eol = "mixed"},
                    R"({"path":"/p","replacements":2,"backup":"/b","snippet":"x","sha256":"s",)"
                    R"J("note":"matched with CRLF line endings (the file uses CRLF)","eol":"mixed"})J");
}

// The file type bits of the mode pick the type name, and the bits below them become the octal
// text. For example 0104755 gives "file" and "4755", keeping the setuid digit, while 0100644 gives
// "644" with no leading zero. Block and character devices share the name "device". A bare 0644 has
// no type bits and so reads as "other", but its permissions are still shown.
TEST(FileRecords, EntriesFromModesAndTheirListingOrder) {
  struct Case {
    // An empty optional means that no mode is known; it gives "other" and "?", not an empty text.
    std::optional<std::uint32_t> mode;
    std::string type;
    std::string text;
  } cases[] = {
      {0100644, "file", "644"}, {040755, "dir", "755"},   {0104755, "file", "4755"}, {060660, "device", "660"},
      {020620, "device", "620"}, {010600, "fifo", "600"}, {0120777, "symlink", "777"}, {0140755, "socket", "755"},
      {0644, "other", "644"},    {std::nullopt, "other", "?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_entry_type(c.mode), c.type);
    EXPECT_EQ(file_entry_mode(c.mode), c.text);
  }
  expect_written_as(FileEntry{.name = "a", .type = "file", .size = 3, .mode = "644"},
                    R"({"name":"a","type":"file","size":3,"mode":"644"})");
  expect_written_as(FileEntry{.name = "a", .type = "dir", .mode = "?", .mtime = "2026-01-02 03:04:05", .owner = "1000"},
                    R"({"name":"a","type":"dir","size":0,"mode":"?","mtime":"2026-01-02 03:04:05","owner":"1000"})");
  // Directories come before files, and names ascend within each group. The input is out of order
  // in both groups, and "a" with "ab" checks that a prefix sorts ahead of the longer name.
  std::vector<FileEntry> list{{.name = "b", .type = "file"}, {.name = "a", .type = "file"}, {.name = "z", .type = "dir"},
                              {.name = "ab", .type = "file"}, {.name = "B", .type = "dir"}};
  sort_listing(list);
  std::string order;
  // A space follows every name, including the last, so the expected text ends in one too.
  for (const auto& e : list) order += e.name + " ";
  EXPECT_EQ(order, "B z a ab b ");
  EXPECT_EQ(result_list_json_text(std::vector<FileEntry>{}), "[]");
}

TEST(FileRecords, EntryReader) {
  // Each case pairs an input with the text written back after reading, or with "error: " and the
  // message. The type is kept as any string, unknown keys are dropped, and null counts as absent
  // for mtime and owner. Numbers are not converted: -1 is a wrong value, but 1.5 and "12" are
  // wrong types. An array fills the fields by position and may stop after mode, the last required
  // one.
  const ReadCase cases[] = {
      {R"({"name":"a","type":"whatever","size":3,"mode":"644","x":1})", R"({"name":"a","type":"whatever","size":3,"mode":"644"})"},
      {R"({"name":"a","type":"f","size":3,"mode":"644","mtime":null,"owner":null})", R"({"name":"a","type":"f","size":3,"mode":"644"})"},
      {R"({"name":"a","type":"f","size":3})", "error: missing field `mode`"},
      {R"({"type":"f","mode":"644"})", "error: missing field `name`"},
      {R"({"name":"a","type":"f","size":-1,"mode":"1"})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"name":"a","type":"f","size":1.5,"mode":"1"})", "error: invalid type: floating point `1.5`, expected u64"},
      {R"({"name":"a","type":"f","size":"12","mode":"1"})", R"(error: invalid type: string "12", expected u64)"},
      {R"(["a","file",3,"644"])", R"({"name":"a","type":"file","size":3,"mode":"644"})"},
      {R"(["a","file",3])", "error: invalid length 3, expected struct Entry with 6 elements"},
      {R"(["a","file",3,"644",null,null,1])", "error: invalid length 7, expected fewer elements in array"},
      {"1", "error: invalid type: integer `1`, expected struct Entry"},
  };
  expect_reads<FileEntry>(cases);
}

// The targets list is written even when empty, as are files, dirs and bytes at 0. The other lists,
// counters, hashes and flags that are left at their defaults here vanish from the text.
TEST(FileRecords, CopyResultLeavesOutZerosEmptiesAndFalseFlags) {
  expect_written_as(CopyResult{.files = 0, .dirs = 0, .bytes = 0, .unchanged = 4, .targets = {}, .duration_ms = 8},
                    R"({"files":0,"dirs":0,"bytes":0,"unchanged":4,"targets":[],"duration_ms":8})");
  CopyResult all{.files = 1, .dirs = 2, .bytes = 3, .unchanged = 4, .deleted = 5, .links = 6, .resumed = 7,
                 .targets = {"h:/d"}, .changed = {"+ h:/d/a"}, .changed_more = 9, .sha256 = "s", .tree_sha256 = "t",
                 .skipped = 1, .skipped_paths = {"/x"}, .dry_run = true, .verified = true, .warnings = {"w"},
                 .duration_ms = 10};
  expect_written_as(all, R"({"files":1,"dirs":2,"bytes":3,"unchanged":4,"deleted":5,"links":6,"resumed":7,)"
                         R"("targets":["h:/d"],"changed":["+ h:/d/a"],"changed_more":9,"sha256":"s","tree_sha256":"t",)"
                         R"("skipped":1,"skipped_paths":["/x"],"dry_run":true,"verified":true,"warnings":["w"],"duration_ms":10})");
  // The input lacks unchanged as well, but the reader complains only about targets.
  EXPECT_EQ(test::read_back<CopyResult>(R"({"files":1,"dirs":0,"bytes":0,"duration_ms":1})"), "error: missing field `targets`");
}

}  // namespace
}  // namespace pelk
