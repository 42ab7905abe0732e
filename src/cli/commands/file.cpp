/*
 * Turns each file subcommand into one daemon request and prints the record that comes back. The
 * row chosen by the command's alternative supplies two functions: a request builder, which may
 * first read local bytes through FileSources, and a printer, which decodes the JSON answer.
 * run_file_arm joins them: it builds the request synchronously, and only then does run_file
 * connect, wait for the answer and hand it to the same row's printer. Errors travel back as Result
 * values through every step, and an answer that fails to decode prints nothing.
 */
#include "cli/commands/file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "cli/async_arm.h"
#include "cli/render/file_text.h"
#include "cli/render/output.h"
#include "core/json/value.h"
#include "core/protocol/file_records.h"
#include "core/protocol/result_codec.h"
#include "core/text/messages.h"
#include "core/text/utf8.h"
#include "engine/files/file_ops.h"
#include "platform/path_text.h"

namespace pelk::cli {
namespace {

// The dereference has no check of its own, so it relies on the mapping yielding a value for every
// byte string.
std::string base64(std::string bytes) { return *map_result_value(std::move(bytes)); }

// The sources are tried in a fixed order: file, stdin, then inline text. kWriteArgs declares them
// as conflicting, so the order matters only for a record filled in some other way.
Result<std::string> write_content(const FileCmd::Write& w, const FileSources& sources) {
  if (w.from_file) {
    auto bytes = sources.read_local_file(*w.from_file);
    // The reader's own code is dropped: whatever stopped the read, the caller sees NotFound, with
    // the path put before the reader's message.
    if (!bytes) return fail(ErrorCode::NotFound, fmt::format("{}: {}", path_utf8(*w.from_file), bytes.error().message));
    return bytes;
  }
  if (w.from_stdin) {
    auto bytes = sources.read_stdin();
    if (!bytes) return fail(ErrorCode::Io, bytes.error().message);
    return bytes;
  }
  // This tests whether the option was given, not whether it has text, so an empty --content is a
  // valid request for an empty file.
  if (w.content) return *w.content;
  return fail(ErrorCode::Usage, "give the content with --from-file, --stdin or --content");
}

// One edit text: the option, else the file read as UTF-8, else the usage error.
Result<std::string> edit_text(const std::optional<std::string>& text, const std::optional<std::filesystem::path>& file,
                              const FileSources& sources, std::string_view missing) {
  // The inline text wins when both are given: with --old a --old-file f, the text is "a" and f is
  // never opened.
  if (text) return *text;
  if (!file) return fail(ErrorCode::Usage, std::string(missing));
  // Named: with two files to read, the reader's text alone does not say which one failed.
  auto bytes = sources.read_local_file(*file);
  if (!bytes) return fail(ErrorCode::Io, fmt::format("{}: {}", path_utf8(*file), bytes.error().message));
  // An edit's texts go into the request as they are, while write content is passed through
  // base64() first; that is why only this path insists on UTF-8.
  if (!utf8::is_valid(*bytes)) {
    return fail(ErrorCode::Io, fmt::format("{}: stream did not contain valid UTF-8", path_utf8(*file)));
  }
  return bytes;
}

// R must be named by the caller and selects both the decoder and the text renderer. Even under
// --json the answer is decoded and encoded again, so the output follows the record and a malformed
// answer becomes an error.
template <class R>
Result<int> print_record(bool json, JsonValue value, std::string (*text)(const R&)) {
  auto record = decode_result<R>(std::move(value));
  if (!record) return fail(record.error());
  if (json) print_json_line(result_json_text(*record));
  else print_text(text(*record));
  return 0;
}

Result<int> print_entries(bool json, std::vector<FileEntry> entries) {
  if (json) print_json_line(result_list_json_text(entries));
  else print_text(render_file_entries(entries));
  return 0;
}

}  // namespace

FileSources process_file_sources() {
  FileSources sources;
  sources.read_stdin = []() -> Result<std::string> {
    std::string out;
    char buffer[65536];
    for (;;) {
      // fread returns less than a full buffer only at end of input or on an error, so a short
      // count ends the loop and ferror tells the two apart. For 70000 bytes the counts are 65536
      // and 4464; for exactly 65536 bytes a second read returns 0.
      std::size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
      out.append(buffer, n);
      if (n < sizeof buffer) {
        if (std::ferror(stdin)) return fail(ErrorCode::Io, std::strerror(errno));
        break;
      }
    }
    return out;
  };
  sources.read_local_file = [](const std::filesystem::path& path) -> Result<std::string> {
    // Binary mode keeps line endings untouched; an edit needs the exact bytes of its old text to
    // find a match.
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(ErrorCode::Io, std::strerror(errno));
    // istreambuf_iterator keeps whitespace, which istream_iterator would skip. The extra
    // parentheses stop this line from being parsed as a function declaration.
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(ErrorCode::Io, std::strerror(errno));
    return out;
  };
  return sources;
}

// The sources go unused here, as for ls and stat; the parameter keeps every builder in the same
// shape for the table.
Result<Request> file_read_request(const FileCmd::Read& r, const FileSources&) {
  return Request{req::FileRead{r.host, r.path, r.offset, r.limit, r.sudo, r.encoding}};
}

Result<Request> file_write_request(const FileCmd::Write& w, const FileSources& sources) {
  auto content = write_content(w, sources);
  if (!content) return fail(content.error());
  // The daemon would refuse these too, but only after the whole payload reached it.
  const WriteScriptOptions checked_options{.mode = w.mode, .expect_sha256 = w.expect_sha256};
  // The size is that of the raw content, so this has to come before the content is moved out and
  // encoded below.
  if (auto ok = check_write_request(checked_options, content->size()); !ok) return fail(ok.error());
  // The option is negative and the request carries its opposite: with no_backup left false, a
  // backup is asked for.
  return Request{req::FileWrite{w.host, w.path, base64(std::move(*content)), w.mode, !w.no_backup, w.mkdirs, w.sudo,
                                w.expect_sha256, w.secrets}};
}

Result<Request> file_edit_request(const FileCmd::Edit& e, const FileSources& sources) {
  auto old_text = edit_text(e.old, e.old_file, sources, "--old or --old-file is required");
  if (!old_text) return fail(old_text.error());
  auto new_text = edit_text(e.new_, e.new_file, sources, "--new or --new-file is required");
  if (!new_text) return fail(new_text.error());
  return Request{req::FileEdit{e.host, e.path, std::move(*old_text), std::move(*new_text), e.replace_all, !e.no_backup,
                               e.sudo, e.secrets}};
}

Result<Request> file_ls_request(const FileCmd::Ls& l, const FileSources&) {
  return Request{req::FileLs{l.host, l.path}};
}

Result<Request> file_stat_request(const FileCmd::Stat& s, const FileSources&) {
  return Request{req::FileStat{s.host, s.path}};
}

Result<int> print_file_read(const FileCmd::Read&, bool json, JsonValue answer) {
  return print_record<FileContent>(json, std::move(answer), file_content_text);
}

Result<int> print_file_written(const FileCmd::Write&, bool json, JsonValue answer) {
  return print_record<WriteResult>(json, std::move(answer), write_result_text);
}

Result<int> print_file_edited(const FileCmd::Edit&, bool json, JsonValue answer) {
  return print_record<EditResult>(json, std::move(answer), edit_result_text);
}

Result<int> print_file_listing(const FileCmd::Ls&, bool json, JsonValue answer) {
  auto entries = decode_result_list<FileEntry>(std::move(answer));
  if (!entries) return fail(entries.error());
  return print_entries(json, std::move(*entries));
}

// Under --json a stat prints one object, not a list of one, so it can't share print_entries there;
// the text form does, as a listing with a single entry.
Result<int> print_file_stat(const FileCmd::Stat&, bool json, JsonValue answer) {
  auto entry = decode_result<FileEntry>(std::move(answer));
  if (!entry) return fail(entry.error());
  if (json) {
    print_json_line(result_json_text(*entry));
    return 0;
  }
  return print_entries(false, {std::move(*entry)});
}

Result<Request> file_request(const FileCmd& cmd, const FileSources& sources) {
  return row_of(kFileRows, cmd).arm.request(cmd, sources);
}

// The request is moved into the coroutine, but cmd and client are references and must outlive it.
// run_file_arm keeps both alive until run_async_arm has returned the result.
asio::awaitable<Result<int>> run_file(const FileCmd& cmd, Request request, ClientContext& client, bool json) {
  auto answer = co_await client_connect_or_start(client, request);
  if (!answer) co_return fail(answer.error());
  co_return row_of(kFileRows, cmd).arm.print(cmd, json, std::move(*answer));
}

Result<int> run_file_arm(FileCmd& cmd, CommandContext& ctx) {
  auto request = file_request(cmd, process_file_sources());
  if (!request) return fail(request.error());
  ClientContext client{.dir = ctx.dir, .no_daemon = ctx.no_daemon};
  return run_async_arm(run_file(cmd, std::move(*request), client, ctx.json));
}

}  // namespace pelk::cli
