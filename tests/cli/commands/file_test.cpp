// From the file command lines to the requests they send, the refusals that leave before anything
// is sent, and the text the results print as.
#include "cli/commands/file.h"

#include <gtest/gtest.h>

#include "cli/render/file_text.h"
#include "core/protocol/request_json.h"
#include "parse_support.h"

namespace pelk::cli::test {
namespace {

struct Sources {
  std::string stdin_text;
  FileSources get() {
    return FileSources{
        .read_stdin = [this]() -> Result<std::string> { return stdin_text; },
        .read_local_file = [](const std::filesystem::path& p) -> Result<std::string> {
          if (p == "crlf.bin") return std::string("a\r\n\xff", 4);
          if (p == "64mib.bin") return std::string(std::size_t{67108864}, 'x');
          if (p == "over.bin") return std::string(std::size_t{67108865}, 'x');
          if (p == "new.txt") return std::string("new\n");
          return fail(ErrorCode::Io, "No such file or directory");
        },
    };
  }
};

Result<Request> request(std::vector<std::string_view> args, Sources sources = {}) {
  args.insert(args.begin(), "file");
  auto parsed = parse(args);
  EXPECT_TRUE(parsed) << joined(args) << ": " << (parsed ? "" : parsed.error().text);
  if (!parsed) return fail(ErrorCode::Internal, "parse");
  return file_request(std::get<FileCmd>(parsed->command.value), sources.get());
}

TEST(FileRequest, ArgumentsToTheRequest) {
  struct Case {
    std::vector<std::string_view> args;
    std::string json;
  };
  const Case cases[] = {
      {{"read", "web", "/etc/x", "--offset", "3", "--limit", "2", "--sudo"},
       R"({"method":"file_read","params":{"host":"web","path":"/etc/x","offset":3,"limit":2,"sudo":true,"encoding":null}})"},
      {{"write", "web", "/t", "--from-file", "crlf.bin", "--mode", "600", "--no-backup"},
       R"({"method":"file_write","params":{"host":"web","path":"/t","content_b64":"YQ0K/w==","mode":"600","backup":false,"mkdirs":false,"sudo":false,"expect_sha256":null,"secrets":false}})"},
      {{"write", "web", "/t", "--content", ""},
       R"({"method":"file_write","params":{"host":"web","path":"/t","content_b64":"","mode":null,"backup":true,"mkdirs":false,"sudo":false,"expect_sha256":null,"secrets":false}})"},
      {{"edit", "web", "/t", "--old", "a", "--new-file", "new.txt", "--replace-all"},
       R"({"method":"file_edit","params":{"host":"web","path":"/t","old":"a","new":"new\n","replace_all":true,"backup":true,"sudo":false,"secrets":false}})"},
      {{"ls", "web"}, R"({"method":"file_ls","params":{"host":"web","path":"."}})"},
      {{"stat", "web", "--", "-x"}, R"({"method":"file_stat","params":{"host":"web","path":"-x"}})"},
  };
  for (const auto& c : cases) {
    auto r = request(c.args);
    ASSERT_TRUE(r) << joined(c.args) << ": " << r.error().message;
    EXPECT_EQ(request_to_json_text(*r), c.json) << joined(c.args);
  }
  // Exactly the limit is sent.
  auto at_limit = request({"write", "web", "/t", "--from-file", "64mib.bin"});
  ASSERT_TRUE(at_limit) << at_limit.error().message;
  Sources piped{.stdin_text = ""};
  auto empty = request({"write", "web", "/t", "--stdin"}, piped);
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::get<req::FileWrite>(empty->body).content_b64, "");
}

TEST(FileRequest, RefusalsBeforeAnythingIsSent) {
  struct Case {
    std::vector<std::string_view> args;
    ErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {{"write", "web", "/t"}, ErrorCode::Usage, "give the content with --from-file, --stdin or --content"},
      {{"write", "web", "/t", "--from-file", "gone"}, ErrorCode::NotFound, "gone: No such file or directory"},
      // Each file that cannot be read is named: the reader's text alone does not say which.
      {{"edit", "web", "/t", "--old-file", "gone", "--new-file", "new.txt"}, ErrorCode::Io,
       "gone: No such file or directory"},
      {{"edit", "web", "/t", "--old-file", "new.txt", "--new-file", "gone"}, ErrorCode::Io,
       "gone: No such file or directory"},
      {{"edit", "web", "/t", "--old-file", "crlf.bin", "--new", "x"}, ErrorCode::Io,
       "crlf.bin: stream did not contain valid UTF-8"},
      {{"edit", "web", "/t", "--old", "x", "--new-file", "crlf.bin"}, ErrorCode::Io,
       "crlf.bin: stream did not contain valid UTF-8"},
      // The old text first, then the new: an old file that cannot be read is named before a missing --new.
      {{"edit", "web", "/t", "--old-file", "gone"}, ErrorCode::Io, "gone: No such file or directory"},
      {{"edit", "web", "/t"}, ErrorCode::Usage, "--old or --old-file is required"},
      {{"edit", "web", "/t", "--new", "x"}, ErrorCode::Usage, "--old or --old-file is required"},
      {{"edit", "web", "/t", "--old", "a"}, ErrorCode::Usage, "--new or --new-file is required"},
      {{"edit", "web", "/t", "--old-file", "new.txt"}, ErrorCode::Usage, "--new or --new-file is required"},
      // What the daemon would refuse only after the whole payload reached it.
      {{"write", "web", "/t", "--from-file", "over.bin"}, ErrorCode::Usage, "content is 64 MB; `file write` takes up to 64 MB"},
      {{"write", "web", "/t", "--content", "x", "--mode", "9"}, ErrorCode::Usage, "invalid mode '9' (octal like 644)"},
      {{"write", "web", "/t", "--content", "x", "--expect-sha256", "abc"}, ErrorCode::Usage,
       "--expect-sha256 'abc' is not a sha256 hex digest"},
  };
  for (const auto& c : cases) {
    auto r = request(c.args);
    ASSERT_FALSE(r) << joined(c.args);
    EXPECT_EQ(r.error().code, c.code) << joined(c.args);
    EXPECT_EQ(r.error().message, c.message) << joined(c.args);
  }
}

TEST(FileText, Records) {
  FileContent plain{.path = "p", .content = "     1\ta\n"};
  EXPECT_EQ(file_content_text(plain), "     1\ta\n");
  FileContent noted = plain;
  noted.no_final_newline = true;
  EXPECT_EQ(file_content_text(noted), "     1\ta\n[pelk no final newline]\n");
  noted.eol = "crlf";
  noted.encoding = "gbk";
  noted.hint = "go on";
  EXPECT_EQ(file_content_text(noted), "     1\ta\n[pelk eol=crlf no final newline encoding=gbk]\n[hint] go on\n");
  EXPECT_EQ(file_content_text(FileContent{}), "");

  WriteResult w{.path = "/t", .bytes = 3, .sha256 = std::string(64, 'a'), .backup = "/b"};
  EXPECT_EQ(write_result_text(w), "wrote 3 bytes to /t (sha256 aaaaaaaaaaaa), backup: /b\n");

  EditResult e{.path = "/t", .replacements = 1, .snippet = "     1\tx", .note = "n", .eol = "mixed"};
  EXPECT_EQ(edit_result_text(e), "edited /t (1 replacement); n\n     1\tx\n[pelk eol=mixed]\n");
  e.replacements = 2;
  e.note.reset();
  e.eol.reset();
  EXPECT_EQ(edit_result_text(e), "edited /t (2 replacements)\n     1\tx\n");

  std::vector<FileEntry> entries{{.name = "src", .type = "dir", .size = 4096, .mode = "755", .mtime = "2026-01-02 03:04:05"},
                                 {.name = "a.txt", .type = "file", .size = 3, .mode = "644"},
                                 {.name = "D", .type = "Dir", .size = 0, .mode = "?"}};
  EXPECT_EQ(render_file_entries(entries),
            "dir       755       4096 2026-01-02 03:04:05 src/\n"
            "file      644          3                     a.txt\n"
            "Dir         ?          0                     D\n");
  EXPECT_EQ(render_file_entries({}), "");
}

}  // namespace
}  // namespace pelk::cli::test
